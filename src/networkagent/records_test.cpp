/*
 * Pins the JSON form of the sync records by comparing whole strings, so key order, omission and
 * escaping are part of what is checked. One network is decoded and encoded again, which ties the
 * reading and writing sides together. The digest of a desired network is checked for its shape,
 * its repeatability and its reaction to a changed generation or peer endpoint.
 */
#include "networkagent/records.h"

#include <gtest/gtest.h>

#include "networkagent/agent.h"
#include "networkagent/testing/desired.h"

namespace networkagent {
namespace {

TEST(SyncResponse, NetworksNullOrAbsentAreEmpty) {
  // The middle body holds only a key the decoder has no use for, so it must decode like "{}" and
  // not fail.
  for (const char* body : {R"({"networks":null})", R"({"server_time":"2026-01-01T00:00:00Z"})", "{}"}) {
    auto networks = decodeSyncResponse(body);
    ASSERT_TRUE(networks) << body;
    EXPECT_TRUE(networks->empty()) << body;
  }
  // A number sent as a string fails the whole decode; the network is neither skipped nor read with
  // generation 0.
  EXPECT_FALSE(decodeSyncResponse(R"({"networks":[{"generation":"7"}]})"));
  EXPECT_FALSE(decodeSyncResponse("not json"));
}

TEST(SyncResponse, ReadsEveryFieldAndIgnoresUnknownKeys) {
  auto networks = decodeSyncResponse(
      R"({"networks":[{"network_domain_id":"nd-1","generation":9,"interface_name":"ondrelwg1","address":"10.8.0.1/16",)"
      R"("addresses":null,"cidr":"10.8.0.0/16","mtu":1400,"listen_port":51820,"role":"relay","desired_state":"present",)"
      R"("primary_relay_attachment_id":"r1","relay_order":["r1","r2"],"future":true,"peers":[{"attachment_id":"a1",)"
      R"("public_key":"k","allowed_ips":["10.8.0.2/32"],"endpoint":"e:1","endpoint_candidates":["c:2"],"path":"direct",)"
      R"("persistent_keepalive_seconds":5,"relay_host_routes":["10.8.0.9/32"]}]}]})");
  ASSERT_TRUE(networks) << networks.error().message();
  ASSERT_EQ(networks->size(), 1u);
  const auto& d = networks->front();
  EXPECT_EQ(d.generation, 9);
  // "addresses" came as null and "cidrs" was not sent at all. Both leave an empty vector, so each
  // helper falls back to the single value and wraps it in a list of one.
  EXPECT_EQ(desiredAddresses(d), std::vector<std::string>{"10.8.0.1/16"});
  EXPECT_EQ(desiredCIDRs(d), std::vector<std::string>{"10.8.0.0/16"});
  EXPECT_EQ(d.relay_order.size(), 2u);
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].persistent_keepalive_seconds, 5);
  EXPECT_EQ(d.peers[0].relay_host_routes, std::vector<std::string>{"10.8.0.9/32"});
  // The round trip is not byte for byte: the missing "cidrs" is written as null, and the unknown
  // "future" key is gone.
  EXPECT_EQ(encodeNetworkDesired(d),
            R"({"network_domain_id":"nd-1","generation":9,"interface_name":"ondrelwg1","address":"10.8.0.1/16",)"
            R"("addresses":null,"cidr":"10.8.0.0/16","cidrs":null,"mtu":1400,"listen_port":51820,"role":"relay",)"
            R"("desired_state":"present","primary_relay_attachment_id":"r1","relay_order":["r1","r2"],)"
            R"("peers":[{"attachment_id":"a1","public_key":"k","allowed_ips":["10.8.0.2/32"],"endpoint":"e:1",)"
            R"("endpoint_candidates":["c:2"],"path":"direct","persistent_keepalive_seconds":5,)"
            R"("relay_host_routes":["10.8.0.9/32"]}]})");
}

TEST(DesiredDigest, CoversTheGenerationAndEveryField) {
  auto desired = testing::validNetwork();
  auto digest = desiredDigest(desired);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Equal input must give an equal digest, so nothing that varies between calls, such as the time,
  // may enter it.
  EXPECT_EQ(*desiredDigest(desired), *digest);
  // This proves something only while validNetwork() yields a generation other than 2; the endpoint
  // set below must likewise differ from the fixture's.
  auto newer = desired;
  newer.generation = 2;
  EXPECT_NE(*desiredDigest(newer), *digest);
  auto moved = desired;
  moved.peers[0].endpoint = "203.0.113.8:51820";
  EXPECT_NE(*desiredDigest(moved), *digest);
}

TEST(SyncRequest, LeavesOutWhatIsEmpty) {
  ServerNetworkSyncRequest request;
  request.server_id = "srv-1";
  EXPECT_EQ(encodeSyncRequest(request), R"({"server_id":"srv-1"})");
  // These initializers go by position in NetworkObservation: after last_error come peer endpoints,
  // local endpoints, peer paths and relay failovers. A field added in the middle shifts them.
  NetworkObservation deleted{"nd-1", 4, "deleted", "", {}, {}, {}, {}};
  NetworkObservation failed{"nd-2", 0, "failed", "ip <x> failed", {{"k", "198.51.100.4:1"}}, {}, {}, {}};
  request.observations = {deleted, failed};
  request.public_keys = {{"nd-2", "k2"}};
  EXPECT_EQ(encodeSyncRequest(request),
            R"({"server_id":"srv-1","public_keys":{"nd-2":"k2"},"observations":[)"
            R"({"network_domain_id":"nd-1","applied_generation":4,"status":"deleted"},)"
            R"({"network_domain_id":"nd-2","applied_generation":0,"status":"failed","last_error":"ip \u003cx\u003e failed",)"
            R"("peer_endpoints":[{"public_key":"k","endpoint":"198.51.100.4:1"}]}]})");
}

}  // namespace
}  // namespace networkagent
