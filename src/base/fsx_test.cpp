/*
 * Exercises the file helpers on a real file system and the path helpers on tables of inputs and
 * expected results. The file tests work in temporary directories and check content, modes, error
 * text and which names remain afterwards. Two of them fork, one to make a write fail under a file
 * size limit and one to kill a writer midway, and the parent judges the outcome from the exit
 * status and the files left. The two option sets at the top take the writer through both its mode
 * and its sync branches.
 */
#include "base/fsx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace base::fsx {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test is
// marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in the directory that start with the prefix: leftover temporaries.
std::vector<std::string> entriesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Takes the defaults: directories 0700, file 0600, mode set before the write, both flushes on.
const AtomicWriteOptions kStateFile{.tempPrefix = ".server-agent-state-"};
// Takes the other branches: no flush, and the final mode set again once the content is written.
const AtomicWriteOptions kMountLedger{
    .tempPrefix = ".storage-mounts-", .dirMode = 0750, .sync = false, .modeAfterWrite = true};

TEST(AtomicWrite, CreatesParentsAndFileWithTheirModes) {
  struct Case {
    const char* name;
    AtomicWriteOptions opts;
    mode_t dirMode;
  };
  for (const Case& c : {Case{"synced", kStateFile, 0700}, Case{"mode after write", kMountLedger, 0750}}) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the second one also has to create var and var/lib itself.
    TempDir tmp;
    std::string path = tmp.file("var/lib/state.json");
    ASSERT_TRUE(writeFileAtomic(path, "{\n  \"a\": 1\n}", c.opts));
    EXPECT_EQ(testsupport::readFile(path), "{\n  \"a\": 1\n}");
    EXPECT_EQ(modeOf(path), 0600u);
    // mkdir applies the umask, so 0750 holds only under one that spares those bits: 022 does, 077
    // would give 0700. The file's mode is set with fchmod and doesn't depend on it.
    EXPECT_EQ(modeOf(tmp.file("var/lib")), c.dirMode);
    EXPECT_EQ(modeOf(tmp.file("var")), c.dirMode);
    EXPECT_TRUE(entriesWithPrefix(tmp.file("var/lib"), c.opts.tempPrefix).empty());
  }
}

TEST(AtomicWrite, ReplacesFileAndLeavesExistingDirectoryModeAlone) {
  TempDir tmp;
  // Differs from the 0700 in the options, so a change to an existing directory would show.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string path = tmp.file("state.json");
  // Longer than the new content, so an overwrite in place without truncation would leave a tail.
  // The 0644 shows that the old file's mode is not carried over.
  testsupport::writeFile(path, "old content that is longer", 0644);
  ASSERT_TRUE(writeFileAtomic(path, "new", kStateFile));
  EXPECT_EQ(testsupport::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
}

TEST(AtomicWrite, FailedRenameKeepsDestinationAndRemovesTemporary) {
  TempDir tmp;
  std::string path = tmp.file("state.json");
  // A file cannot be renamed over a directory, so the failure comes at the last step, with the
  // temporary already written and closed.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  testsupport::writeFile(path + "/keep", "kept");

  auto status = writeFileAtomic(path, "new", kStateFile);
  ASSERT_FALSE(status);
  const std::string& message = status.error().message();
  // The temporary's random number sits in the middle of the message, so only its two ends are
  // compared.
  EXPECT_TRUE(message.starts_with("rename " + tmp.file(".server-agent-state-"))) << message;
  EXPECT_TRUE(message.ends_with(" " + path + ": is a directory")) << message;
  EXPECT_EQ(testsupport::readFile(path + "/keep"), "kept");
  EXPECT_TRUE(entriesWithPrefix(tmp.path(), ".server-agent-state-").empty());
}

TEST(AtomicWrite, FailedWriteKeepsPreviousFileAndRemovesTemporary) {
  TempDir tmp;
  std::string path = tmp.file("ledger.json");
  testsupport::writeFile(path, "previous");
  // A file size limit makes the write itself fail; the child carries it so
  // the test process keeps its own limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first write can store at most 1024 of the 65536 bytes; writeAll then offers the rest and
    // gets the error. With the signal at its default action, the child would be killed before it
    // could report that.
    struct rlimit limit {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto status = writeFileAtomic(path, std::string(64 * 1024, 'x'), kStateFile);
    // A failed expectation in the child would not reach the parent, so the verdict travels as the
    // exit status. _exit also skips the destructors of objects the child copied from the parent.
    bool asExpected = !status && status.error().message().starts_with("write " + tmp.file(".server-agent-state-")) &&
                      status.error().message().ends_with(": file too large");
    ::_exit(asExpected ? 0 : 1);
  }
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
  // The exit status below has meaning only if the child ended normally.
  ASSERT_TRUE(WIFEXITED(waitStatus));
  EXPECT_EQ(WEXITSTATUS(waitStatus), 0) << "the write did not fail with a file-size error";
  EXPECT_EQ(testsupport::readFile(path), "previous");
  // The temporary was removed when writeFileAtomic returned in the child, before _exit.
  EXPECT_TRUE(entriesWithPrefix(tmp.path(), ".server-agent-state-").empty());
}

// mkdirAll climbs from file/sub to file, finds a regular file there and names that path, not the
// one asked for.
TEST(AtomicWrite, DirectoryBlockedByFileNamesThePath) {
  TempDir tmp;
  testsupport::writeFile(tmp.file("file"), "");
  auto status = writeFileAtomic(tmp.file("file/sub/state.json"), "{}", kStateFile);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "mkdir " + tmp.file("file") + ": not a directory");
}

