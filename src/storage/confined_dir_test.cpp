// Confined directories take single name components only: a NUL would cut
// a name short where the kernel reads it ("victim\0x" is "victim"), and
// empty, "." and ".." name the directory or its parent, never an entry.
#include "storage/confined_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/testsupport.h"

namespace storage {
namespace {

using ::testing::EndsWith;
namespace fs = std::filesystem;

// Reduces a Result to success or its error and drops the value, so that calls with different
// result types fit one table column.
template <typename T>
base::Status statusOf(const base::Result<T>& result) {
  return result ? base::Status() : base::fail(result.error());
}

class ConfinedDirTest : public ::testing::Test {
 protected:
  // "outside" lies next to the base, not in it. The tests compare this layout with what is left
  // after every refused call.
  void SetUp() override {
    fs::create_directories(tmp_.file("base/sub"));
    testsupport::writeFile(tmp_.file("base/victim"), "victim", 0644);
    testsupport::writeFile(tmp_.file("outside"), "outside", 0644);
  }

  // Opens the directory anew on each call. No create mode is given, so the base must exist, as
  // SetUp ensures.
  confinedDir base() const { return confinedDir::open(tmp_.file("base"), "", std::nullopt).value(); }

  testsupport::TempDir tmp_;
};

TEST_F(ConfinedDirTest, RefusesNamesThatAreNoSingleComponent) {
  // The lengths are passed because a plain literal would end at the NUL: "victim\0x" is 6 + 1 + 1
  // = 8 bytes, and without the 8 it would become the valid name "victim".
  const std::vector<std::string> badNames = {std::string("victim\0x", 8), std::string("sub\0", 4), "", ".", ".."};
  struct operation {
    std::string name;
    std::function<base::Status(const confinedDir&, const std::string&)> run;
  };
  // openChild takes a path in which "" and "." alone are valid, so each name gets "/x" behind it
  // and becomes a component: "" turns into "/x", whose first component is empty.
  const std::vector<operation> operations = {
      {"openChild", [](const confinedDir& d, const std::string& n) { return statusOf(d.openChild(n + "/x", 0750)); }},
      {"openFile", [](const confinedDir& d, const std::string& n) { return statusOf(d.openFile(n)); }},
      {"readFile", [](const confinedDir& d, const std::string& n) { return statusOf(d.readFile(n, 64)); }},
      {"createTemp", [](const confinedDir& d, const std::string& n) { return statusOf(d.createTemp(n, 0600)); }},
      {"removeFile", [](const confinedDir& d, const std::string& n) { return d.removeFile(n); }},
      {"removeTree", [](const confinedDir& d, const std::string& n) { return d.removeTree(n); }},
      {"rename from", [](const confinedDir& d, const std::string& n) { return d.rename(n, d, "renamed"); }},
      {"rename to", [](const confinedDir& d, const std::string& n) { return d.rename("victim", d, n); }},
      {"temp renameTo",
       [](const confinedDir& d, const std::string& n) {
         // Once renameTo is refused, the temporary file goes away as `temp` leaves scope, so the
         // listing below stays at two entries.
         auto temp = d.createTemp(".t-", 0600);
         if (!temp) return statusOf(temp);
         return temp->renameTo(n);
       }},
  };
  for (const auto& op : operations) {
    for (const auto& name : badNames) {
      SCOPED_TRACE(op.name + " " + base::quote(name));
      auto done = op.run(base(), name);
      ASSERT_FALSE(done);
      // The message is compared because a missing file would fail too; only this text shows that
      // the name itself was refused.
      EXPECT_THAT(done.error().message(), EndsWith(": invalid name component " + base::quote(name)));
      EXPECT_EQ(testsupport::readFile(tmp_.file("base/victim")), "victim");
      EXPECT_EQ(testsupport::listDir(tmp_.file("base")), (std::vector<std::string>{"sub", "victim"}));
      EXPECT_EQ(testsupport::readFile(tmp_.file("outside")), "outside");
    }
  }
}

TEST_F(ConfinedDirTest, PathsBelowTakeTheSameRule) {
  // "" and "." name the directory itself; any other empty, ".", ".." or
  // NUL-holding component is refused, wherever it sits.
  EXPECT_EQ(base().openChild("", std::nullopt).value().path(), tmp_.file("base"));
  EXPECT_EQ(base().openChild(".", std::nullopt).value().path(), tmp_.file("base"));
  // Again with explicit lengths, 9 and 3 bytes, to keep the NULs. "sub/" ends in an empty
  // component and "/sub" starts with one.
  for (const std::string& relative : std::vector<std::string>{std::string("sub/..\0/x", 9), std::string("..\0", 3), "sub//x", "sub/./x", "sub/", "/sub",
                               "sub/.."}) {
    SCOPED_TRACE(base::quote(relative));
    // The create mode lets a wrongly accepted path leave an "x" behind, which the two listings
    // after the loop would show.
    EXPECT_FALSE(base().openChild(relative, 0750));
  }
  EXPECT_EQ(testsupport::listDir(tmp_.file("base")), (std::vector<std::string>{"sub", "victim"}));
  EXPECT_TRUE(testsupport::listDir(tmp_.file("base/sub")).empty());

  // The base may be a whole path and has its own message. Cut at the NUL it would name the
  // existing base, and the open would succeed.
  auto opened = confinedDir::open(tmp_.file("base") + std::string("\0/sub", 5), "", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message(), EndsWith(": path holds a NUL byte"));
}

}  // namespace
}  // namespace storage
