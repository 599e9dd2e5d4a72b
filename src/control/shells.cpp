#include "control/shells.h"

#include "base/crypto.h"

namespace control {

serverShells::serverShells(rootshell::Options options) : options_(std::move(options)) {}

serverShells::~serverShells() { CloseAll(); }

void serverShells::Open(const base::ContextPtr& ctx, const operations::SendFunction& send, const ShellOpen& request) {
  const std::string& id = request.id;
  if (id.empty() || id.size() > kMaxShellIdBytes) return;

  std::shared_ptr<shell> entry;
  std::string startError;
  {
    std::lock_guard lock(mutex_);
    if (shells_.size() >= kMaxShells || shells_.contains(id)) {
      startError = kShellCapacityExhausted;
    } else {
      base::ContextPtr shellCtx = base::Context::withCancel(ctx);
      auto session = rootshell::start(shellCtx, request.command, request.rows, request.cols, options_);
      if (session) {
        entry = std::make_shared<shell>(shell{std::move(*session), shellCtx});
        shells_.emplace(id, entry);
      } else {
        shellCtx->cancel();
        startError = session.error().message();
      }
    }
  }
  if (!entry) {
    (void)send(ctx, encodeShellOpened({id, startError}));
    return;
  }
  if (!send(ctx, encodeShellOpened({id, ""}))) {
    closeShell(id, entry);
    return;
  }

  streamOutput(ctx, send, id, *entry->session);

  ShellClose closed{id, -1, ""};
  if (auto result = entry->session->waitResult(kExitWait)) {
    closed.exit_code = result->ExitCode;
    if (result->Err) closed.reason = result->Err->message();
  }
  (void)send(ctx, encodeShellClose(closed));
  closeShell(id, entry);
}

void serverShells::streamOutput(const base::ContextPtr& ctx, const operations::SendFunction& send,
                                const std::string& id, rootshell::Session& session) {
  std::string buffer(kShellOutputChunk, '\0');
  for (;;) {
    auto n = session.Read(buffer.data(), buffer.size());
    if (!n || *n == 0) return;
    ShellFrame frame{id, base::crypto::base64Encode(std::string_view(buffer.data(), *n))};
    if (!send(ctx, encodeShellFrame(frame))) return;
  }
}

void serverShells::Write(std::string_view id, std::string_view dataBase64) {
  auto data = base::crypto::base64Decode(dataBase64);
  if (!data || data->size() > kMaxShellInputBytes) return;
  if (auto entry = find(id)) (void)entry->session->Write(*data);
}

void serverShells::Resize(std::string_view id, uint16_t rows, uint16_t cols) {
  if (auto entry = find(id)) (void)entry->session->Resize(rootshell::Size{rows, cols});
}

void serverShells::Close(std::string_view id) {
  if (auto entry = find(id)) closeShell(std::string(id), entry);
}

void serverShells::CloseAll() {
  std::map<std::string, std::shared_ptr<shell>, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(shells_);
  }
  for (const auto& [id, entry] : taken) endShell(*entry);
}

std::shared_ptr<serverShells::shell> serverShells::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = shells_.find(id);
  return it == shells_.end() ? nullptr : it->second;
}

void serverShells::closeShell(const std::string& id, const std::shared_ptr<shell>& entry) {
  {
    std::lock_guard lock(mutex_);
    auto it = shells_.find(id);
    if (it != shells_.end() && it->second == entry) shells_.erase(it);
  }
  endShell(*entry);
}

void serverShells::endShell(const shell& entry) {
  entry.ctx->cancel();
  (void)entry.session->Close();
}

}  // namespace control
