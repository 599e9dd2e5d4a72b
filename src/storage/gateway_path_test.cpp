/*
 * Checks, mostly through tables, which identifiers and object paths are accepted, how a request
 * target is split, and which query value wins. The steps build on each other: parseRequestTarget
 * decodes the path, storageGatewayPath expects it decoded, and validStorageReplicaID judges the
 * two names cut from it.
 */
#include "storage/gateway_path.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/internal/request_target.h"
#include "storage/replica_id.h"

namespace storage {
namespace {

TEST(ValidStorageReplicaID, AcceptsOnlyPlainFileNames) {
  const struct {
    // A std::string, not a C string, so that the case with an embedded NUL keeps all three bytes.
    std::string id;
    bool valid;
  } cases[] = {
      {"pool-1", true},
      {"A.b_c-9", true},
      {"...", true},
      {std::string(160, 'x'), true},
      {std::string(161, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\r", false},
      {"a\n", false},
      {"caf\xC3\xA9", false},
      {"a%2Fb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validStorageReplicaID(c.id), c.valid) << base::quote(c.id);
}

TEST(StorageGatewayPath, SplitsPoolAndObject) {
  auto name = storageGatewayPath("/v1/storage/pool-1/object/obj.v2");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->pool, "pool-1");
  EXPECT_EQ(name->object, "obj.v2");
}

// The word "object" must match in case and spelling, and a trailing slash fails because it makes
// the identifier "o1/".
TEST(StorageGatewayPath, RefusesAnythingElse) {
  for (const char* path : {
           "/v1/storage/p1/objects/o1",
           "/v1/storage/p1/object/o1/",
           "/v1/storage/p1/object/",
           "/v1/storage/p1/object",
           "/v1/storage//object/o1",
           "/v1/storage/p1/object/o1/more",
           "/v1/storage/p1/Object/o1",
           "/v1/storage/../object/o1",
           "/v1/storage/p1/object/..",
           "/v1/storage/p1/object/a/b",
           "/v2/storage/p1/object/o1",
           "v1/storage/p1/object/o1",
       }) {
    EXPECT_FALSE(storageGatewayPath(path)) << path;
  }
}

TEST(RequestTarget, DecodesThePathAndKeepsTheQueryRaw) {
  // "%31" decodes to "1" and "%2F" to a real slash. The object part becomes "a/b", which
  // storageGatewayPath refuses, so an escaped slash cannot slip into a name.
  auto target = internal::parseRequestTarget("/v1/storage/p%31/object/a%2Fb?storage_token=x%2By&z=1");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path, "/v1/storage/p1/object/a/b");
  EXPECT_EQ(target->rawQuery, "storage_token=x%2By&z=1");

  auto absolute = internal::parseRequestTarget("http://node:18480/v1/storage/p/object/o?q=1");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/v1/storage/p/object/o");
  EXPECT_EQ(absolute->rawQuery, "q=1");

  // "+" is only a space in the query.
  EXPECT_EQ(internal::parseRequestTarget("/a+b")->path, "/a+b");
  // Covers escapes that are cut short or not hexadecimal, and targets that neither start with a
  // slash nor carry a scheme.
  for (const char* bad : {"/a%zz", "/a%2", "/a%", "*", "host/path"}) {
    EXPECT_FALSE(internal::parseRequestTarget(bad)) << bad;
  }
}

TEST(RequestTarget, FirstQueryValueDecodesAndSkipsBrokenPairs) {
  // A pair with a bad escape or a semicolon is passed over and the search goes on to the next. An
  // absent name and an empty value both give "", so callers cannot tell them apart.
  const struct {
    const char* query;
    const char* value;
  } cases[] = {
      {"storage_token=a%2Bb+c", "a+b c"},
      {"x=1&storage_token=first&storage_token=second", "first"},
      {"storage_token=%zz&storage_token=next", "next"},
      {"storage_token=a;b&storage_token=c", "c"},
      {"storage%5Ftoken=encoded-name", "encoded-name"},
      {"storage_token", ""},
      {"other=1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::firstQueryValue(c.query, "storage_token"), c.value) << c.query;
}

}  // namespace
}  // namespace storage
