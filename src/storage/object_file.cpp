/*
 * Moves object bytes to disk in a single pass that also counts and hashes them, and compares the
 * result with a manifest entry. Projected objects and local replica copies share writeThroughTemp:
 * the source pushes chunks, each chunk passes the digesting sink and then goes to the temporary
 * file, which takes the target name after the close, the optional check and the mode change have
 * succeeded. Verification of an existing file uses the same sink and chunked reader but writes
 * nothing.
 */
#include "storage/object_file.h"

#include <unistd.h>

#include <memory>

#include "base/crypto.h"
#include "base/strings.h"

namespace storage {
namespace {

constexpr size_t kCopyChunk = 1 << 20;
constexpr std::string_view kDigestPrefix = "sha256:";

// Counts and hashes everything that passes, refusing more than the limit.
class digestingSink {
 public:
  explicit digestingSink(uint64_t limit, base::Error tooLarge) : limit_(limit), tooLarge_(std::move(tooLarge)) {}

  base::Status take(std::string_view chunk) {
    // size_ stays at or below limit_, so the subtraction cannot wrap, while adding the chunk size
    // to size_ could. With a limit of 10 and 8 bytes seen, a chunk of 2 passes and a chunk of 3 is
    // refused, neither counted nor hashed.
    if (chunk.size() > limit_ - size_) return base::fail(tooLarge_);
    size_ += chunk.size();
    hash_.update(chunk);
    return {};
  }
  objectDigest finish() { return objectDigest{size_, base::crypto::hexEncode(hash_.finish())}; }

 private:
  uint64_t limit_;
  base::Error tooLarge_;
  uint64_t size_ = 0;
  base::crypto::Sha256 hash_;
};

// Reads a descriptor to its end in chunks, at most `limit` + 1 bytes.
base::Status readChunks(int fd, const std::string& path, uint64_t limit,
                        const std::function<base::Status(std::string_view)>& take) {
  // The buffer of 1 MiB lives on the heap, as it would take a large part of a thread's stack.
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  uint64_t total = 0;
  while (total <= limit) {
    // One byte past the limit is asked for so that the sink can tell a file of exactly the limit
    // from a longer one. With a limit of 10, after 10 bytes want is 1; if a byte arrives, total
    // becomes 11, the sink gets it and the loop ends.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, limit + 1 - total));
    ssize_t n = ::read(fd, buffer.get(), want);
    // A signal that interrupts the read before data arrived is no failure; the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "read", path));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (auto taken = take(std::string_view(buffer.get(), static_cast<size_t>(n))); !taken) return taken;
  }
  return {};
}

base::Error limitError(std::string_view what) {
  return base::Error(std::string(what) + " exceeds the 8 GiB limit", base::ErrorKind::TooLarge);
}

// Fills a temporary file from the source and moves it over the target,
// unless `accept` refuses what arrived.
base::Result<objectDigest> writeThroughTemp(const confinedDir& dir, std::string_view name, std::string_view prefix,
                                            const objectSource& source, uint64_t limit, base::Error tooLarge,
                                            const objectCheck& accept = {}) {
  auto temp = dir.createTemp(prefix, 0600);
  if (!temp) return base::fail(temp.error());
  digestingSink digest(limit, std::move(tooLarge));
  auto copied = source([&](std::string_view chunk) -> base::Status {
    // The digest takes the chunk first, so one that would pass the limit is refused before it
    // reaches the disk.
    if (auto taken = digest.take(chunk); !taken) return taken;
    return temp->writeAll(chunk);
  });
  // The file is closed even after a failed copy, and the copy's error is reported first because it
  // came first. A close error counts too, since a delayed write failure may show up only there.
  auto closed = temp->close();
  if (!copied) return base::fail(copied.error());
  if (!closed) return base::fail(closed.error());
  objectDigest seen = digest.finish();
  // The check has to run before the rename; afterwards a refused object would already have
  // replaced the earlier file.
  if (accept) {
    if (auto accepted = accept(seen); !accepted) return base::fail(accepted.error());
  }
  // The mode changes while the file still has its temporary name, so it appears under the target
  // name already read-only.
  if (auto changed = temp->chmod(0440); !changed) return base::fail(changed.error());
  if (auto renamed = temp->renameTo(name); !renamed) return base::fail(renamed.error());
  return seen;
}

}  // namespace

std::string objectFileName(std::string_view object) { return std::string(object) + ".blob"; }

base::Result<objectDigest> writeProjectedObject(const confinedDir& dir, std::string_view name,
                                                const objectSource& source, uint64_t limit,
                                                const objectCheck& accept) {
  return writeThroughTemp(dir, name, ".ondrel-storage-object-", source, limit,
                          limitError("projected storage object"), accept);
}

base::Status checkStorageReplicaObject(const objectDigest& seen, const StorageManifestObject& entry) {
  // The sign test must precede the cast, which would turn -1 into a huge expected size. A size of
  // 0 is a real expectation and demands an empty object.
  if (entry.size_bytes >= 0 && seen.size != static_cast<uint64_t>(entry.size_bytes)) {
    return base::failf("storage replica object {} size mismatch: got {}, expected {}", base::quote(entry.id),
                       seen.size, entry.size_bytes);
  }
  if (entry.digest.empty()) return {};
  std::string_view expected = entry.digest;
  if (expected.starts_with(kDigestPrefix)) expected.remove_prefix(kDigestPrefix.size());
  // The comparison is exact and seen.sha256Hex is lowercase, so a digest in uppercase hex counts
  // as a mismatch.
  if (expected != seen.sha256Hex) return base::failf("storage replica object {} digest mismatch", base::quote(entry.id));
  return {};
}

base::Status verifyStorageReplicaObject(const confinedDir& dir, std::string_view name,
                                        const StorageManifestObject& entry, uint64_t limit) {
  auto file = dir.openFile(name);
  if (!file) return base::fail(file.error());
  // The sink's limit equals the most readChunks can deliver, so its own error cannot occur and the
  // entry's checks decide. With a limit of 10, a file of 12 bytes is seen as 11, which differs
  // from an expected size of 12 as well as of 10.
  digestingSink digest(limit + 1, base::Error("unreachable"));
  auto read = readChunks(file->get(), dir.pathOf(name), limit, [&](std::string_view chunk) { return digest.take(chunk); });
  if (!read) return read;
  return checkStorageReplicaObject(digest.finish(), entry);
}

base::Result<objectDigest> copyLocalStorageReplica(const std::string& nodeRoot, std::string_view pool,
                                                   std::string_view object, const confinedDir& targetDir,
                                                   std::string_view targetName, uint64_t limit) {
  std::string root = base::fsx::cleanPath(base::trimSpace(nodeRoot));
  auto objects = confinedDir::open(root, std::string(pool) + "/objects", std::nullopt);
  if (!objects) return base::fail(objects.error());
  std::string sourceName = objectFileName(object);
  auto source = objects->openFile(sourceName);
  if (!source) return base::fail(source.error());
  std::string sourcePath = objects->pathOf(sourceName);
  // No check is passed here, so the copy takes its target name even when it differs from the
  // manifest entry. The caller has to compare the returned digest.
  return writeThroughTemp(
      targetDir, targetName, ".ondrel-storage-replica-",
      [&](const transport::BodySink& sink) { return readChunks(source->get(), sourcePath, limit, sink); }, limit,
      limitError("local storage replica object"));
}

}  // namespace storage
