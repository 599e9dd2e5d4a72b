/*
 * Gives test programs scratch directories, small file operations and the location of built
 * programs. A directory that cannot be created or a file that cannot be opened surfaces as an
 * exception, so the test stops at that step. The lookup of a built program goes through buildDir,
 * which first records the running test and then refuses while a build is under way.
 */
#include "support/testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ondrel-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real directory name only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::string& path, std::string_view content, int mode) {
  {
    // The inner scope closes the file before chmod, which then sets the exact mode regardless of
    // the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void writeScript(const std::string& path, std::string_view body) {
  std::string text = "#!/bin/sh\n";
  text.append(body);
  writeFile(path, text, 0755);
}

namespace {

// scripts/run-tests reruns a test program that starts the build's own
// programs whenever those change: the first lookup leaves a mark saying so.
void markAsUserOfBuiltPrograms() {
  static std::once_flag marked;
  std::call_once(marked, [] {
    std::error_code error;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || self.empty()) return;
    // Slashes become % so that the whole path fits in one file name: /b/t/x gives %b%t%x.
    std::replace(self.begin(), self.end(), '/', '%');
    std::string dir = std::string(ONDREL_BUILD_DIR) + "/test-cache/uses-built-programs";
    std::filesystem::create_directories(dir, error);
    std::ofstream(dir + "/" + self).flush();
  });
}

}  // namespace

std::string buildDir() {
  markAsUserOfBuiltPrograms();
  if (std::getenv("ONDREL_BUILD_IN_PROGRESS") != nullptr) {
    throw std::logic_error(
        "this test program starts the build's own programs, which are still being built: it cannot run "
        "beside the build (scripts/run-tests --only)");
  }
  return ONDREL_BUILD_DIR;
}

std::string builtProgram(std::string_view name) { return buildDir() + "/" + std::string(name); }

}  // namespace testsupport
