// The gateway's request heads, targets and object paths. The first byte
// picks how the head is cut into reads, so split headers are covered too.
#include <algorithm>

#include "fuzz/fuzz_input.h"
#include "storage/gateway_path.h"
#include "storage/internal/request_head.h"
#include "storage/internal/request_target.h"

namespace {

constexpr uint32_t kHeaderLimit = 8192;

void checkTarget(std::string_view target) {
  auto parsed = storage::internal::parseRequestTarget(target);
  if (!parsed) return;
  (void)storage::internal::firstQueryValue(parsed->rawQuery, "storage_token");
  auto name = storage::storageGatewayPath(parsed->path);
  if (!name) return;
  // Both names become file names under the pool's directory.
  for (const std::string& id : {name->pool, name->object}) {
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      fuzz::invariantBroken("an object path whose names are not plain file names");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  std::string_view input = fuzz::asText(data + 1, size - 1);

  using progress = storage::internal::requestHeadReader::progress;
  storage::internal::requestHeadReader reader(kHeaderLimit);
  // Two rounds, as on a keep-alive connection. Like a connection's buffer,
  // bytes the parser left stay in front of the next read.
  for (int round = 0; round < 2 && !input.empty(); ++round) {
    auto state = progress::needMore;
    size_t buffered = std::min(chunk, input.size());
    while (true) {
      size_t used = 0;
      std::string_view piece = input.substr(0, buffered);
      state = reader.feed(piece, used);
      if (used > piece.size()) fuzz::invariantBroken("the parser used more than it was given");
      input.remove_prefix(used);
      if (state != progress::needMore || piece.size() == used + input.size()) break;
      buffered = std::min(piece.size() - used + chunk, input.size());
    }
    if (state != progress::complete) return 0;
    checkTarget(reader.head().target);
    reader.reset();
  }
  checkTarget(input);
  return 0;
}
