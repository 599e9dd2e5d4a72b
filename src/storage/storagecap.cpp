/*
 * Mints and verifies short-lived signed tokens, each tied to a method, a pool and an object. Mint
 * joins the fields with "|", signs the text and encodes both parts; Verify undoes this and
 * compares the claims with the request. Both go through sign, so a change to the label, the field
 * order or the key trimming must reach both sides together. Nothing is kept between calls, and the
 * caller supplies the time.
 */
#include "storage/storagecap.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "storage/internal/constant_time.h"

namespace storagecap {
namespace {

constexpr std::string_view kTag = "ocap1";
constexpr std::string_view kVersion = "v1";
constexpr auto kExpiryGrace = std::chrono::seconds(60);
// Together with the grace this bounds the expiry Verify takes: at now = 10000 it may lie from 9940
// to 11860, both ends included.
constexpr auto kExpiryHorizon = std::chrono::seconds(1860);

base::Error capabilityError(std::string_view message) { return base::Error(std::string(message)); }

// Keeps empty parts, so "a||b" gives three and an empty text gives one. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Base 10 with an optional sign, nothing else, like strconv.ParseInt.
bool parseDecimalInt64(std::string_view text, int64_t& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars reads a minus itself, so without this "+-5" would pass as -5.
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it can't use: "12a" yields 12 with `end` on the "a".
  // Overflow shows in `ec`.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A view of the digest's own bytes, not a copy, so the digest must outlive it.
std::string_view digestBytes(const base::crypto::Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// Uses `key` as given; Mint and Verify trim it first. The derived key goes into the second HMAC as
// raw bytes, not hex.
base::crypto::Sha256Digest sign(std::string_view key, std::string_view payload) {
  const base::crypto::Sha256Digest derived = base::crypto::hmacSha256(key, kContextLabel);
  return base::crypto::hmacSha256(digestBytes(derived), payload);
}

base::Result<Claims> parseCanonical(std::string_view payload) {
  const std::vector<std::string_view> fields = splitAll(payload, '|');
  if (fields.size() != 6 || fields[0] != kVersion) {
    return base::fail(capabilityError("storage capability payload is invalid"));
  }
  int64_t expiry = 0;
  if (!parseDecimalInt64(fields[5], expiry) || expiry <= 0) {
    return base::fail(capabilityError("storage capability expiry is invalid"));
  }
  Claims claims;
  claims.Method = fields[1];
  claims.PoolID = fields[2];
  claims.ObjectID = fields[3];
  claims.Extra = fields[4];
  claims.ExpiresAt = base::Time{expiry, 0, 0};
  return claims;
}

base::Result<Claims> Verify(std::string_view key, std::string_view token, std::string_view method,
                            std::string_view pool, std::string_view object, const base::Time& now) {
  key = base::trimSpace(key);
  token = base::trimSpace(token);
  if (key.empty() || token.empty()) {
    return base::fail(capabilityError("storage capability authorization failed"));
  }
  const std::vector<std::string_view> parts = splitAll(token, '.');
  if (parts.size() != 3 || parts[0] != kTag) {
    return base::fail(capabilityError("storage capability token format is invalid"));
  }
  auto payload = base::crypto::base64Decode(parts[1], base::crypto::Base64::RawUrl);
  if (!payload) return base::fail(capabilityError("storage capability token payload is invalid"));
  auto signature = base::crypto::base64Decode(parts[2], base::crypto::Base64::RawUrl);
  if (!signature) return base::fail(capabilityError("storage capability token signature is invalid"));

  // The signature is checked before the payload is looked at, so a forger
  // learns nothing about the payload grammar.
  const base::crypto::Sha256Digest expected = sign(key, *payload);
  // Lengths are compared first, since a decoded signature can have any size, while the digest has
  // 32 bytes.
  if (signature->size() != expected.size() ||
      !storage::internal::constantTimeBytesEqual(*signature, digestBytes(expected))) {
    return base::fail(capabilityError("storage capability token signature mismatch"));
  }

  auto claims = parseCanonical(*payload);
  if (!claims) return claims;
  // Upper-cases the requested method alone: a payload with "get" matches no request.
  if (upperASCII(base::trimSpace(method)) != claims->Method) {
    return base::fail(capabilityError("storage capability method mismatch"));
  }
  if (base::trimSpace(pool) != claims->PoolID || base::trimSpace(object) != claims->ObjectID) {
    return base::fail(capabilityError("storage capability object mismatch"));
  }
  // Shifting `now` rather than the expiry keeps huge expiries from overflowing.
  if (now.add(-kExpiryGrace).after(claims->ExpiresAt)) {
    // Reached a nanosecond after the grace: expiry 1000 still passes at 1060 exactly.
    return base::fail(capabilityError("storage capability token expired"));
  }
  if (claims->ExpiresAt.after(now.add(kExpiryHorizon))) {
    return base::fail(capabilityError("storage capability token expiry is too far in the future"));
  }
  return claims;
}

base::Result<std::string> Mint(std::string_view key, std::string_view method, std::string_view pool,
                               std::string_view object, std::string_view extra, const base::Time& expiresAt) {
  for (std::string_view field : {method, pool, object, extra}) {
    // A "|" inside a field would shift the ones after it: extra "a|b" makes seven fields where
    // parseCanonical wants six.
    if (field.find('|') != std::string_view::npos) {
      return base::failf("storage capability field {} holds a \"|\"", base::quote(field));
    }
  }
  // Writes whole seconds, dropping any fraction of `expiresAt`. Fields go in as given, so the
  // method must already be in upper case to verify.
  const std::string payload =
      fmt::format("{}|{}|{}|{}|{}|{}", kVersion, method, pool, object, extra, expiresAt.unixSeconds);
  const base::crypto::Sha256Digest tag = sign(base::trimSpace(key), payload);
  return fmt::format("{}.{}.{}", kTag, base::crypto::base64Encode(payload, base::crypto::Base64::RawUrl),
                     base::crypto::base64Encode(digestBytes(tag), base::crypto::Base64::RawUrl));
}

}  // namespace storagecap
