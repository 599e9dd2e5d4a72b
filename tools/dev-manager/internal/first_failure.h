// Reading several fields of one JSON record: the first read that failed
// decides, so the error names the first bad key.
#pragma once

#include <initializer_list>

#include "base/error.h"

namespace devmanager {

inline base::Status firstFailure(std::initializer_list<base::Status> reads) {
  for (const auto& status : reads) {
    if (!status) return status;
  }
  return {};
}

}  // namespace devmanager
