/*
 * Drives Stage against a local artifact server with freshly generated signing keys. The fixture
 * builds one valid request, and the tests bend a part of it or of the server's answers, then check
 * the error, the number of requests the server saw or what is left in the artifacts directory.
 * Failures are expected to leave that directory empty, or not created at all when the request is
 * refused up front.
 */
#include "selfupdate/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "selfupdate/testing.h"

namespace selfupdate {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one of them
  // fails the comparison.
  return st.st_mode & 07777;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives every test its own directory, server and key. requestFor makes a request that should
// succeed once the server has the body, the test changes what it is about, and stage passes the
// fields to Stage.
class StageTest : public ::testing::Test {
 protected:
  struct Request {
    std::string url;
    std::string digest;
    std::string signature;
    std::string keyID = "release";
    std::string trustKey;
    std::string caPath;
    std::string serverName;
    uint64_t maxBytes = kMaxArtifactBytes;
  };

  // A request for `body` served at `path`, signed by the trusted key.
  Request requestFor(std::string_view body, std::string_view path = "/agent") {
    Request request;
    request.url = server.url(path);
    request.digest = "sha256:" + testing::sha256Hex(body);
    // Signs the raw digest bytes, while digest above carries the same value as prefixed hex.
    request.signature = key.signBase64(testing::sha256Bytes(body));
    request.trustKey = key.trustKey("release");
    request.caPath = server.caPath();
    return request;
  }

  base::Result<std::string> stage(const Request& r) {
    return Stage(base::Context::background(), artifactsDir, r.url, r.digest, r.signature, r.keyID, r.trustKey,
                 r.caPath, r.serverName, r.maxBytes);
  }

  testsupport::TempDir dir;
  // Members are built in this order: the server's CA path comes from dir, so dir must stay above
  // it.
  testing::ArtifactServer server{dir.file("ca.pem")};
  testing::SigningKey key = testing::SigningKey::generate();
  // Not created here, so that Stage has to make the directory, and a refused request can be seen
  // to make none.
  std::string artifactsDir = dir.file("state/artifacts");
  std::string artifact = "#!/bin/sh\necho 0.2.14\n";
};

TEST_F(StageTest, RefusesBadRequestsBeforeAnyDownloadOrWrite) {
  server.serveBody("/agent", artifact);
  std::string digestBytes = testing::sha256Bytes(artifact);
  // change spoils one field of a valid request, so that each case fails for its own reason.
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"empty source", [](Request& r) { r.url = "  "; },
       "control update requires source_url and a complete SHA-256 digest"},
      {"63-digit digest", [](Request& r) { r.digest.pop_back(); },
       "control update requires source_url and a complete SHA-256 digest"},
      {"non-hex digest", [](Request& r) { r.digest.back() = 'g'; }, "control update digest is invalid"},
      {"http to a public address", [](Request& r) { r.url = "http://8.8.8.8/agent"; },
       "control update source must use HTTPS; loopback or private-network HTTP is allowed"},
      {"http to a host name", [](Request& r) { r.url = "http://artifacts.example.com/agent"; },
       "control update source must use HTTPS; loopback or private-network HTTP is allowed"},
      {"ftp", [](Request& r) { r.url = "ftp://10.0.0.5/agent"; },
       "control update source must use HTTPS; loopback or private-network HTTP is allowed"},
      {"blank signature", [](Request& r) { r.signature = " "; }, "control update signature and key_id are required"},
      {"blank key id", [](Request& r) { r.keyID = ""; }, "control update signature and key_id are required"},
      {"other key id", [](Request& r) { r.keyID = "other"; }, "control update trust key \"other\" is not configured"},
      {"no trust key configured", [](Request& r) { r.trustKey = ""; },
       "control update trust key \"release\" is not configured"},
      {"signature over the hex text",
       [&](Request& r) { r.signature = key.signBase64(base::crypto::hexEncode(digestBytes)); },
       "control update Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    Request request = requestFor(artifact);
    c.change(request);
    auto staged = stage(request);
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_EQ(staged.error().message(), c.error) << c.name;
  }
  // The server was ready to serve the artifact, so zero requests shows that the refusal came
  // first.
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_FALSE(exists(artifactsDir));
}

TEST_F(StageTest, StagesUnderTheLowerCaseDigestWithOwnerOnlyModes) {
  server.serveBody("/agent", artifact);
  Request request = requestFor(artifact);
  // upper also turns the prefix into "SHA256:", so blanks, prefix and digits all need normalizing.
  request.digest = "  " + upper(request.digest) + "\n";

  auto staged = stage(request);

  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  std::string lowerDigest = testing::sha256Hex(artifact);
  EXPECT_EQ(*staged, artifactsDir + "/" + lowerDigest);
  EXPECT_EQ(testsupport::readFile(*staged), artifact);
  EXPECT_EQ(permissionsOf(*staged), 0700u);
  EXPECT_EQ(permissionsOf(artifactsDir), 0700u);
  // One entry means that the temporary download name is gone as well.
  EXPECT_EQ(testsupport::listDir(artifactsDir), std::vector<std::string>{lowerDigest});
}

TEST_F(StageTest, ReusesAStagedDigestAndReplacesADamagedOne) {
  server.serveBody("/agent", artifact);
  Request request = requestFor(artifact);
  auto first = stage(request);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto second = stage(request);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  // Still one request: the second call found the file and its digest matched.
  EXPECT_EQ(server.requests(), 1u);

  // The name still says the right digest, but the content no longer hashes to it, so the file is
  // removed and fetched again, which makes the second request.
  testsupport::writeFile(*first, "damaged", 0700);
  auto third = stage(request);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(testsupport::readFile(*third), artifact);
}

