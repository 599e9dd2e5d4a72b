// Decoding of an HTTP request target the way Go's net/http does it: the
// path percent-decoded (a bad escape fails the request), the query kept raw
// and decoded per parameter on demand.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace storage::internal {

struct requestTarget {
  std::string path;           // decoded
  std::string_view rawQuery;  // view into the target, without "?"
};

// Origin form "/a/b?q" or absolute form "http://host/a/b?q".
base::Result<requestTarget> parseRequestTarget(std::string_view target);

// The first value of the query parameter, decoded ("+" is a space); empty
// when absent. Parameters with a bad escape or a ";" are skipped.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace storage::internal
