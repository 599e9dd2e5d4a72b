/*
 * Tests the upgrade from the request payload to the replaced program. Small shell scripts stand
 * for the agent binary, so the version check starts real processes. The fixture serves such a
 * script over HTTPS and builds a payload with a matching digest and signature; the tests then look
 * at the returned message and at the files left on disk.
 */
#include "selfupdate/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_writer.h"
#include "selfupdate/testing.h"

namespace selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ValidateServerAgentBinary, ComparesTheTrimmedVersionOutput) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    std::string version;
    std::string error;  // empty: accepted
  };
  // The last row prints the expected version and still fails, which shows that the exit status
  // outranks the output.
  const Case cases[] = {
      {"version with a line feed", "echo 0.2.14\n", "0.2.14", ""},
      {"expected version with blanks", "echo 0.2.14\n", " 0.2.14\n", ""},
      {"standard error counts too", "echo 0.2.14 >&2\n", "0.2.14", ""},
      {"other version", "echo 0.2.13\n", "0.2.14", "upgraded server Agent version output does not match \"0.2.14\""},
      {"failing program", "echo 0.2.14; exit 3\n", "0.2.14", "validate upgraded server Agent binary: exit status 3"},
  };
  int index = 0;
  for (const auto& c : cases) {
    std::string program = dir.file("agent-" + std::to_string(index++));
    // The guard exits with 9 unless the first argument is --version, so the accepted cases also
    // prove that the flag was passed.
    testsupport::writeScript(program, "[ \"$1\" = --version ] || exit 9\n" + c.script);
    auto valid = validateServerAgentBinary(base::Context::background(), program, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
    }
  }

  // A program that does not exist gets the same prefix as one that fails. The rest of the message
  // is left open.
  auto missing = validateServerAgentBinary(base::Context::background(), dir.file("absent"), "0.2.14");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("validate upgraded server Agent binary: "));
}

TEST(ArtifactsDirectory, SitsBesideTheStateFile) {
  EXPECT_EQ(artifactsDirectory("/var/lib/ondrel-cluster/server-agent-state.json"), "/var/lib/ondrel-cluster/artifacts");
  // A bare file name has no directory part, and the result is then a plain relative name without a
  // leading "./".
  EXPECT_EQ(artifactsDirectory("state.json"), "artifacts");
}

// Every test gets its own directory, server, key and old program. SetUp names a state file but
// does not create it.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(program, "old build", 0755);
    server.serveBody("/agent", artifact);
    settings.StatePath = dir.file("state/server-agent-state.json");
    settings.ArtifactKey = key.trustKey("release");
    settings.TLSCA = server.caPath();
    settings.runningProgramPath = program;
  }

  // Only the version varies; the other fields are valid for the served artifact. The digest is
  // sent as hex text, while the signature covers the raw digest bytes. The key id must equal the
  // one SetUp gives to trustKey.
  std::string payload(std::string_view version) {
    std::string out;
    base::json::Writer writer(out);
    writer.beginObject();
    writer.key("program");
    writer.string("server-agent");
    writer.key("version");
    writer.string(version);
    writer.key("source_url");
    writer.string(server.url("/agent"));
    writer.key("digest");
    writer.string("sha256:" + testing::sha256Hex(artifact));
    writer.key("signature");
    writer.string(key.signBase64(testing::sha256Bytes(artifact)));
    writer.key("key_id");
    writer.string("release");
    writer.endObject();
    return out;
  }

  // Members are initialised in the order of declaration, and server and program call dir.file, so
  // dir has to come first.
  testsupport::TempDir dir;
  testing::ArtifactServer server{dir.file("ca.pem")};
  testing::SigningKey key = testing::SigningKey::generate();
  // Prints 0.2.14 whatever its arguments, so a payload that promises 0.2.14 passes the version
  // check and one that promises 0.3.0 fails it.
  std::string artifact = "#!/bin/sh\necho 0.2.14\n";
  std::string program = dir.file("agent");
  UpgradeSettings settings;
};

// The old program survives under the .previous name, and the staged copy, named by its hex digest,
// is still there after the install.
TEST_F(UpgradeTest, InstallsAVerifiedArtifactThatReportsTheVersion) {
  auto message = upgradeServerAgent(base::Context::background(), settings, payload("0.2.14"));

  ASSERT_TRUE(message.has_value()) << message.error().message();
  EXPECT_EQ(*message, "control binary replaced at " + program + "; previous binary kept at " + program + ".previous");
  EXPECT_EQ(testsupport::readFile(program), artifact);
  EXPECT_EQ(testsupport::readFile(program + ".previous"), "old build");
  EXPECT_THAT(testsupport::listDir(dir.file("state/artifacts")), ElementsAre(testing::sha256Hex(artifact)));
}

// The digest and signature are right here, so the failure falls between staging and installing:
// the artifact is on disk, but the program is unchanged and has no .previous copy.
TEST_F(UpgradeTest, WrongVersionKeepsTheStagedArtifactAndTheOldProgram) {
  auto message = upgradeServerAgent(base::Context::background(), settings, payload("0.3.0"));

  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().message(), "upgraded server Agent version output does not match \"0.3.0\"");
  EXPECT_EQ(testsupport::readFile(program), "old build");
  EXPECT_FALSE(std::filesystem::exists(program + ".previous"));
  EXPECT_THAT(testsupport::listDir(dir.file("state/artifacts")), ElementsAre(testing::sha256Hex(artifact)));
}

TEST_F(UpgradeTest, RefusesPayloadsThatAreNotAnAgentUpgrade) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // The first four rows fail while decoding. The others decode and fail the target check: null
  // acts like an object without fields, and the leading blank in the third of them is not trimmed.
  const Case cases[] = {
      {"", "control update payload is invalid"},
      {"not json", "control update payload is invalid"},
      {"[]", "control update payload is invalid"},
      {R"({"program":"server-agent","version":14})", "control update payload is invalid"},
      {"null", "control update target is not server-agent"},
      {R"({"program":"network-agent","version":"0.2.14"})", "control update target is not server-agent"},
      {R"({"program":" server-agent","version":"0.2.14"})", "control update target is not server-agent"},
      {R"({"program":"server-agent","version":""})", "control update target is not server-agent"},
  };
  for (const auto& c : cases) {
    auto message = upgradeServerAgent(base::Context::background(), settings, c.payload);
    ASSERT_FALSE(message.has_value()) << c.payload;
    EXPECT_EQ(message.error().message(), c.error) << c.payload;
  }
  // No request reached the server, so these payloads were refused before any download.
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_EQ(testsupport::readFile(program), "old build");
}

}  // namespace
}  // namespace selfupdate
