/*
 * Checks the token code from both ends: fixed signature bytes, the round trip from Mint to Verify,
 * a table of refused tokens, and the exact time limits. The helpers share one key, one clock value
 * and one set of claims, so a case can change a single thing and the message shows which check
 * refused it. Tokens come from mint where an ordinary one will do, and from signedToken where the
 * payload must be odd yet correctly signed. The last test covers the gateway key comparison that
 * storageplane offers.
 */
#include "storage/storagecap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "storage/storageplane.h"

namespace storagecap {
namespace {

using base::crypto::Base64;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "gateway-secret";
// The quarter second matters: expiries are whole seconds, so tests of exact limits rebuild this
// time with no fraction.
const base::Time kNow{1'700'000'000, 250'000'000, 0};

std::string encode(std::string_view bytes) { return base::crypto::base64Encode(bytes, Base64::RawUrl); }

// The signature as 32 raw bytes, so that a case can shorten it before encoding.
std::string tagBytes(std::string_view key, std::string_view payload) {
  const auto tag = sign(key, payload);
  return {reinterpret_cast<const char*>(tag.data()), tag.size()};
}

// A token over any payload text, correctly signed.
std::string signedToken(std::string_view payload, std::string_view key = kKey) {
  // Skips Mint's check and formatting, so a wrong version, field count or expiry still passes the
  // signature check and reaches parseCanonical.
  return "ocap1." + encode(payload) + "." + encode(tagBytes(key, payload));
}

// Must spell the same payload that mint below produces: ShortSignature signs this text and puts
// the result on a minted token.
std::string payloadFor(std::string_view method, int64_t expiry) {
  return fmt::format("v1|{}|pool-a|object-1|extra text|{}", method, expiry);
}

std::string mint(std::string_view method, base::Time expiresAt, std::string_view key = kKey) {
  return Mint(key, method, "pool-a", "object-1", "extra text", expiresAt).value();
}

TEST(StorageCapSign, MatchesTheIssuersConstruction) {
  // Computed independently: HMAC(HMAC(key, label), payload). A change of
  // label or construction breaks every token the Manager mints.
  EXPECT_EQ(kContextLabel.size(), 28u);
  // The expected text is the 32-byte tag in lower-case hex. It must not be recomputed with sign,
  // or the test would agree with any construction.
  EXPECT_EQ(base::crypto::hexEncode(sign("gateway-secret", "v1|GET|pool-a|object-1|note|1700000000")),
            "f9496b14426b1e1ed2dda333e0e640d05fec25be22b90bf5a10fdf44f3c0b68b");
}

TEST(StorageCapVerify, MintedTokenYieldsItsClaims) {
  const base::Time expiry{kNow.unixSeconds + 300, 0, 0};
  auto claims = Verify(kKey, mint("GET", expiry), "GET", "pool-a", "object-1", kNow);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Method, "GET");
  EXPECT_EQ(claims->PoolID, "pool-a");
  EXPECT_EQ(claims->ObjectID, "object-1");
  EXPECT_EQ(claims->Extra, "extra text");
  EXPECT_TRUE(claims->ExpiresAt.equal(expiry));
  EXPECT_EQ(claims->ExpiresAt.offsetSeconds, 0);
}

TEST(StorageCapVerify, TrimsKeyTokenAndRequestedNames) {
  const std::string token = mint("GET", kNow.add(60s));
  EXPECT_TRUE(Verify("  gateway-secret\n", " \t" + token + "\n", " get ", " pool-a ", "\tobject-1", kNow));
  // Issued under a key with blanks, the trimmed key is what counts.
  EXPECT_TRUE(Verify(kKey, mint("GET", kNow.add(60s), " gateway-secret\t"), "GET", "pool-a", "object-1", kNow));
}

// One refused call to Verify and the message it must give. The defaults form a request that a
// token from mint("GET") satisfies, so a case names just the field it spoils. `token` is a
// function, so the signing runs inside the test body and not while the parameter list is built.
struct refusal {
  std::string name;
  std::function<std::string()> token;
  std::string method = "GET";
  std::string pool = "pool-a";
  std::string object = "object-1";
  std::string key = std::string(kKey);
  base::Time now = kNow;
  std::string message;
};

// GoogleTest finds this by its name and argument type; without it a failing case would be printed
// as raw bytes.
void PrintTo(const refusal& c, std::ostream* out) { *out << c.name; }

class StorageCapRefusal : public ::testing::TestWithParam<refusal> {};

// Compares the whole message, which also pins the order of the checks: a wrong signature over "not
// a payload" must report the signature, not the payload.
TEST_P(StorageCapRefusal, FailsWithItsOwnMessage) {
  const refusal& c = GetParam();
  auto claims = Verify(c.key, c.token(), c.method, c.pool, c.object, c.now);
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().message(), c.message);
}

// Far enough from both time limits that cases about other checks can't be refused for their
// expiry.
const int64_t kLater = kNow.unixSeconds + 300;

std::string replaceSignature(std::string_view token, std::string_view signaturePart) {
  return std::string(token.substr(0, token.rfind('.') + 1)) + std::string(signaturePart);
}

// The cases follow the order of the checks in Verify, and each refusal message there occurs at
// least once. Names become part of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageCapRefusal,
    ::testing::Values(
        refusal{.name = "EmptyKey",
                .token =
                    [] {
                      return mint("GET", {kLater, 0, 0});
                    },
                .key = " \t ",
                .message = "storage capability authorization failed"},
        refusal{.name = "BlankToken",
                .token = [] { return std::string("  \n"); },
                .message = "storage capability authorization failed"},
        refusal{.name = "UpperCaseTag",
                .token =
                    [] {
                      // substr(5) cuts the five characters of "ocap1" and keeps the "." after
                      // them, so the case of the tag is the one difference.
                      return "OCAP1" + mint("GET", {kLater, 0, 0}).substr(5);
                    },
                .message = "storage capability token format is invalid"},
        refusal{.name = "FourParts",
                .token =
                    [] {
                      return mint("GET", {kLater, 0, 0}) + ".x";
                    },
                .message = "storage capability token format is invalid"},
        refusal{.name = "TwoParts",
                .token = [] { return "ocap1." + encode(payloadFor("GET", kLater)); },
                .message = "storage capability token format is invalid"},
        refusal{.name = "PaddedPayload",
                .token =
                    [] {
                      // 44 bytes: the padded encoding ends in one "=".
                      const std::string payload = payloadFor("GET", kLater);
                      // The signature fits the decoded payload, so the "=" is what the raw
                      // decoding refuses.
                      return "ocap1." + encode(payload) + "=." + encode(tagBytes(kKey, payload));
                    },
                .message = "storage capability token payload is invalid"},
        refusal{.name = "StandardAlphabetPayload",
                .token = [] { return "ocap1.+/8." + encode(tagBytes(kKey, "x")); },
                .message = "storage capability token payload is invalid"},
        refusal{.name = "PaddedSignature",
                .token =
                    [] {
                      // A 32-byte signature encodes to 43 characters, so one "=" is the padding an
                      // ordinary encoder would add.
                      return mint("GET", {kLater, 0, 0}) + "=";
                    },
                .message = "storage capability token signature is invalid"},
        refusal{.name = "ForgedSignatureBeforeMalformedPayload",
                .token = [] { return "ocap1." + encode("not a payload") + "." + encode(std::string(32, 'x')); },
                .message = "storage capability token signature mismatch"},
        refusal{.name = "ShortSignature",
                .token =
                    [] {
                      // The first 31 bytes are the right ones, so a comparison that stopped at the
                      // shorter length would accept this token.
                      return replaceSignature(mint("GET", {kLater, 0, 0}),
                                              encode(tagBytes(kKey, payloadFor("GET", kLater)).substr(0, 31)));
                    },
                .message = "storage capability token signature mismatch"},
        refusal{.name = "OtherKey",
                .token =
                    [] {
                      return mint("GET", {kLater, 0, 0}, "another-key");
                    },
                .message = "storage capability token signature mismatch"},
        refusal{.name = "SevenFields",
                .token = [] { return signedToken(payloadFor("GET", kLater) + "|x"); },
                .message = "storage capability payload is invalid"},
        refusal{.name = "OtherVersion",
                .token = [] { return signedToken(fmt::format("v2|GET|pool-a|object-1||{}", kLater)); },
                .message = "storage capability payload is invalid"},
        refusal{.name = "ZeroExpiry",
                .token = [] { return signedToken(payloadFor("GET", 0)); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "NegativeExpiry",
                .token = [] { return signedToken(payloadFor("GET", -5)); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "ExpiryWithSpace",
                .token = [] { return signedToken("v1|GET|pool-a|object-1|| 1700000300"); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "ExpiryWithUnderscore",
                .token = [] { return signedToken("v1|GET|pool-a|object-1||1_700_000_300"); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "ExpiryWithTwoSigns",
                .token = [] { return signedToken("v1|GET|pool-a|object-1||+-1700000300"); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "ExpiryOverflow",
                .token = [] { return signedToken("v1|GET|pool-a|object-1||9223372036854775808"); },
                .message = "storage capability expiry is invalid"},
        refusal{.name = "GetTokenForHead",
                .token =
                    [] {
                      // A GET grant doesn't cover HEAD, though HTTP treats the two as close
                      // relatives; the next case checks the converse.
                      return mint("GET", {kLater, 0, 0});
                    },
                .method = "HEAD",
                .message = "storage capability method mismatch"},
        refusal{.name = "HeadTokenForGet",
                .token =
                    [] {
                      return mint("HEAD", {kLater, 0, 0});
                    },
                .message = "storage capability method mismatch"},
        refusal{.name = "LowerCaseMethodInPayload",
                .token = [] { return signedToken(payloadFor("get", kLater)); },
                .method = "get",
                .message = "storage capability method mismatch"},
        refusal{.name = "OtherPool",
                .token =
                    [] {
                      // Pool and object share one message, so this case and the next each change
                      // one of them to test both halves of the condition.
                      return mint("GET", {kLater, 0, 0});
                    },
                .pool = "pool-b",
                .message = "storage capability object mismatch"},
        refusal{.name = "OtherObject",
                .token =
                    [] {
                      return mint("GET", {kLater, 0, 0});
                    },
                .object = "object-2",
                .message = "storage capability object mismatch"},
        refusal{.name = "SixtyOneSecondsPastExpiry",
                .token =
                    [] {
                      return mint("GET", {kNow.unixSeconds - 61, 0, 0});
                    },
                .now = {kNow.unixSeconds, 0, 0},
                .message = "storage capability token expired"},
        refusal{.name = "ANanosecondPastTheGrace",
                .token =
                    [] {
                      // Here now - 60 s passes the expiry by one nanosecond; at exactly sixty
                      // seconds the token still holds.
                      return mint("GET", {kNow.unixSeconds - 60, 0, 0});
                    },
                .now = {kNow.unixSeconds, 1, 0},
                .message = "storage capability token expired"},
        refusal{.name = "ExpiryBeyondHorizon",
                .token =
                    [] {
                      return mint("GET", {kNow.unixSeconds + 1861, 0, 0});
                    },
                .now = {kNow.unixSeconds, 0, 0},
                .message = "storage capability token expiry is too far in the future"},
        refusal{.name = "HugeExpiry",
                .token = [] { return signedToken(payloadFor("GET", INT64_MAX)); },
                .message = "storage capability token expiry is too far in the future"}),
    [](const auto& info) { return info.param.name; });

TEST(StorageCapVerify, AcceptsTheExactBoundaries) {
  // With kNow's quarter second the first case would be 60.25 seconds past its expiry, and refused.
  const base::Time now{kNow.unixSeconds, 0, 0};
  const struct {
    int64_t expiry;
    const char* why;
  } cases[] = {
      {now.unixSeconds - 60, "sixty seconds past the expiry is still within the grace"},
      {now.unixSeconds + 1860, "exactly the horizon ahead"},
      {now.unixSeconds, "expiring now"},
  };
  for (const auto& c : cases) {
    auto claims = Verify(kKey, mint("GET", {c.expiry, 0, 0}), "GET", "pool-a", "object-1", now);
    // The streamed text, error() included, is evaluated only when the expectation fails, that is,
    // when there is an error to read.
    EXPECT_TRUE(claims) << c.why << ": " << claims.error().message();
  }
}

TEST(StorageCapParse, KeepsFieldsVerbatimAndTakesASignedExpiry) {
  // The method stays in lower case and the blanks stay in place: matching them to a request is
  // left to Verify. A leading plus is allowed in the expiry.
  auto claims = parseCanonical("v1|get| p |o.b| any text |+1700000000");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Method, "get");
  EXPECT_EQ(claims->PoolID, " p ");
  EXPECT_EQ(claims->ObjectID, "o.b");
  EXPECT_EQ(claims->Extra, " any text ");
  EXPECT_EQ(claims->ExpiresAt.unixSeconds, 1700000000);

  // In turn: no digits, a zero after parsing, and two texts where parsing stops early, at "a" and
  // at "x".
  for (const char* bad : {"v1|GET|p|o|x|", "v1|GET|p|o|x|-0", "v1|GET|p|o|x|12a", "v1|GET|p|o|x|0x10"}) {
    auto refused = parseCanonical(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "storage capability expiry is invalid") << bad;
  }
  // An empty payload splits into one field, the second text has five, and the third has six but an
  // upper-case version.
  for (const char* bad : {"", "v1|GET|p|o|1700000000", "V1|GET|p|o|x|1700000000"}) {
    auto refused = parseCanonical(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "storage capability payload is invalid") << bad;
  }
}

TEST(StorageCapMint, RefusesAFieldThePayloadCannotCarry) {
  EXPECT_FALSE(Mint(kKey, "GET", "pool", "object", "a|b", kNow));
  EXPECT_FALSE(Mint(kKey, "GET", "po|ol", "object", "", kNow));
}

TEST(StoragePlaneKeyMatches, ComparesTrimmedKeys) {
  const struct {
    const char* configured;
    const char* presented;
    bool matches;
  } cases[] = {
      {"secret", "secret", true},
      {"secret", "  secret\n", true},
      {" secret\t", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},
      {"secret", "", false},
      {"", "", false},
      {"   ", "   ", false},
  };
  // Equal lengths with one differing byte and unequal lengths both fail. Two blank keys are equal
  // once trimmed, yet must not match.
  for (const auto& c : cases) {
    EXPECT_EQ(storageplane::KeyMatches(c.configured, c.presented), c.matches)
        << "configured=" << c.configured << " presented=" << c.presented;
  }
}

}  // namespace
}  // namespace storagecap
