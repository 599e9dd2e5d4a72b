/*
 * Tests the state file through real files in temporary directories, then the renewal rule and the
 * shared state source in memory. The file tests fix the exact bytes and modes of a save, the round
 * trip, and what loading does with missing, partial and corrupt content. The renewal test runs a
 * table of cases around the six-hour limit against a fixed clock.
 */
#include "agent/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
  // Zero initialised, so a failed stat reports through the expectation and then yields mode 0
  // instead of stray memory.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask strips the file type bits and keeps the permission, setuid, setgid and sticky bits,
  // so the result compares directly with values such as 0600.
  return info.st_mode & 07777;
}

TEST(StateFile, SavedIndentedPrivateAndAlwaysWithExpiry) {
  testsupport::TempDir dir;
  const std::string path = dir.file("nested/state/server-agent.json");
  agentState state;
  state.device_identity = "odi-0123";
  state.device_private_key = "key";
  state.manager = "https://m";
  state.pool_id = "p<1>";
  ASSERT_TRUE(saveState(path, state));

  // Comparing the whole text pins the key order, the two-space indent, the absent certificate key,
  // the zero expiry and the lack of a final newline. A change to any of these in encodeState fails
  // here.
  EXPECT_EQ(testsupport::readFile(path),
            "{\n"
            "  \"device_identity\": \"odi-0123\",\n"
            "  \"device_private_key\": \"key\",\n"
            "  \"server_id\": \"\",\n"
            "  \"connection_token\": \"\",\n"
            "  \"manager\": \"https://m\",\n"
            "  \"pool_id\": \"p\\u003c1\\u003e\",\n"
            "  \"device_certificate_expires_at\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  EXPECT_EQ(modeOf(path), 0600);
  // Neither directory existed before the save, so these modes are the ones the save itself gave
  // them.
  EXPECT_EQ(modeOf(dir.file("nested/state")), 0700);
  EXPECT_EQ(modeOf(dir.file("nested")), 0700);
}

TEST(StateFile, RoundTripAndMissingFile) {
  testsupport::TempDir dir;
  auto missing = loadState(dir.file("absent.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->device_private_key.empty());
  EXPECT_TRUE(missing->device_certificate_expires_at.isZero());

  agentState state;
  state.device_private_key = "k";
  state.server_id = "srv-1";
  state.connection_token = "tok";
  state.device_certificate = "-----BEGIN CERTIFICATE-----\n...\n";
  // A non-zero offset, so that losing the zone on the way through the file would show.
  state.device_certificate_expires_at = base::Time{1700000000, 5, 3600};
  ASSERT_TRUE(saveState(dir.file("s.json"), state));
  auto loaded = loadState(dir.file("s.json"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->device_certificate, state.device_certificate);
  EXPECT_EQ(loaded->connection_token, "tok");
  EXPECT_TRUE(loaded->device_certificate_expires_at.equal(state.device_certificate_expires_at));
  // Checked apart from equal(), because the stored offset has to survive as well as the moment it
  // names.
  EXPECT_EQ(loaded->device_certificate_expires_at.offsetSeconds, 3600);
  // No temporary file is left beside it.
  EXPECT_EQ(testsupport::listDir(dir.path()), std::vector<std::string>{"s.json"});
}

TEST(StateFile, KeyOnlyStateKeepsKeyAndUnknownKeysAreIgnored) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("s.json"), R"({"device_private_key":"abc","future_field":[1,2]})");
  auto loaded = loadState(dir.file("s.json"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->device_private_key, "abc");
  EXPECT_EQ(loaded->device_identity, "");
}

// The three inputs fail at different stages: the first is not JSON, the second holds a number
// where a string is required, and the third parses but its root is an array.
TEST(StateFile, CorruptFileIsAnErrorAndStaysUntouched) {
  testsupport::TempDir dir;
  for (const char* corrupt : {"{not json", R"({"server_id": 7})", "[]"}) {
    testsupport::writeFile(dir.file("s.json"), corrupt);
    auto loaded = loadState(dir.file("s.json"));
    ASSERT_FALSE(loaded.has_value()) << corrupt;
    // Searching backwards from position 0 can only match at the start, which makes this a test for
    // the prefix decodeState adds.
    EXPECT_EQ(loaded.error().message().rfind("decode server agent state: ", 0), 0u) << loaded.error().message();
    EXPECT_EQ(testsupport::readFile(dir.file("s.json")), corrupt);
  }
}

TEST(StateFile, FailedSaveReportsTheFileError) {
  testsupport::TempDir dir;
  // A regular file stands where the path needs a directory, so the save cannot succeed.
  testsupport::writeFile(dir.file("plain"), "x");
  auto saved = saveState(dir.file("plain/state.json"), agentState{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("not a directory"), std::string::npos) << saved.error().message();
}

TEST(Renewal, DependsOnMutualTLSCertificateAndExpiryWindow) {
  const base::Time now{1700000000, 0, 0};
  agentState withCert;
  withCert.device_certificate = "pem";
  struct Case {
    const char* name;
    bool requireMTLS;
    std::string certificate;
    base::Time expiry;
    bool renew;
  };
  // The two cases without mTLS show that this switch wins over an expired or missing certificate.
  // The last case writes the six-hour limit with an offset of -7200 and must still renew, which
  // proves that moments are compared and not local clock readings.
  const Case cases[] = {
      {"no mtls, expired", false, "pem", now.add(-1h), false},
      {"no mtls, no certificate", false, "", base::Time{}, false},
      {"no certificate", true, "", now.add(48h), true},
      {"zero expiry", true, "pem", base::Time{}, true},
      {"exactly six hours", true, "pem", now.add(6h), true},
      {"six hours and a second", true, "pem", now.add(6h + 1s), false},
      {"expired", true, "pem", now.add(-1s), true},
      {"other zone, same instant as six hours", true, "pem", base::Time{now.unixSeconds + 6 * 3600, 0, -7200}, true},
  };
  for (const auto& c : cases) {
    agentState state;
    state.device_certificate = c.certificate;
    state.device_certificate_expires_at = c.expiry;
    EXPECT_EQ(certificateNeedsRenewal(c.requireMTLS, now, state), c.renew) << c.name;
  }
}

TEST(StateSource, LoadReturnsCopiesOfTheLatestStore) {
  agentState first;
  first.server_id = "a";
  serverAgentStateSource source(first);
  auto copy = source.Load();
  agentState second;
  second.server_id = "b";
  source.Store(second);
  // The copy was taken before Store and must keep the old value; a Load that handed out a
  // reference would show "b" here.
  EXPECT_EQ(copy.server_id, "a");
  EXPECT_EQ(source.Load().server_id, "b");
}

}  // namespace
}  // namespace agent
