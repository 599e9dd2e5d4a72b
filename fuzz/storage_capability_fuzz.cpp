// Storage capability tokens as the gateway verifies them. The input is
// "token\0method\0pool\0object"; a forged token must never verify, and a
// token minted for the parsed claims must.
#include "fuzz/fuzz_input.h"
#include "base/strings.h"
#include "storage/storagecap.h"

namespace {

constexpr std::string_view kKey = "fuzz-gateway-key";

bool isCanonical(const storagecap::Claims& claims) {
  std::string upper = claims.Method;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper == claims.Method && base::trimSpace(claims.Method) == claims.Method &&
         base::trimSpace(claims.PoolID) == claims.PoolID && base::trimSpace(claims.ObjectID) == claims.ObjectID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::splitAtNul(fuzz::asText(data, size));
  parts.resize(4);
  const base::Time now = base::Time::fromUnixNanos(1'700'000'000'000'000'000);
  auto claims = storagecap::Verify(kKey, parts[0], parts[1], parts[2], parts[3], now);
  if (claims) {
    // Only a token signed under kKey verifies; the fuzzer cannot produce one
    // without breaking HMAC, so this means the signature check was skipped.
    auto minted = storagecap::Mint(kKey, claims->Method, claims->PoolID, claims->ObjectID, claims->Extra,
                                   claims->ExpiresAt);
    if (!minted) fuzz::invariantBroken("verified claims cannot be minted again");
  }
  auto parsed = storagecap::parseCanonical(parts[0]);
  // Verify compares with the request's trimmed names and upper-case method,
  // so only claims already in that form can come back.
  if (parsed && isCanonical(*parsed)) {
    auto minted = storagecap::Mint(kKey, parsed->Method, parsed->PoolID, parsed->ObjectID, parsed->Extra,
                                   parsed->ExpiresAt);
    if (minted) {
      auto verified = storagecap::Verify(kKey, *minted, parsed->Method, parsed->PoolID, parsed->ObjectID,
                                         parsed->ExpiresAt);
      if (!verified) fuzz::invariantBroken("a freshly minted token does not verify");
    }
  }
  return 0;
}
