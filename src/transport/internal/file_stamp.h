// What tells a file apart from its earlier self without reading it: device,
// inode, size and modification time. A file replaced by rename, edited in
// place or removed gets another stamp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace transport::internal {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A missing or unreadable path has the stamp of a missing file.
FileStamp stampOf(const std::string& path);

}  // namespace transport::internal
