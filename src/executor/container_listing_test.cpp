/*
 * Feeds hand-written listing text to decodeContainerListing and checks what comes back. One table
 * compares the decoded containers field by field, a second compares the total, running and managed
 * counts, and a last test covers lookup by name. No Docker is needed, as the decoder works on
 * plain text.
 */
#include "executor/container_listing.h"

#include <gtest/gtest.h>

namespace executor {

std::ostream& operator<<(std::ostream& out, const listedContainer& c) {
  return out << "{" << c.name << " " << c.id << " " << c.state << " " << c.owner.value_or("<none>") << " "
             << (c.epoch ? std::to_string(*c.epoch) : "<none>") << "}";
}

namespace {

struct ListingCase {
  const char* name;
  std::string output;
  std::vector<listedContainer> want;
};

TEST(ContainerListingTest, ReadsEachFieldExactlyAndRefusesLinesThatDoNotDecode) {
  // The refused lines each break the shape in one way: plain text, four fields, six fields, a
  // number where the epoch string belongs, an object, and an array cut off by truncation. The good
  // line among them must still come through.
  const std::vector<ListingCase> cases = {
      {"one container per line",
       "[\"ondrel-deploy-a\",\"c0ffee\",\"running\",\"a\",\"1\"]\n[\"ondrel-deploy-b\",\"beef\",\"exited\",\"b\",\"+7\"]\n",
       {{"ondrel-deploy-a", "c0ffee", "running", "a", 1}, {"ondrel-deploy-b", "beef", "exited", "b", 7}}},
      {"a label value holding the separators and a newline stays one value",
       R"(["ondrel-deploy-x","c0ffee","running","x\"],[\"ondrel-deploy-a\",\"1\n\t","1"])" "\n",
       {{"ondrel-deploy-x", "c0ffee", "running", "x\"],[\"ondrel-deploy-a\",\"1\n\t", 1}}},
      {"a blank or absent owner is no owner; an unreadable epoch is none",
       R"(["n1","i1","running","  ",""])" "\n" R"(["n2","i2","running","","1"])" "\n"
       R"(["n3","i3","running","c"," 5"])" "\n" R"(["n4","i4","running","d","-2"])" "\n",
       {{"n1", "i1", "running", std::nullopt, std::nullopt},
        {"n2", "i2", "running", std::nullopt, 1},
        {"n3", "i3", "running", "c", std::nullopt},
        {"n4", "i4", "running", "d", -2}}},
      {"lines that are not the five strings are left out",
       "ondrel-deploy-a\ta\n"
       R"(["n1","i1","running","a"])" "\n"
       R"(["n1","i1","running","a","1","x"])" "\n"
       R"(["n1","i1","running","a",1])" "\n"
       R"({"Names":"n1"})" "\n"
       R"(["n2","i2","running","b","1"])" "\n"
       R"(["n3","i3","runn)" "\n[truncated]",
       {{"n2", "i2", "running", "b", 1}}},
      {"the container's own name among the names others link it by",
       R"(["web,app/db,other/db2","i1","running","a","1"])" "\n" R"(["two,names","i2","running","b","1"])" "\n",
       {{"web", "i1", "running", "a", 1}, {"two,names", "i2", "running", "b", 1}}},
      {"nothing listed", "", {}},
  };
  for (const ListingCase& c : cases) {
    // Vector equality also checks order and length, so an extra or swapped container fails the
    // case.
    EXPECT_EQ(decodeContainerListing(c.output).containers, c.want) << c.name;
  }
}

TEST(ContainerListingTest, CountsEveryContainerAndListsOnlyManagedOnes) {
  struct CountCase {
    const char* name;
    std::string output;
    int64_t total;
    int64_t running;
    size_t managed;
  };
  // The counts part ways on purpose. Of "running", "\"running\"" and "[1]" all three add to the
  // total, but just the quoted one is a JSON string, so one is running and none is managed. The
  // blank line after the state words adds nothing, which leaves that total at 3.
  const std::vector<CountCase> cases = {
      {"foreign states and managed arrays",
       "\"running\"\n\"exited\"\n" R"(["ondrel-deploy-a","i1","running","a","1"])" "\n"
       R"(["ondrel-deploy-b","i2","exited","b","1"])" "\n",
       4, 2, 2},
      {"state words in any case", "\"RUNNING\"\n\"Running\"\n\"created\"\n\n", 3, 2, 0},
      {"a line of neither shape is counted, never running", "running\n\"running\"\n[1]\n", 3, 1, 0},
      {"a foreign state is never a managed container", "\"[\\\"n\\\",\\\"i\\\"]\"\n", 1, 0, 0},
      {"nothing", "", 0, 0, 0},
  };
  for (const CountCase& c : cases) {
    containerListing listing = decodeContainerListing(c.output);
    EXPECT_EQ(listing.total, c.total) << c.name;
    EXPECT_EQ(listing.running, c.running) << c.name;
    EXPECT_EQ(listing.containers.size(), c.managed) << c.name;
  }
}

TEST(ContainerListingTest, FindsByExactName) {
  auto listing = decodeContainerListing(R"(["ondrel-deploy-a","i1","running","a","1"])" "\n");
  ASSERT_NE(listing.find("ondrel-deploy-a"), nullptr);
  EXPECT_EQ(listing.find("ondrel-deploy-a")->id, "i1");
  // Neither a prefix nor a trailing space may match, because callers take the result for the
  // container of exactly that name.
  EXPECT_EQ(listing.find("ondrel-deploy"), nullptr);
  EXPECT_EQ(listing.find("ondrel-deploy-a "), nullptr);
}

}  // namespace
}  // namespace executor
