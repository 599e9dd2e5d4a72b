// The whole dev Manager put together from its parts: CA, server registry,
// enrollment, desired state, storage pools, control hub, and the two
// listeners (Manager API over HTTPS; admin API and console over plain HTTP).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dev-manager/serve_settings.h"

namespace devmanager {

class controlHub;

// Told of every message an agent sends on its control connection, after the
// hub has taken it: lets a tool running the dev Manager in process wait for
// agents instead of polling.
using agentMessageObserver = std::function<void(const std::string& serverId, std::string_view message)>;

class devManager {
 public:
  // Creates the data directory and its CA when missing, then listens.
  static base::Result<std::unique_ptr<devManager>> start(const serveSettings& settings,
                                                         agentMessageObserver observer = {});
  ~devManager();
  devManager(const devManager&) = delete;
  devManager& operator=(const devManager&) = delete;

  std::string managerURL() const;
  std::string adminURL() const;
  // The read-only console in the browser, on the admin listener.
  std::string consoleURL() const;
  const std::string& caPath() const;
  bool createdCA() const;

  controlHub& hub();
  // The id of the enrolled server with this host name.
  std::optional<std::string> serverNamed(std::string_view hostname) const;

  // Ends every wait and connection; idempotent.
  void stop();

  struct parts;

 private:
  explicit devManager(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace devmanager
