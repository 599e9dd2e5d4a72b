/*
 * Checks that WireGuard keys are hidden, first on the redaction function alone and then through a
 * whole network inspection. The table feeds in complete, odd and truncated lines. The second test
 * runs a script in place of the wg program, so running the command, keeping its streams apart,
 * redaction and encoding are exercised together.
 */
#include "operations/wireguard_dump.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json_reader.h"
#include "operations/host_actions.h"
#include "support/testsupport.h"

namespace operations {
namespace {

using namespace std::chrono_literals;

TEST(RedactWireGuardDump, HidesPrivateAndPresharedKeysOnly) {
  struct dumpCase {
    std::string name;
    std::string dump;
    std::string want;
  };
  // The number of tab-separated fields and the closing line feed decide each outcome.
  // "wg0\tPRIV\tPUB=\t51820" has four fields, matches neither known shape and shrinks to "wg0".
  const dumpCase cases[] = {
      {"interface line", "wg0\tPRIV=\tPUB=\t51820\toff\n", "wg0\t(hidden)\tPUB=\t51820\toff\n"},
      {"peer line", "wg0\tPEER=\tPSK=\t192.0.2.7:51820\t10.0.0.2/32,fd00::2/128\t1700000000\t100\t200\t25\n",
       "wg0\tPEER=\t(hidden)\t192.0.2.7:51820\t10.0.0.2/32,fd00::2/128\t1700000000\t100\t200\t25\n"},
      {"keys not set stay visible", "wg0\t(none)\tPUB=\t0\toff\nwg0\tPEER=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n",
       "wg0\t(none)\tPUB=\t0\toff\nwg0\tPEER=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"},
      {"messages pass", "Unable to access interface: Operation not permitted\n",
       "Unable to access interface: Operation not permitted\n"},
      {"empty", "", ""},
      {"other shapes keep their first field", "wg0\tPRIV\nwg0\tPRIV\tPUB=\t51820\n", "wg0\nwg0\n"},
      // A peer line cut after five fields would show its preshared key as the fourth.
      {"last line without newline", "wg0\tPEER=\tPSK=\t192.0.2.7:51820\t10.0", "wg0"},
      {"last line cut short", "wg0\tPUB=\t51820\toff\nwg1\tPRI", "wg0\nwg1"},
  };
  for (const dumpCase& c : cases) EXPECT_EQ(redactWireGuardDump(c.dump), c.want) << c.name;
}

// Gives a different placeholder for a non-object result than for a missing entry or field, so a
// failed comparison shows what went wrong without a crash.
std::string member(std::string_view result, std::string_view key, std::string_view field) {
  auto value = base::json::parse(result);
  if (!value || !value->is_object()) return "<not an object>";
  const auto* entry = value->as_object().if_contains(key);
  if (entry == nullptr || !entry->is_object()) return "<missing>";
  const auto* text = entry->as_object().if_contains(field);
  return text != nullptr && text->is_string() ? std::string(text->as_string()) : "<missing>";
}

TEST(NetworkInspection, ErrorWrittenInsideTheDumpSplitsNoKeyOut) {
  constexpr std::string_view kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  constexpr std::string_view kPublic = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  testsupport::TempDir dir;
  // The script prints 20 of the key's 44 characters, then an error, then the rest. In a merged
  // stream the second piece would start its own line of four fields, and the remaining 24
  // characters would be kept as its first field.
  testsupport::writeScript(dir.file("wg"),
                           fmt::format("printf 'wg0\\t{0}'\n"
                                       "echo 'Unable to access interface wg9: No such device' >&2\n"
                                       "printf '{1}\\t{2}\\t51820\\toff\\n'\n"
                                       "exit 1\n",
                                       kPrivate.substr(0, 20), kPrivate.substr(20), kPublic));
  operationSettings settings;
  settings.wireGuardBinary = dir.file("wg");
  std::string result = inspectHost(base::Context::withTimeout(base::Context::background(), 20s), settings,
                                   inspection::Network);

  // Slides an eight-character window over the key, from offset 0 to 36, across the whole encoded
  // result. A surviving fragment of eight or more characters is therefore found wherever it sits.
  for (size_t at = 0; at + 8 <= kPrivate.size(); ++at) {
    ASSERT_EQ(result.find(kPrivate.substr(at, 8)), std::string::npos) << "key bytes at " << at << ": " << result;
  }
  // The script exits with 1, yet its output must still be reported, rejoined into one interface
  // line with five fields.
  EXPECT_EQ(member(result, "wireguard", "output"), fmt::format("wg0\t(hidden)\t{}\t51820\toff\n", kPublic));
  // The exit status comes first, followed by the error stream without its final line feed.
  EXPECT_EQ(member(result, "wireguard", "error"), "exit status 1: Unable to access interface wg9: No such device");
}

}  // namespace
}  // namespace operations
