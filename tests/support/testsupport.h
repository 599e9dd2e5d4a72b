// Helpers shared by the test programs: temporary directories, files, and
// paths of the programs the build produced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR, removed with everything in it on scope exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
void writeFile(const std::string& path, std::string_view content, int mode = 0644);
// Writes an executable shell script (for fake host programs).
void writeScript(const std::string& path, std::string_view body);

// Path of a program built by this project ("ondrel-server-agent").
std::string builtProgram(std::string_view name);
std::string buildDir();

}  // namespace testsupport
