// Which registry host Docker files a private CA under, derived from the
// Manager URL or from an image reference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace executor {

// At most one host: the URL's host and port, the port following the scheme
// when absent (443 for https or no scheme, 80 for http; other schemes give
// none), IPv6 in brackets. Text that is no URL with a host is normalised whole.
std::vector<std::string> dockerRegistryHostsForManager(std::string_view managerURL);
// At most one host: the first path component of the reference when it looks
// like a registry (holds "." or ":" or is "localhost"); none for Docker's
// default registry.
std::vector<std::string> dockerRegistryHostsForImage(std::string_view reference);
// "host" or "host:port" (IPv6 bracketed when a port follows), or empty when
// the text names no usable host.
std::string normalizeDockerRegistryHost(std::string_view text);
// Trimmed entries, empty ones and repeats dropped, first occurrences kept in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);

}  // namespace executor
