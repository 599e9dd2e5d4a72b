#include "operations/container_name.h"

namespace operations {
namespace {

constexpr size_t kMaxContainerNameLength = 128;

bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool validContainerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxContainerNameLength) return false;
  if (!isAsciiAlphanumeric(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!isAsciiAlphanumeric(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

int64_t clampLogTail(int64_t requested) {
  return requested >= 1 && requested <= kMaxLogTail ? requested : kDefaultLogTail;
}

}  // namespace operations
