/*
 * Feeds literal JSON lists to the two decoders and checks the structs or the error text that comes
 * back. The accepted inputs cover absent keys, unread keys and the choice between the two address
 * forms. The refused ones check that the message names the part that was wrong, at the top level
 * as well as inside nested objects.
 */
#include "dev-manager/desired_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devmanager {
namespace {

using ::testing::HasSubstr;

TEST(DesiredRecords, Allocations) {
  // "arguments" is not a field of the struct and must be passed over without an error. The second
  // record has neither kind nor spec, so its fields keep their defaults.
  auto list = decodeDesiredAllocations(
      R"([{"id":"a1","kind":"ondrel","desired_state":"running","placement_epoch":2,)"
      R"("spec":{"image":"busybox:1","runtime_name":"web-1","arguments":["sleep","1"]}},)"
      R"({"id":"a2","desired_state":"deleted"}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].placementEpoch, 2);
  EXPECT_EQ((*list)[0].image, "busybox:1");
  EXPECT_EQ((*list)[0].runtimeName, "web-1");
  EXPECT_EQ((*list)[1].desiredState, "deleted");
  EXPECT_TRUE((*list)[1].image.empty());
}

TEST(DesiredRecords, NetworksTakeTheSingleAddressWhenTheListIsEmpty) {
  auto list = decodeDesiredNetworks(
      R"([{"network_domain_id":"nd-1","generation":3,"interface_name":"ond0","address":"10.42.0.5/24",)"
      R"("role":"peer","desired_state":"present","relay_order":["r1","r2"],)"
      R"("peers":[{"attachment_id":"att-b","public_key":"pk-b","allowed_ips":["10.42.0.6/32"],"path":"direct"}]},)"
      R"({"network_domain_id":"nd-2","addresses":["10.43.0.5/24"],"address":"10.99.0.1/24"}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_THAT((*list)[0].addresses, testing::ElementsAre("10.42.0.5/24"));
  EXPECT_THAT((*list)[0].relayOrder, testing::ElementsAre("r1", "r2"));
  ASSERT_EQ((*list)[0].peers.size(), 1u);
  EXPECT_EQ((*list)[0].peers[0].path, "direct");
  // Both forms are given for nd-2, and the single address must not be added to the list.
  EXPECT_THAT((*list)[1].addresses, testing::ElementsAre("10.43.0.5/24"));
}

TEST(DesiredRecords, RefusesWhatIsNotAListOfRecords) {
  struct testCase {
    std::string json;
    std::string message;
  };
  // The failures go one level deeper each time: the list itself, an element, a field of the
  // element, then a field within its spec.
  for (const auto& c : std::vector<testCase>{{"{}", "not a JSON list"},
                                             {"[1]", "desired allocation"},
                                             {R"([{"placement_epoch":"one"}])", "placement_epoch"},
                                             {R"([{"spec":{"image":5}}])", "image"}}) {
    auto list = decodeDesiredAllocations(c.json);
    ASSERT_FALSE(list) << c.json;
    EXPECT_THAT(list.error().message(), HasSubstr(c.message)) << c.json;
  }
  EXPECT_TRUE(decodeDesiredNetworks("null")->empty());
  // The error starts in the peer reader and must still name the field after passing through the
  // network reader and the outer wrapper.
  auto peers = decodeDesiredNetworks(R"([{"network_domain_id":"nd-1","peers":[{"public_key":1}]}])");
  ASSERT_FALSE(peers);
  EXPECT_THAT(peers.error().message(), HasSubstr("public_key"));
}

}  // namespace
}  // namespace devmanager
