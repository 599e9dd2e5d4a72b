/*
 * Scans the headers in order; a returned view points into the list, which must outlive it.
 */
#include "transport/http_types.h"

#include "base/strings.h"

namespace transport {

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (base::equalFoldASCII(header.name, name)) return header.value;
  }
  return {};
}

}  // namespace transport
