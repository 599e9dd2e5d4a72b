#include "control/session.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/header_value.h"
#include "base/logger.h"
#include "base/strings.h"
#include "control/backoff.h"
#include "control/endpoint.h"
#include "control/internal/task_group.h"
#include "control/internal/websocket.h"
#include "control/messages.h"
#include "control/shells.h"
#include "control/writer.h"
#include "identity/device.h"
#include "operations/dispatcher.h"
#include "transport/tls_policy.h"

namespace control {
namespace {

base::Result<std::shared_ptr<const transport::TlsPolicy>> tlsPolicyFor(const controlSettings& settings,
                                                                        const controlCredentials& credentials) {
  transport::TlsOptions options;
  options.caBundlePath = settings.tlsCA;
  options.serverName = settings.tlsServerName;
  if (settings.requireMTLS) {
    options.clientCertificate = [certificate = credentials.device_certificate,
                                 key = credentials.device_private_key] {
      return identity::DeviceTLSCertificate(certificate, key);
    };
  }
  return transport::TlsPolicy::create(std::move(options));
}

// The credentials come from the Manager's answers and the state file; a
// line break in either would add headers of its own.
base::Result<std::vector<std::pair<std::string, std::string>>> connectHeaders(const controlCredentials& credentials) {
  if (auto checked = base::checkHeaderValue("connection token", credentials.connection_token); !checked) {
    return base::fail(checked.error());
  }
  if (auto checked = base::checkHeaderValue("server id", credentials.server_id); !checked) {
    return base::fail(checked.error());
  }
  return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + credentials.connection_token},
                                                          {"X-Server-ID", credentials.server_id}};
}

base::Result<std::shared_ptr<internal::WebSocket>> dialControl(const base::ContextPtr& ctx,
                                                               const controlSettings& settings,
                                                               const controlCredentials& credentials,
                                                               const websocketEndpoint& endpoint) {
  auto headers = connectHeaders(credentials);
  if (!headers) return base::fail(headers.error());
  internal::dialOptions options;
  options.endpoint = endpoint;
  options.headers = std::move(*headers);
  options.readLimit = kControlReadLimit;
  options.dialLimit = settings.timing.dialLimit;
  if (endpoint.secure) {
    auto policy = tlsPolicyFor(settings, credentials);
    if (!policy) return base::fail(policy.error());
    options.tls = std::move(*policy);
  }
  return internal::WebSocket::dial(ctx, options);
}

// Each session's operations reach storage with the credentials it was dialled with.
operations::operationSettings operationSettingsFor(const controlSettings& settings,
                                                   const controlCredentials& credentials) {
  operations::operationSettings operations = settings.operations;
  if (settings.storageOperation) {
    operations.storageOperation = [hook = settings.storageOperation, credentials](
                                      const base::ContextPtr& ctx, const operations::ServerOperationRequest& request) {
      return hook(ctx, credentials, request);
    };
  }
  return operations;
}

// Everything one connected session owns; shared with its tasks.
struct sessionState {
  base::ContextPtr ctx;
  std::shared_ptr<serverControlWriter> writer;
  operations::SendFunction send;
  std::shared_ptr<serverShells> shells;
  operations::operationSettings operations;

  std::mutex mutex;  // guards keepaliveFailure
  std::optional<base::Error> keepaliveFailure;
};

void keepalive(sessionState& session, base::Duration interval) {
  while (!session.ctx->waitFor(interval)) {
    if (auto pinged = session.writer->Ping(session.ctx); !pinged) {
      {
        std::lock_guard lock(session.mutex);
        session.keepaliveFailure = base::Error::wrap("keepalive", pinged.error());
      }
      session.ctx->cancel();
      return;
    }
  }
}

void startTask(internal::taskGroup& tasks, std::function<void()> task) {
  if (auto started = tasks.spawn(std::move(task)); !started) {
    base::log::warn("control task not started", {{"err", started.error()}});
  }
}

