/*
 * Pins the ledger's file format and its load and save behaviour against real files in a temporary
 * directory. One test saves two records, compares the text byte for byte, checks permissions and
 * leftovers, then loads the file again. The other covers absent, null, malformed and unreadable
 * input, and the text of an empty ledger. A change to field order, indentation or omitted fields
 * shows up here first.
 */
#include "executor/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testsupport.h"

namespace executor {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return info.st_mode & 07777;
}

TEST(AllocationLedgerTest, SavesIndentedAndReadsBack) {
  testsupport::TempDir dir;
  std::string path = dir.file("state/allocations.json");
  allocationLedger ledger;
  // Fields are given by position, in the order the struct declares them. "b" goes in before "a",
  // while the expected text has "a" first, so the test also covers ordering.
  ledger.records["b"] = {"b",
                         2,
                         "ondrel-deploy-b",
                         std::string(64, 'f'),
                         "failed",
                         "",
                         "docker run failed",
                         3,
                         base::Time{1767225600, 500000000, 0}};
  // With no failures, no error and a zero retry time, this record shows which fields are omitted
  // and which are written even when empty: spec_digest stays as "".
  ledger.records["a"] = {"a", 1, "ondrel-deploy-a", "", "running", "c0ffee", "", 0, {}};
  ASSERT_TRUE(saveAllocationLedger(path, ledger));

  // The 500000000 nanoseconds of "b" appear as ".5", without trailing zeros.
  EXPECT_EQ(testsupport::readFile(path), R"({
  "records": {
    "a": {
      "allocation_id": "a",
      "placement_epoch": 1,
      "runtime_name": "ondrel-deploy-a",
      "spec_digest": "",
      "observed_state": "running",
      "runtime_id": "c0ffee",
      "retry_not_before": "0001-01-01T00:00:00Z"
    },
    "b": {
      "allocation_id": "b",
      "placement_epoch": 2,
      "runtime_name": "ondrel-deploy-b",
      "spec_digest": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "observed_state": "failed",
      "last_error": "docker run failed",
      "failures": 3,
      "retry_not_before": "2026-01-01T00:00:00.5Z"
    }
  }
})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("state")), 0700u);
  // The ledger must be the sole entry: a temporary file left by the save would show up in this
  // listing.
  EXPECT_EQ(testsupport::listDir(dir.file("state")), std::vector<std::string>{"allocations.json"});

  auto loaded = loadAllocationLedger(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->records.size(), 2u);
  const auto& b = loaded->records.at("b");
  // These values come from the optional fields that only "b" has in the file.
  EXPECT_EQ(b.failures, 3);
  EXPECT_EQ(b.last_error, "docker run failed");
  EXPECT_TRUE(b.retry_not_before.equal(base::Time{1767225600, 500000000, 0}));
  EXPECT_TRUE(loaded->records.at("a").retry_not_before.isZero());
}

TEST(AllocationLedgerTest, MissingNullAndBrokenFiles) {
  testsupport::TempDir dir;
  auto missing = loadAllocationLedger(dir.file("absent.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->records.empty());

  testsupport::writeFile(dir.file("null.json"), R"({"records":null})");
  auto null = loadAllocationLedger(dir.file("null.json"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->records.empty());

  testsupport::writeFile(dir.file("broken.json"), "{not json");
  auto broken = loadAllocationLedger(dir.file("broken.json"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode allocation ledger: ")) << broken.error().message();

  // A directory in the file's place is a read error, returned as it is.
  auto unreadable = loadAllocationLedger(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().message().starts_with("decode allocation ledger")) << unreadable.error().message();

  ASSERT_TRUE(saveAllocationLedger(dir.file("empty.json"), {}));
  // An empty map still writes the "records" member, and the text has no final newline.
  EXPECT_EQ(testsupport::readFile(dir.file("empty.json")), "{\n  \"records\": {}\n}");
}

}  // namespace
}  // namespace executor