TEST(AtomicWrite, KilledWriterNeverLeavesPartialDestination) {
  TempDir tmp;
  std::string path = tmp.file("state.json");
  // Big enough that a kill is likely to land during a write. Each version repeats a single letter,
  // so a cut or mixed file equals neither.
  const size_t size = 4 * 1024 * 1024;
  const std::string first(size, 'a');
  const std::string second(size, 'b');
  ASSERT_TRUE(writeFileAtomic(path, first, kStateFile));
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // Starts with the version that is not yet in place, then alternates, so each pass changes
        // the content.
        if (!writeFileAtomic(path, i % 2 == 0 ? second : first, kStateFile)) ::_exit(1);
      }
    }
    // Waits 100, 137 and 174 ms, so the kills fall at different points of the write cycle.
    std::this_thread::sleep_for(100ms + round * 37ms);
    ::kill(pid, SIGKILL);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
    // A writer whose own write failed exits with 1 and is not signalled, which would make the
    // check below meaningless.
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "the writer failed on its own";
    std::string content = testsupport::readFile(path);
    // Reports the size alone to keep 4 MiB of letters out of the log. Temporaries may remain here,
    // because a killed process runs no destructors.
    EXPECT_TRUE(content == first || content == second) << "partial destination of " << content.size() << " bytes";
  }
}

TEST(AtomicWrite, RemovesTemporariesOfKilledWritersOnlyWhenAsked) {
  TempDir tmp;
  std::string path = tmp.file("state.json");
  // The second number is beyond 32 bits, yet it still counts as a leftover, since only digits are
  // required.
  const std::vector<std::string> leftovers = {".server-agent-state-123", ".server-agent-state-9876543210"};
  // Each misses the pattern in one way: no number, a letter after the digits, another prefix, no
  // leading dot.
  const std::vector<std::string> unrelated = {".server-agent-state-", ".server-agent-state-12x", ".network-ledger-1",
                                              "server-agent-state-5"};
  for (const auto& name : leftovers) testsupport::writeFile(tmp.file(name), "{\"partial");
  for (const auto& name : unrelated) testsupport::writeFile(tmp.file(name), "kept");

  ASSERT_TRUE(writeFileAtomic(path, "{}", kStateFile));
  // Two leftovers plus the two unrelated names that share the prefix; the write's own temporary
  // has been renamed away.
  EXPECT_EQ(entriesWithPrefix(tmp.path(), ".server-agent-state-").size(), 4u) << "not asked: nothing removed";

  AtomicWriteOptions sweeping = kStateFile;
  sweeping.removeLeftoverTemps = true;
  ASSERT_TRUE(writeFileAtomic(path, "{\"a\":1}", sweeping));
  std::vector<std::string> expected = unrelated;
  expected.push_back("state.json");
  // Vectors are compared in order, so the expected names are sorted first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testsupport::listDir(tmp.path()), expected);
  EXPECT_EQ(testsupport::readFile(path), "{\"a\":1}");
}

