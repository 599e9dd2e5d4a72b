#include "operations/container_name.h"

#include <gtest/gtest.h>

#include <string>

namespace operations {
namespace {

TEST(ContainerName, FollowsTheRuntimeNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"web", true},
      {"a", true},
      {"9lives", true},
      {"app_1.blue-green", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"_hidden", false},
      {".dot", false},
      {"-flag", false},
      {"web;reboot", false},
      {"web app", false},
      {"web/app", false},
      {"caf\xc3\xa9", false},
      {std::string("we\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validContainerName(c.name), c.valid) << c.name;
}

TEST(ContainerName, LogTailOutsideOneToTenThousandBecomes200) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 200}, {-5, 200}, {1, 1}, {50, 50}, {10000, 10000}, {10001, 200}, {INT64_MAX, 200}, {INT64_MIN, 200},
  };
  for (auto [requested, used] : cases) EXPECT_EQ(clampLogTail(requested), used) << requested;
}

}  // namespace
}  // namespace operations
