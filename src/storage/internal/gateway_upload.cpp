#include <memory>

#include "base/crypto.h"
#include "base/fsx.h"
#include "base/json_writer.h"
#include "storage/internal/gateway_handler.h"

namespace storage::internal {
namespace {

// Large reads keep the per-byte cost of the copy loop low.
constexpr size_t kUploadBufferSize = 256 * 1024;

struct storedObject {
  base::crypto::Sha256Digest digest{};
  uint64_t size = 0;
};

// Copies at most limit + 1 bytes (one over tells an oversized body) into the
// file and the hash at once.
base::Result<storedObject> copyBody(requestBody& body, base::fsx::TempFile& file, uint64_t limit) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kUploadBufferSize);
  base::crypto::Sha256 hash;
  storedObject stored;
  const uint64_t readLimit = limit + 1;
  while (stored.size < readLimit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kUploadBufferSize, readLimit - stored.size));
    auto got = body.read({buffer.get(), want});
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    const std::string_view chunk(buffer.get(), *got);
    if (auto written = file.writeAll(chunk); !written) return base::fail(written.error());
    hash.update(chunk);
    stored.size += *got;
  }
  stored.digest = hash.finish();
  return stored;
}

std::string storedObjectJSON(const storedObject& stored) {
  std::string json;
  base::json::Writer writer(json);
  writer.beginObject();
  writer.field("digest", "sha256:" + base::crypto::hexEncode(stored.digest));
  writer.field("size_bytes", stored.size);
  writer.endObject();
  json.push_back('\n');
  return json;
}

}  // namespace

base::Status receiveStorageGatewayObject(gatewayReply& reply, requestBody& body, const std::string& objectPath,
                                         uint64_t objectLimit) {
  // The temporary file removes itself on every way out but the rename.
  auto file = base::fsx::createTempFile(base::fsx::dirName(objectPath), ".ondrel-storage-upload-", 0600);
  if (!file) return base::fail(file.error());
  auto stored = copyBody(body, *file, objectLimit);
  auto closed = file->close();
  if (!stored) return base::fail(stored.error());
  if (!closed) return closed;
  if (stored->size > objectLimit) return base::failf("storage gateway object exceeds the 8 GiB limit");
  if (auto renamed = file->renameTo(objectPath); !renamed) return renamed;

  reply.status = 200;
  reply.setHeader("Content-Type", "application/json");
  reply.body = storedObjectJSON(*stored);
  return {};
}

}  // namespace storage::internal
