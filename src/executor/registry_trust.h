// Docker trust of the Manager's private CA: a copy of the configured CA file
// as <trust root>/<registry host>/ca.crt, for the Manager's own host and for
// the registry of each image pulled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace executor {

inline constexpr std::string_view kDockerCertsRootVariable = "ONDREL_CLUSTER_DOCKER_CERTS_D";
inline constexpr std::string_view kDefaultDockerCertsRoot = "/etc/docker/certs.d";

// $ONDREL_CLUSTER_DOCKER_CERTS_D trimmed, else /etc/docker/certs.d.
std::string dockerCertsRoot();

// Installs the CA for every host (directories 0755, ca.crt 0644, replaced by
// rename, unchanged files left alone). A CA path that is empty, relative or
// holds "," does nothing. A failing host does not stop the others; the first
// failure is returned.
base::Status ensureDockerManagerCATrustForHosts(std::string_view caPath, const std::vector<std::string>& hosts);
// The same for the Manager URL's own registry host.
base::Status ensureDockerManagerCATrust(std::string_view caPath, std::string_view managerURL);

// At least one PEM block of type CERTIFICATE that parses as X.509.
bool pemContainsCertificate(std::string_view pem);
// The file can be read and holds exactly these bytes.
bool fileContentEquals(const std::string& path, std::string_view content);

}  // namespace executor
