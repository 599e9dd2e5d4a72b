// Network namespaces for tests that drive the real wg, ip, iptables and
// sysctl, and userspace WireGuard interfaces inside them (the kernel may
// lack the WireGuard module).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"
#include "networkagent/config.h"
#include "support/child_process.h"

namespace networkagent::testing {

// Why such tests cannot run here (not root, no namespaces, no wireguard-go,
// missing tools), or nothing when they can.
std::optional<std::string> namespaceTestsUnavailable();

// A test run that was killed leaves its namespaces behind: this removes
// those named for a test process that is gone ("ondrel-test-PID-N"). The
// first namespace a process makes calls it.
void removeNamespacesOfDeadTests();

// "ondrelwg" and seven characters unique to this process and call, because
// the userspace control sockets of every namespace share one directory.
std::string uniqueInterfaceName();

class networkNamespace {
 public:
  networkNamespace();  // created with its loopback up
  ~networkNamespace();  // deleted with everything in it
  networkNamespace(const networkNamespace&) = delete;
  networkNamespace& operator=(const networkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs the program inside the namespace; output combined.
  base::proc::Outcome exec(std::vector<std::string> argv) const;
  std::string output(std::vector<std::string> argv) const;
  // Writes wg, ip, iptables and sysctl wrappers into `dir` that run the real
  // programs inside this namespace, and returns a config naming them.
  Config wrappedTools(const std::string& dir, const std::string& statePath) const;

 private:
  std::string name_;
  bool ok_ = false;
};

struct vethPair {
  std::string endA;  // the name of the end in namespace a
  std::string endB;
};

// A veth pair between two namespaces, each end up with its address
// ("192.0.2.1/24"); gone with the namespaces. Nothing when it failed.
std::optional<vethPair> linkNamespaces(const networkNamespace& a, const std::string& addressA,
                                       const networkNamespace& b, const std::string& addressB);

// wireguard-go serving one interface inside a namespace until destroyed or
// until the interface is deleted.
class userspaceWireGuard {
 public:
  userspaceWireGuard(const networkNamespace& ns, const std::string& interfaceName, const std::string& logDir);
  ~userspaceWireGuard();
  userspaceWireGuard(const userspaceWireGuard&) = delete;
  userspaceWireGuard& operator=(const userspaceWireGuard&) = delete;

  bool ready() const { return ready_; }
  // True once the process ended (it does when its interface is deleted).
  bool exited();

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace networkagent::testing
