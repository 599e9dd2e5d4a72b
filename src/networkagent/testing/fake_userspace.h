// A stand-in for wireguard-go's control socket: serves RuntimeDir/IF.sock,
// answering "get=1" from a fakeWireGuard model and applying "set=1" to it, so
// that the same assertions on what the interface holds hold over the socket.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fsx.h"
#include "networkagent/testing/fake_wireguard.h"

namespace networkagent::testing {

class fakeUserspaceWireGuard {
 public:
  // The model must outlive the server; it is read and changed only while a
  // request is answered, that is while the agent waits for the reply.
  fakeUserspaceWireGuard(fakeWireGuard& model, const std::string& runtimeDir, const std::string& interfaceName);
  ~fakeUserspaceWireGuard();
  fakeUserspaceWireGuard(const fakeUserspaceWireGuard&) = delete;
  fakeUserspaceWireGuard& operator=(const fakeUserspaceWireGuard&) = delete;

  bool listening() const { return listener_.valid(); }
  // Every request so far, as sent.
  std::vector<std::string> requests() const;
  void clear();

 private:
  void serve();
  std::string answer(const std::string& request);
  std::string get() const;
  std::string set(const std::string& request);

  fakeWireGuard& model_;
  std::string interface_;
  std::string path_;
  base::fsx::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace networkagent::testing
