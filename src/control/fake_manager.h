// A stand-in for the Manager's control endpoint in the control tests: a
// websocket server on 127.0.0.1 (plain or TLS, optionally demanding a client
// certificate) that records the upgrade requests and lets a test talk to
// each connection. Its code sits in fake_manager_test.cpp, so that only the
// test program compiles it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace control::testing {

using namespace std::chrono_literals;

struct fakeManagerOptions {
  // Both set: TLS with this certificate chain and key; both empty: plain.
  std::string certPem;
  std::string keyPem;
  // Set: every client must present a certificate signed by this CA.
  std::string clientCaPem;
  // Not 0: every upgrade request is answered with this status instead.
  int refuseStatus = 0;
  // False: the server never reads after the upgrade, so pings stay unanswered.
  bool readMessages = true;
};

struct upgradeRequest {
  std::string target;
  std::string host;
  std::string authorization;
  std::string serverID;
  std::string tlsServerName;       // the SNI the client sent
  bool clientCertificate = false;  // the client presented a verified certificate
};

struct closeInfo {
  bool closeFrame = false;  // false: the connection just dropped
  int code = 0;
  std::string reason;
};

// What a connection received, filled on the server thread.
struct connectionInbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  std::optional<closeInfo> ended;
  size_t pings = 0;
};

// One upgraded connection. Use it only while its server lives.
class fakeConnection {
 public:
  fakeConnection(upgradeRequest request, std::shared_ptr<connectionInbox> inbox,
                 std::function<void(std::string)> send, std::function<void()> drop)
      : request_(std::move(request)), inbox_(std::move(inbox)), send_(std::move(send)), drop_(std::move(drop)) {}

  const upgradeRequest& request() const { return request_; }

  void send(std::string text) { send_(std::move(text)); }
  // Closes the TCP connection without a closing handshake.
  void drop() { drop_(); }

  // The next message from the agent; empty once the time is up or the
  // connection ended without more messages.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s);
  // How the connection ended; empty while it is still open after the wait.
  std::optional<closeInfo> waitEnded(std::chrono::milliseconds timeout = 10s);
  size_t pings() const;

 private:
  upgradeRequest request_;
  std::shared_ptr<connectionInbox> inbox_;
  std::function<void(std::string)> send_;
  std::function<void()> drop_;
};

class fakeManager {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit fakeManager(fakeManagerOptions options = {});
  ~fakeManager();
  fakeManager(const fakeManager&) = delete;
  fakeManager& operator=(const fakeManager&) = delete;

  // "https://127.0.0.1:<port>" or "http://...".
  std::string url() const;
  uint16_t port() const;

  // The next upgraded connection, in order of arrival; null after the wait.
  std::shared_ptr<fakeConnection> nextConnection(std::chrono::milliseconds timeout = 10s);
  // Upgrade requests received so far, refused ones included.
  size_t upgradeRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace control::testing