TEST_F(StageTest, DownloadFailuresLeaveNoFileBehind) {
  std::string other = "#!/bin/sh\necho tampered\n";
  server.serveBody("/tampered", other);
  server.redirect("/leave", "http://8.8.8.8/agent");
  // Cut at the NUL, this host would name the artifact server.
  std::string cut = server.url("/agent");
  cut.replace(cut.find("127.0.0.1"), 9, "localhost%00.elsewhere.example");
  server.redirect("/cut", cut);
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"digest mismatch", "/tampered", "control update digest mismatch: got sha256:" + testing::sha256Hex(other)},
      {"missing artifact", "/missing", "control update download returned 404"},
      {"redirect to plain http on a public host", "/leave", "control update redirect left trusted transport"},
      {"redirect to a host holding NUL", "/cut", "request URL host contains a control character"},
  };
  for (const auto& c : cases) {
    // Digest and signature are those of artifact whatever the path, so /tampered passes the checks
    // up front and fails once its content is hashed.
    auto staged = stage(requestFor(artifact, c.path));
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_THAT(staged.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(testsupport::listDir(artifactsDir), IsEmpty()) << c.name;
  }
}

TEST_F(StageTest, CancelledDownloadLeavesNoFileBehind) {
  testsupport::HttpReply stalled;
  stalled.body = artifact;
  // Four bytes arrive and then nothing, so the 200 ms deadline ends a download that has already
  // begun.
  stalled.stallAfterBytes = 4;
  server.serve("/agent", stalled);
  Request r = requestFor(artifact);
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(200));

  // Calls Stage directly because the fixture's stage always uses the background context, which has
  // no deadline.
  auto staged = Stage(ctx, artifactsDir, r.url, r.digest, r.signature, r.keyID, r.trustKey, r.caPath, r.serverName);

  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(base::isDeadlineExceeded(staged.error())) << staged.error().message();
  EXPECT_THAT(testsupport::listDir(artifactsDir), IsEmpty());
}

TEST_F(StageTest, FollowsRedirectsOverHttpsBeyondTheManagerClientsLimit) {
  server.serveBody("/agent", artifact);
  constexpr int kHops = 12;
  // /hop/1 leads to /hop/2 and so on; /hop/12 leads to /agent, which makes twelve redirects in a
  // row.
  for (int hop = 1; hop <= kHops; ++hop) {
    server.redirect("/hop/" + std::to_string(hop), hop == kHops ? "/agent" : "/hop/" + std::to_string(hop + 1));
  }
  auto staged = stage(requestFor(artifact, "/hop/1"));
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(testsupport::readFile(*staged), artifact);
}

TEST_F(StageTest, SizeCapAdmitsExactlyTheCap) {
  server.serveBody("/agent", artifact);
  Request request = requestFor(artifact);

  // The script is 22 bytes long: a cap of 21 refuses it and a cap of 22 lets it through.
  request.maxBytes = artifact.size() - 1;
  auto over = stage(request);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "control update artifact exceeds 2 GiB");
  EXPECT_THAT(testsupport::listDir(artifactsDir), IsEmpty());

  request.maxBytes = artifact.size();
  auto exact = stage(request);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(testsupport::readFile(*exact), artifact);
}

TEST_F(StageTest, TrustsOnlyTheConfiguredCA) {
  server.serveBody("/agent", artifact);
  testsupport::writeFile(dir.file("empty.pem"), "no certificate here\n");
  struct Case {
    std::string name;
    std::string caPath;
    std::string error;
  };
  // The first two cases fail over the CA file itself. The third names no CA file, and the server's
  // certificate is then not accepted.
  const Case cases[] = {
      {"missing CA file", dir.file("absent.pem"),
       "read control update TLS CA: open " + dir.file("absent.pem") + ": no such file or directory"},
      {"CA file without a certificate", dir.file("empty.pem"),
       "control update TLS CA file does not contain a PEM certificate"},
      {"system roots only", "", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    Request request = requestFor(artifact);
    request.caPath = c.caPath;
    auto staged = stage(request);
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_THAT(staged.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(testsupport::listDir(artifactsDir), IsEmpty()) << c.name;
  }
  // No HTTP request got through, since each case fails before the TLS handshake is complete.
  EXPECT_EQ(server.requests(), 0u);
}

// Uses its own server instead of the fixture's, because the certificate here has to carry a name
// and not the address in the URL.
TEST(StageServerName, ConfiguredServerNameIsWhatTheCertificateMustCarry) {
  testsupport::TempDir dir;
  testing::ArtifactServer server(dir.file("ca.pem"), {"artifacts.test"}, {});
  testing::SigningKey key = testing::SigningKey::generate();
  std::string artifact = "agent";
  server.serveBody("/agent", artifact);
  auto stageWithName = [&](std::string_view serverName) {
    return Stage(base::Context::background(), dir.file("artifacts"), server.url("/agent"),
                 testing::sha256Hex(artifact), key.signBase64(testing::sha256Bytes(artifact)), "release",
                 key.trustKey("release"), server.caPath(), serverName);
  };

  // With no configured name the URL's own host counts, and the certificate does not match it.
  auto byAddress = stageWithName("");
  EXPECT_FALSE(byAddress.has_value());

  // The blanks around the name do not count. The URL is the same as before, so the name alone
  // makes the difference.
  auto byName = stageWithName(" artifacts.test ");
  ASSERT_TRUE(byName.has_value()) << byName.error().message();
  EXPECT_EQ(testsupport::readFile(*byName), artifact);
}

}  // namespace
}  // namespace selfupdate
