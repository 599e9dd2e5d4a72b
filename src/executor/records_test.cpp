#include "executor/records.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "executor/spec_digest.h"

namespace executor {
namespace {

AllocationSpec decodeSpec(std::string_view json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value) << json;
  auto spec = decodeAllocationSpec(value->as_object());
  EXPECT_TRUE(spec) << spec.error().message();
  return *spec;
}

std::string sha256Hex(std::string_view text) { return base::crypto::hexEncode(base::crypto::sha256(text)); }

TEST(AllocationSpecDigestTest, HashesTheCanonicalCompactEncoding) {
  struct digestCase {
    std::string received;
    std::string canonical;
  };
  const digestCase cases[] = {
      // Absent and null arguments are null; an empty list stays [].
      {R"({"version":"v1"})",
       R"({"version":"v1","runtime":"","image":"","runtime_name":"","entrypoint":"","arguments":null})"},
      {R"({"version":"v1","arguments":null})",
       R"({"version":"v1","runtime":"","image":"","runtime_name":"","entrypoint":"","arguments":null})"},
      {R"({"version":"v1","arguments":[]})",
       R"({"version":"v1","runtime":"","image":"","runtime_name":"","entrypoint":"","arguments":[]})"},
      // Keys in field order whatever the order received, map keys sorted,
      // empty optional members left out, unknown keys dropped.
      {R"({"labels":{"ondrel-cluster.b":"2","ondrel-cluster.a":"1"},"use_manager_ca":true,"manager_ca_path":"/m",
          "ports":[{"protocol":"tcp","container_port":80,"host_port":8080,"host_ip":"10.0.0.1"}],
          "volumes":["v:/t"],"environment":{"Z":"z","A":"a"},"arguments":["x"],"entrypoint":"/e",
          "network_mode":"host","runtime_name":"n","image":"i","runtime":"docker","version":"v1","extra":1})",
       R"({"version":"v1","runtime":"docker","image":"i","runtime_name":"n","network_mode":"host","entrypoint":"/e",)"
       R"("arguments":["x"],"environment":{"A":"a","Z":"z"},"volumes":["v:/t"],)"
       R"("ports":[{"host_ip":"10.0.0.1","host_port":8080,"container_port":80,"protocol":"tcp"}],)"
       R"("use_manager_ca":true,"manager_ca_path":"/m","labels":{"ondrel-cluster.a":"1","ondrel-cluster.b":"2"}})"},
      {R"({"network_mode":"","environment":{},"volumes":[],"ports":null,"use_manager_ca":false,"labels":null})",
       R"({"version":"","runtime":"","image":"","runtime_name":"","entrypoint":"","arguments":null})"},
      // HTML-sensitive characters and line separators are escaped; bad UTF-8 becomes U+FFFD.
      {"{\"image\":\"a<b>&c\\u2028\xff\"}",
       "{\"version\":\"\",\"runtime\":\"\",\"image\":\"a\\u003cb\\u003e\\u0026c\\u2028\xef\xbf\xbd\",\"runtime_name\":"
       "\"\","
       "\"entrypoint\":\"\",\"arguments\":null}"},
  };
  for (const auto& c : cases) {
    auto digest = allocationSpecDigest(decodeSpec(c.received));
    EXPECT_EQ(digest, sha256Hex(c.canonical)) << c.received;
    EXPECT_EQ(digest.size(), 64u);
  }
  EXPECT_NE(allocationSpecDigest(decodeSpec(R"({"arguments":[]})")), allocationSpecDigest(decodeSpec("{}")));
}

TEST(AllocationSyncRecordsTest, RequestCarriesServerIdAndObservations) {
  EXPECT_EQ(encodeServerAllocationSyncRequest("srv-1", {}), R"({"server_id":"srv-1"})");
  std::vector<AllocationObservation> observations = {
      {"a1", 3, "running", "c0ffee", ""},
      {"a2", 1, "failed", "", "allocation spec is missing"},
  };
  EXPECT_EQ(
      encodeServerAllocationSyncRequest("srv-1", observations),
      R"({"server_id":"srv-1","observations":[)"
      R"({"allocation_id":"a1","placement_epoch":3,"observed_state":"running","runtime_id":"c0ffee"},)"
      R"({"allocation_id":"a2","placement_epoch":1,"observed_state":"failed","last_error":"allocation spec is missing"}]})");
}

TEST(AllocationSyncRecordsTest, ResponseDecodesTheFieldsTheAgentUses) {
  auto allocations = decodeServerAllocationSyncResponse(
      R"({"server_time":"2026-01-01T00:00:00Z","lease_duration_seconds":60,"allocations":[
          {"id":"a1","pool_id":"p","kind":"ondrel","desired_state":"running","placement_epoch":7,
           "resources":{"cpu_cores":2,"memory_bytes":134217728,"disk_bytes":5},
           "spec":{"version":"v1","runtime_name":"ondrel-deploy-a","arguments":["sleep","60"]},
           "created_at":"2026-01-01T00:00:00Z"},
          {"id":"a2","desired_state":"deleted","placement_epoch":2,"spec":null}]})");
  ASSERT_TRUE(allocations) << allocations.error().message();
  ASSERT_EQ(allocations->size(), 2u);
  const Allocation& first = (*allocations)[0];
  EXPECT_EQ(first.id, "a1");
  EXPECT_EQ(first.kind, "ondrel");
  EXPECT_EQ(first.placement_epoch, 7);
  EXPECT_EQ(first.resources.cpu_cores, 2);
  EXPECT_EQ(first.resources.memory_bytes, 134217728);
  ASSERT_TRUE(first.spec);
  EXPECT_EQ(first.spec->arguments, (std::vector<std::string>{"sleep", "60"}));
  EXPECT_FALSE((*allocations)[1].spec);

  for (auto empty : {R"({"allocations":null})", R"({"server_time":"2026-01-01T00:00:00Z"})"}) {
    auto none = decodeServerAllocationSyncResponse(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty());
  }
  EXPECT_FALSE(decodeServerAllocationSyncResponse(R"({"allocations":[{"placement_epoch":"7"}]})"));
  EXPECT_FALSE(decodeServerAllocationSyncResponse("not json"));
}

TEST(AllocationSyncRecordsTest, IdsHoldingControlCharactersRefuseTheResponse) {
  for (std::string id : {"a\\u0000b", "a\\u0001", "a\\nb", "a\\u007f"}) {
    std::string body = R"({"allocations":[{"id":"ok"},{"id":")" + id + R"("}]})";
    auto allocations = decodeServerAllocationSyncResponse(body);
    ASSERT_FALSE(allocations) << body;
    EXPECT_EQ(allocations.error().message(), "allocations[1]: allocation id holds a control character");
  }
}

}  // namespace
}  // namespace executor