TEST(ReadFile, ReturnsContentOrNotFound) {
  TempDir tmp;
  // More than three 64 KiB chunks, so the content has to be pieced together from several reads.
  testsupport::writeFile(tmp.file("a"), std::string(200000, 'z'));
  auto content = readFile(tmp.file("a"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, std::string(200000, 'z'));

  auto missing = readFile(tmp.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + tmp.file("missing") + ": no such file or directory");

  // Opening a directory for reading succeeds, hence "read" and not "open" in the message.
  auto directory = readFile(tmp.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(ReadFile, LimitedReadFlagsOnlyFilesOverTheCap) {
  struct Case {
    size_t size;
    size_t cap;
    bool exceeded;
  };
  TempDir tmp;
  // Sizes just below, at and above the cap pin down the extra byte. For cap 70000 the limit is
  // 70001, which spans two chunks, 65536 and 4465; for cap 0 one byte is still read to see that
  // the file isn't empty.
  for (const Case& c : {Case{0, 10, false}, Case{9, 10, false}, Case{10, 10, false}, Case{11, 10, true},
                        Case{300000, 70000, true}, Case{1, 0, true}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " cap " << c.cap);
    std::string data(c.size, 'q');
    testsupport::writeFile(tmp.file("f"), data);
    auto read = readFileLimited(tmp.file("f"), c.cap);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exceeded, c.exceeded);
    EXPECT_EQ(read->content, data.substr(0, c.cap));
  }
  EXPECT_TRUE(isNotFound(readFileLimited(tmp.file("missing"), 10).error()));
}

TEST(TempFile, RemovedUnlessRenamedOrReleased) {
  TempDir tmp;
  std::string discarded;
  {
    // A read-only mode shows that the requested bits are applied exactly while the open descriptor
    // can still write.
    auto file = createTempFile(tmp.path(), ".ondrel-storage-object-", 0440);
    ASSERT_TRUE(file);
    discarded = file->path();
    std::string suffix = baseName(discarded).substr(std::string_view(".ondrel-storage-object-").size());
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << discarded;
    EXPECT_EQ(modeOf(discarded), 0440u);
    ASSERT_TRUE(file->writeAll("data"));  // the descriptor stays writable whatever the mode
    // Ownership passes to moved, so at the end of the block one destructor removes the file and
    // the other finds nothing to do.
    TempFile moved = std::move(*file);
    EXPECT_TRUE(file->path().empty());
  }
  EXPECT_NE(::access(discarded.c_str(), F_OK), 0);

  auto renamed = createTempFile(tmp.path(), ".tmp-", 0600);
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(renamed->writeAll("object"));
  ASSERT_TRUE(renamed->renameTo(tmp.file("object")));
  // renameTo closes the descriptor before it renames.
  EXPECT_EQ(renamed->fd(), -1);
  EXPECT_EQ(testsupport::readFile(tmp.file("object")), "object");

  std::string kept;
  {
    auto released = createTempFile(tmp.path(), ".tmp-", 0600);
    ASSERT_TRUE(released);
    kept = released->path();
    ::close(released->fd());
    // release() doesn't close, so the test closes the descriptor first; afterwards fd() would give
    // -1.
    released->release();
  }
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);

  // A missing directory is reported at once; only name clashes are retried.
  auto noDir = createTempFile(tmp.file("missing"), ".tmp-", 0600);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(isNotFound(noDir.error()));
}

TEST(Mkdir, CreatesNestedDirectoriesAndAcceptsExistingOnes) {
  TempDir tmp;
  ASSERT_TRUE(mkdirAll(tmp.file("a/b/c"), 0750));
  EXPECT_EQ(modeOf(tmp.file("a/b/c")), 0750u);
  EXPECT_EQ(modeOf(tmp.file("a")), 0750u);
  // The directory exists, so the call returns at the first stat, and neither the trailing slash
  // nor the different mode changes it.
  EXPECT_TRUE(mkdirAll(tmp.file("a/b/c/"), 0700));
  EXPECT_EQ(modeOf(tmp.file("a/b/c")), 0750u);
}

TEST(PathsWithNul, AreRefusedBeforeTheCutPathIsTouched) {
  using namespace std::string_literals;
  TempDir tmp;
  testsupport::writeFile(tmp.file("f"), "kept", 0600);
  ASSERT_TRUE(mkdirAll(tmp.file("d"), 0700));
  // Success gives an empty string, so a call that wrongly succeeds shows up as a mismatch with the
  // expected message.
  auto firstError = [](const Status& status) { return status ? std::string() : status.error().message(); };
  // Drops the value and keeps the error, so calls with different result types fit one function
  // type.
  auto statusOf = [](const auto& result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  struct Case {
    std::string call;
    std::function<Status()> run;
    std::string error;
  };
  // The s suffix keeps the bytes after the NUL, where a plain literal would end at it. Cut there,
  // the paths would name f, new or d, which the checks at the end look at. In the createTempFile
  // case the message includes "/.t-" because the check runs on the assembled path.
  const Case cases[] = {
      {"readFile", [&] { return statusOf(readFile(tmp.file("f") + "\0/x"s)); },
       "open " + quote(tmp.file("f") + "\0/x"s) + ": path contains NUL"},
      {"mkdirAll", [&] { return mkdirAll(tmp.file("new") + "\0/x"s, 0700); },
       "mkdir " + quote(tmp.file("new") + "\0/x"s) + ": path contains NUL"},
      {"writeFileAtomic", [&] { return writeFileAtomic(tmp.file("f") + "\0x"s, "replaced", kStateFile); },
       "write " + quote(tmp.file("f") + "\0x"s) + ": path contains NUL"},
      {"createTempFile", [&] { return statusOf(createTempFile(tmp.file("d") + "\0"s, ".t-", 0600)); },
       "createtemp " + quote(tmp.file("d") + "\0/.t-"s) + ": path contains NUL"},
      {"renameTo",
       [&]() -> Status {
         auto file = createTempFile(tmp.file("d"), ".t-", 0600);
         if (!file) return fail(file.error());
         // The temporary exists when the rename is refused, and the destructor removes it, so d is
         // empty again at the end.
         return file->renameTo(tmp.file("f") + "\0x"s);
       },
       "rename to " + quote(tmp.file("f") + "\0x"s) + ": path contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Status status = c.run();
    // Compared before the assertion that ends the test, so a failure shows the message too.
    EXPECT_EQ(firstError(status), c.error);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrorKind::InvalidArgument));
  }
  EXPECT_EQ(testsupport::readFile(tmp.file("f")), "kept");
  // Had mkdirAll acted on the cut path, this directory would exist.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("new")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("d")));
}

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(PathHelpers, CleanMatchesGo) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".hidden/..x", ".hidden/..x"},
  };
  // The long case with three ".." in a row twice moves the floor twice: "abc/def" is popped to
  // nothing, ".." is kept, "ghi/jkl" is popped, a second ".." is kept, and "../../mno" results.
  // "..." and "..x" are ordinary names.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "clean " << c.in;
}

