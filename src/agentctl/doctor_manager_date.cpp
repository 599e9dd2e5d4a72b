/*
 * Parses an HTTP date with strptime, accepting it only when the whole text matches, and turns the
 * UTC fields into Unix seconds with timegm.
 */
#include "agentctl/doctor_manager_date.h"

#include <ctime>
#include <string>

namespace agentctl {

base::Result<base::Time> parseHTTPDate(std::string_view text) {
  const std::string copy(text);
  struct tm parts {};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return base::failf("not an HTTP date: {}", base::quote(copy));
  return base::Time{static_cast<int64_t>(::timegm(&parts)), 0, 0};
}

}  // namespace agentctl
