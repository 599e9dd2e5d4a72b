// Requests the gateway must refuse or route, against a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "storage/storagecap.h"
#include "storage/testing/gateway_fixture.h"

namespace storage::testing {
namespace {

using GatewayRouting = gatewayTest;

// Every target goes out with and without the key and must give the same 400. A 401 for the call
// without the key would mean that credentials were looked at first.
TEST_F(GatewayRouting, RefusesPathsOutsideTheGrammarBeforeLookingAtCredentials) {
  // One character over the limit: 161 is refused here, while 160 passes the grammar at the end of
  // the test and gets as far as a 404.
  const std::string longID(161, 'p');
  const std::vector<std::string> targets = {
      "/v1/storage/p1/objects/o1",
      "/v1/storage/p1/object/o1/",
      "/v1/storage/p1/object/",
      "/v1/storage//object/o1",
      "/v1/storage/p1/object/o1/extra",
      "/v1/storage/p1/object/a%2Fb",
      "/v1/storage/p1/object/..",
      "/v1/storage/%2E%2E/object/o1",
      "/v1/storage/p1/object/a%20b",
      "/v1/storage/p1/object/caf%C3%A9",
      "/v1/storage/" + longID + "/object/o1",
  };
  // Escapes don't help a name through: "a%2Fb" stands for "a/b" and "%2E%2E" for "..", and both
  // are refused like their plain forms.
  for (const std::string& target : targets) {
    for (bool withKey : {true, false}) {
      httpCall call{.target = target};
      if (withKey) call.headers.push_back(keyHeader());
      const httpReply reply = send(call);
      EXPECT_EQ(reply.status, 400) << target;
      EXPECT_EQ(reply.header("content-type"), "application/json") << target;
      EXPECT_EQ(reply.body, errorBody("storage gateway path is invalid")) << target;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root() + "/.."));
  // The longest valid identifier passes the grammar.
  EXPECT_EQ(send({.target = objectPath(std::string(160, 'p'), "o1"), .headers = {keyHeader()}}).status, 404);
}

TEST_F(GatewayRouting, AnswersLikeAPlainMuxOutsideThePrefix) {
  // "/v1/storage" without a slash behind it is outside the prefix. The last target decodes to
  // "/v1/storage/p/object/o", a valid path, so its 404 is the gateway's JSON and not the plain
  // text.
  for (const char* target : {"/", "/v1/storage", "/v1/other/p/object/o", "/v1/storage%2Fp/object/o"}) {
    const httpReply reply = send({.target = target, .headers = {keyHeader()}});
    // "/v1/storage%2F..." decodes into the prefix, as Go's mux sees it.
    if (std::string_view(target).starts_with("/v1/storage%2F")) {
      EXPECT_EQ(reply.status, 404) << target;
      EXPECT_EQ(reply.body, errorBody("storage object was not found")) << target;
      continue;
    }
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
  }
  // "%zz" is no hex escape, so the target can't be decoded at all. The answer is the bare protocol
  // refusal, not the JSON error that a decoded but invalid path gets.
  const httpReply badEscape = send({.target = "/v1/storage/p/object/%zz", .headers = {keyHeader()}});
  EXPECT_EQ(badEscape.status, 400);
  EXPECT_EQ(badEscape.body, "400 Bad Request");
}

// Key and path are valid, which leaves the size of the header as the only ground for refusal.
TEST_F(GatewayRouting, RefusesOversizedHeaders) {
  const httpReply reply =
      send({.target = objectPath("p1", "o1"), .headers = {keyHeader(), "X-Padding: " + std::string(17000, 'a')}});
  EXPECT_EQ(reply.status, 431);
}

// `headers` holds whole "Name: value" lines. `query` is appended to the target as it stands, so it
// brings its own "?".
struct authCase {
  std::string name;
  std::string method;
  std::vector<std::string> headers;
  std::string query;
  long status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const authCase& c, std::ostream* out) { *out << c.name; }

class GatewayAuthorization : public gatewayTest, public ::testing::WithParamInterface<authCase> {};

// Each token is good for one method on one object, so the cases below can pair a genuine token
// with the wrong method or the wrong object.
const std::string kGetToken = tokenFor("GET", "p1", "o1");
const std::string kHeadToken = tokenFor("HEAD", "p1", "o1");
const std::string kOtherObjectToken = tokenFor("GET", "p1", "o2");
// Key, method, pool and object all fit the request; only the time, two minutes back, makes this
// token unacceptable.
const std::string kExpiredToken =
    storagecap::Mint(kGatewayKey, "GET", "p1", "o1", "", base::Time::nowUTC().add(-std::chrono::minutes(2))).value();
const std::string kPutToken = tokenFor("PUT", "p1", "o1");

TEST_P(GatewayAuthorization, DecidesByKeyOrToken) {
  const authCase& c = GetParam();
  // Written anew for every case, since the DELETE case removes it. With the object in place a
  // refusal can't be confused with a 404.
  putObjectFile("p1", "o1", "object bytes");
  const std::string target = objectPath("p1", "o1") + c.query;
  const httpReply reply = send({.method = c.method, .target = target, .headers = c.headers});
  EXPECT_EQ(reply.status, c.status);
  if (c.status == 401) {
    // A reply to HEAD has no body, so there only the status and the content type can be checked.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body, errorBody("storage gateway authorization failed"));
    }
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  if (c.status == 200 && c.method == "GET") {
    EXPECT_EQ(reply.body, "object bytes");
  }
}

// Rules that are easy to break: a token in the header is final, so one for o2 fails even with a
// good token in the query, while a blank header counts as absent and lets the query decide. A
// wrong key doesn't spoil a valid token on a read, but no token allows PUT, DELETE or POST. A GET
// token doesn't cover HEAD. POST is 405 only with the key; with a token it is 401, as
// authorization is decided first.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayAuthorization,
    ::testing::Values(
        authCase{"NoCredentials", "GET", {}, "", 401}, authCase{"WrongKey", "GET", {keyHeader("wrong")}, "", 401},
        authCase{"Key", "GET", {keyHeader()}, "", 200},
        authCase{"KeyWithBlanks", "GET", {"X-Ondrel-Storage-Key:   test-gateway-key  "}, "", 200},
        authCase{"TokenHeader", "GET", {tokenHeader(kGetToken)}, "", 200},
        authCase{"TokenQuery", "GET", {}, "?storage_token=" + kGetToken, 200},
        authCase{"HeaderWinsOverQuery", "GET", {tokenHeader(kOtherObjectToken)}, "?storage_token=" + kGetToken, 401},
        authCase{
            "BlankHeaderFallsBackToQuery", "GET", {"X-Ondrel-Storage-Token:  "}, "?storage_token=" + kGetToken, 200},
        authCase{"WrongKeyWithValidToken", "GET", {keyHeader("wrong"), tokenHeader(kGetToken)}, "", 200},
        authCase{"GetTokenForHead", "HEAD", {tokenHeader(kGetToken)}, "", 401},
        authCase{"HeadToken", "HEAD", {tokenHeader(kHeadToken)}, "", 200},
        authCase{"TokenNeverAllowsPut", "PUT", {tokenHeader(kPutToken)}, "", 401},
        authCase{"GetTokenForDelete", "DELETE", {tokenHeader(kGetToken)}, "", 401},
        authCase{"WrongKeyAndTokenForPut", "PUT", {keyHeader("wrong"), tokenHeader(kGetToken)}, "", 401},
        authCase{"TokenForPost", "POST", {tokenHeader(kGetToken)}, "", 401},
        authCase{"TokenForOtherObject", "GET", {tokenHeader(kOtherObjectToken)}, "", 401},
        authCase{"ExpiredToken", "GET", {tokenHeader(kExpiredToken)}, "", 401},
        authCase{"KeyForPost", "POST", {keyHeader()}, "", 405},
        authCase{"KeyForDelete", "DELETE", {keyHeader()}, "", 204}),
    [](const auto& info) { return info.param.name; });

using GatewayObjects = gatewayTest;

TEST_F(GatewayObjects, UnsupportedMethodListsTheAllowedOnes) {
  // The key is needed to get this far, since a caller who isn't authorized gets 401 whatever the
  // method.
  const httpReply reply = send({.method = "PATCH", .target = objectPath("p1", "o1"), .headers = {keyHeader()}});
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.header("allow"), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(reply.body, "");
}

TEST_F(GatewayObjects, MissingObjectIs404AfterTheDirectoryIsMade) {
  // Makes sure that the directory found at the end was made by the requests: even a read of a
  // missing object creates it.
  ASSERT_FALSE(std::filesystem::exists(objectsDir("fresh-pool")));
  for (const char* method : {"GET", "HEAD"}) {
    const httpReply reply =
        send({.method = method, .target = objectPath("fresh-pool", "o1"), .headers = {keyHeader()}});
    EXPECT_EQ(reply.status, 404) << method;
  }
  EXPECT_EQ(send({.target = objectPath("fresh-pool", "o1"), .headers = {keyHeader()}}).body,
            errorBody("storage object was not found"));
  EXPECT_TRUE(std::filesystem::is_directory(objectsDir("fresh-pool")));
  EXPECT_EQ(std::filesystem::status(objectsDir("fresh-pool")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750) & ~std::filesystem::perms(::umask(::umask(0))));
}

// The second round deletes what is already gone and must look just like the first, so a client may
// repeat a DELETE.
TEST_F(GatewayObjects, DeleteRemovesTheObjectAndToleratesAbsence) {
  putObjectFile("p1", "o1", "doomed");
  for (int round = 0; round < 2; ++round) {
    const httpReply reply = send({.method = "DELETE", .target = objectPath("p1", "o1"), .headers = {keyHeader()}});
    EXPECT_EQ(reply.status, 204) << round;
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.hasHeader("content-type"));
    EXPECT_FALSE(std::filesystem::exists(objectFile("p1", "o1")));
  }
}

TEST_F(GatewayObjects, ObjectsDirectoryFailureIs500WithEscapedText) {
  // A root whose name needs JSON escaping, with the pool taken by a file.
  const std::string oddRoot = dir_.path() + "/a&b<c>";
  std::filesystem::create_directories(oddRoot);
  // A regular file where the pool directory belongs makes creating the directory fail.
  testsupport::writeFile(oddRoot + "/p1", "not a directory");
  // Ends the fixture's gateway; this test talks only to the one started on the odd root.
  server_.reset();
  auto started = gatewayServer::start({.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = oddRoot});
  ASSERT_TRUE(started) << started.error().message();
  const httpReply reply =
      httpClient((*started)->port()).send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, errorBody("mkdir " + dir_.path() + "/a\\u0026b\\u003cc\\u003e/p1: not a directory"));
}

}  // namespace
}  // namespace storage::testing