TEST(PathHelpers, DirAndBaseMatchGo) {
  // A trailing slash means an empty last element, so "/a/b/" gives "/a/b" and "x/" gives "x".
  const PathCase dirs[] = {{"", "."},   {".", "."},      {"/.", "/"},      {"/", "/"},         {"////", "/"},
                           {"/foo", "/"}, {"x/", "x"},   {"abc", "."},     {"abc/def", "abc"}, {"a/b/.x", "a/b"},
                           {"a//b", "a"}, {"/a/b/", "/a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(dirName(c.in), c.want) << "dir " << c.in;
  // The base is not cleaned first, so "/." gives "." although its directory is "/".
  const PathCase bases[] = {{"", "."},     {".", "."},     {"/.", "."},          {"/", "/"},       {"////", "/"},
                            {"x/", "x"},   {"abc", "abc"}, {"abc/def", "def"},   {"a/b/.x", ".x"}, {"a/b/c.", "c."},
                            {"/a/b//", "b"}};
  for (const auto& c : bases) EXPECT_EQ(baseName(c.in), c.want) << "base " << c.in;
}

TEST(PathHelpers, JoinSkipsEmptyPartsAndCleans) {
  EXPECT_EQ(joinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(joinPath({"a", "", "c"}), "a/c");
  // Stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "b"}), "b");
  // The raw join is "//a"; cleaning folds the double slash.
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
  EXPECT_EQ(joinPath({"/", ""}), "/");
  EXPECT_EQ(joinPath({"a/", "b/"}), "a/b");
  // ".." in a later part takes back the last element of an earlier one: "/var/lib/../run/x" loses
  // "lib".
  EXPECT_EQ(joinPath({"/var/lib", "../run", "x"}), "/var/run/x");
}

}  // namespace
}  // namespace base::fsx