void dispatch(const std::shared_ptr<sessionState>& session, internal::taskGroup& tasks,
              serverControlMessage message) {
  const std::string& type = message.type;
  if (type == "shell.open" && message.shell_open) {
    startTask(tasks, [session, open = std::move(*message.shell_open)] {
      session->shells->Open(session->ctx, session->send, open);
    });
  } else if (type == "shell.frame" && message.shell_frame) {
    session->shells->Write(message.shell_frame->id, message.shell_frame->data_base64);
  } else if (type == "shell.resize" && message.shell_resize) {
    session->shells->Resize(message.shell_resize->id, message.shell_resize->rows, message.shell_resize->cols);
  } else if (type == "shell.close" && message.shell_close) {
    session->shells->Close(message.shell_close->id);
  } else if (type == "server.operation" && message.operation) {
    startTask(tasks, [session, request = std::move(*message.operation)] {
      operations::executeServerOperation(session->ctx, session->send, session->operations, request);
    });
  }
}

// Reads until the connection fails or the session ends.
base::Error readLoop(const std::shared_ptr<sessionState>& session, internal::WebSocket& socket,
                     internal::taskGroup& tasks) {
  for (;;) {
    auto text = socket.read(session->ctx);
    if (!text) {
      std::lock_guard lock(session->mutex);
      return session->keepaliveFailure ? *session->keepaliveFailure : text.error();
    }
    auto message = decodeServerControlMessage(*text);
    if (message) dispatch(session, tasks, std::move(*message));
  }
}

}  // namespace

base::Status runServerControlSession(const base::ContextPtr& ctx, const controlSettings& settings,
                                     const controlCredentials& credentials) {
  if (base::isBlank(credentials.server_id) || base::isBlank(credentials.connection_token)) {
    return base::failf("server control identity is incomplete");
  }
  auto endpoint = controlEndpoint(settings.managerURL);
  if (!endpoint) return base::fail(endpoint.error());
  auto socket = dialControl(ctx, settings, credentials, *endpoint);
  if (!socket) return base::fail(socket.error());
  base::log::info("server control connected", {{"server_id", credentials.server_id}, {"endpoint", endpoint->url}});
  if (settings.onConnected) settings.onConnected();

  auto session = std::make_shared<sessionState>();
  session->ctx = base::Context::withCancel(ctx);
  session->writer = std::make_shared<serverControlWriter>(*socket, settings.timing.sendLimit);
  session->send = senderFor(session->writer);
  session->shells = std::make_shared<serverShells>(settings.shell);
  session->operations = operationSettingsFor(settings, credentials);

  base::Error ended;
  {
    internal::taskGroup tasks;
    startTask(tasks, [session, interval = settings.timing.keepaliveInterval] { keepalive(*session, interval); });
    ended = readLoop(session, **socket, tasks);
    session->shells->CloseAll();
    session->ctx->cancel();
    (void)session->writer->Close();
  }  // joins the keepalive, shell and operation tasks
  return base::fail(std::move(ended));
}

void superviseServerControl(const base::ContextPtr& ctx, const controlSettings& settings,
                            const credentialsSource& loadCredentials) {
  const reconnectPolicy policy = reconnectPolicy::from(settings.timing);
  base::Duration delay = policy.first;
  while (!ctx->done()) {
    const auto started = std::chrono::steady_clock::now();
    const controlCredentials credentials = loadCredentials();
    base::Status ended = runServerControlSession(ctx, settings, credentials);
    if (ctx->done()) return;
    if (settings.onDisconnected) {
      settings.onDisconnected(ended ? base::errorf("control connection closed") : ended.error());
    }

    delay = delayAfterSession(delay, std::chrono::steady_clock::now() - started, policy);
    base::log::warn("server control disconnected",
                    {{"server_id", credentials.server_id},
                     {"err", ended ? std::string("control connection closed") : ended.error().message()},
                     {"retry_in", delay}});
    if (ctx->waitFor(delay)) return;
    delay = nextRetryDelay(delay, policy);
  }
}

}  // namespace control
