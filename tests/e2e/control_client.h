// The agent's end of the control websocket, played by the test: dial with
// the bearer and server id, read the Manager's messages, answer them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

class controlClient {
 public:
  // Dials wss://127.0.0.1:<port>/api/v1/infrastructure/connect trusting the
  // CA. `status` gets the HTTP status when the upgrade was refused.
  static std::unique_ptr<controlClient> dial(uint16_t port, const std::string& caPem, const std::string& serverId,
                                             const std::string& token, int* status = nullptr);
  ~controlClient();

  // The next text message; nothing when the time ran out or the
  // connection ended (closed() tells which).
  std::optional<std::string> read(std::chrono::milliseconds timeout);
  bool write(const std::string& text);
  bool closed() const;

  struct impl;

 private:
  explicit controlClient(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

}  // namespace e2e
