/*
 * Streams a file through SHA-256 in pieces and compares the raw 32 bytes, not hex text.
 */
#include "selfupdate/digest.h"

#include "base/crypto.h"
#include "selfupdate/internal/file_io.h"

namespace selfupdate {

base::Result<bool> fileMatchesDigest(const std::string& path, std::string_view digestBytes, uint64_t maxBytes) {
  auto file = internal::openForReading(path);
  if (!file) return base::fail(file.error());
  base::crypto::Sha256 hash;
  // With maxBytes 10, an 11-byte file gives 11 here and is refused before its digest is compared.
  auto read = internal::readChunks(file->get(), path, maxBytes + 1, [&hash](std::string_view chunk) {
    hash.update(chunk);
    return base::Status();
  });
  if (!read) return base::fail(read.error());
  if (*read > maxBytes) return false;
  auto sum = hash.finish();
  return std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()) == digestBytes;
}

}  // namespace selfupdate
