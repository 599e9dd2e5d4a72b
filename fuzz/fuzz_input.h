// Small helpers the fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with the input saved as a crash: the target found a broken
// invariant that is not a memory error.
[[noreturn]] inline void invariantBroken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Splits at NUL bytes, so one input can carry several strings.
inline std::vector<std::string> splitAtNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A file of this process that loaders read the input from, replaced on each
// call; under /dev/shm when there is one so the disk is not worn.
inline const std::string& writeScratchFile(std::string_view content) {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/ondrel-fuzz-" + std::to_string(getpid()) + ".json";
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) invariantBroken("cannot write the scratch file");
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
    invariantBroken("cannot write the scratch file");
  }
  std::fclose(file);
  return path;
}

}  // namespace fuzz
