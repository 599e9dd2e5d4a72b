// The root shells of one control connection: at most four at a time, each
// streaming its terminal output back as frames until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/timeutil.h"
#include "control/messages.h"
#include "operations/settings.h"
#include "rootshell/session.h"

namespace control {

inline constexpr size_t kMaxShells = 4;
inline constexpr size_t kMaxShellIdBytes = 128;
inline constexpr size_t kMaxShellInputBytes = 65536;
inline constexpr size_t kShellOutputChunk = 32768;
inline constexpr std::string_view kShellCapacityExhausted = "Server Agent shell capacity is exhausted";

class serverShells {
 public:
  explicit serverShells(rootshell::Options options = {});
  ~serverShells();
  serverShells(const serverShells&) = delete;
  serverShells& operator=(const serverShells&) = delete;

  // Runs for the whole life of the shell: replies "shell.opened", streams
  // "shell.frame" messages, and ends with "shell.close". An empty id or one
  // over 128 bytes gets no reply.
  void Open(const base::ContextPtr& ctx, const operations::SendFunction& send, const ShellOpen& request);
  // Input in standard base64; undecodable data or more than 65536 bytes is dropped.
  void Write(std::string_view id, std::string_view dataBase64);
  // Out-of-range sizes are ignored.
  void Resize(std::string_view id, uint16_t rows, uint16_t cols);
  void Close(std::string_view id);
  void CloseAll();

  // How long the end of a shell's output waits for its exit status.
  static constexpr base::Duration kExitWait = std::chrono::seconds(1);

 private:
  struct shell {
    std::shared_ptr<rootshell::Session> session;
    base::ContextPtr ctx;  // cancelling it kills the shell
  };

  std::shared_ptr<shell> find(std::string_view id);
  // Removes the id only while it still names this shell, then ends the shell.
  void closeShell(const std::string& id, const std::shared_ptr<shell>& entry);
  static void endShell(const shell& entry);
  // Frames until the output ends or a frame cannot be sent.
  static void streamOutput(const base::ContextPtr& ctx, const operations::SendFunction& send, const std::string& id,
                           rootshell::Session& session);

  const rootshell::Options options_;
  std::mutex mutex_;  // guards shells_; held while a shell starts
  std::map<std::string, std::shared_ptr<shell>, std::less<>> shells_;
};

}  // namespace control
