/*
 * Refuses text that would break out of a request header line; a good value gives an empty success.
 */
#include "base/header_value.h"

namespace base {

Status checkHeaderValue(std::string_view what, std::string_view value) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the search set; as a plain C string the set would end before
  // it.
  if (value.find_first_of("\r\n\0"sv) == std::string_view::npos) return {};
  return failf("{} cannot be sent in a request header: it contains CR, LF or NUL", what);
}

}  // namespace base
