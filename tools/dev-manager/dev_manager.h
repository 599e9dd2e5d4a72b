// The whole dev Manager put together from its parts: CA, server registry,
// enrollment, desired state, storage pools, control hub, and the two
// listeners (Manager API over HTTPS, admin API over plain HTTP).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "dev-manager/serve_settings.h"

namespace devmanager {

class devManager {
 public:
  // Creates the data directory and its CA when missing, then listens.
  static base::Result<std::unique_ptr<devManager>> start(const serveSettings& settings);
  ~devManager();
  devManager(const devManager&) = delete;
  devManager& operator=(const devManager&) = delete;

  std::string managerURL() const;
  std::string adminURL() const;
  const std::string& caPath() const;
  bool createdCA() const;

  // Ends every wait and connection; idempotent.
  void stop();

  struct parts;

 private:
  explicit devManager(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace devmanager
