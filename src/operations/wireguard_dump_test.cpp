#include "operations/wireguard_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace operations {
namespace {

TEST(RedactWireGuardDump, HidesPrivateAndPresharedKeysOnly) {
  struct dumpCase {
    std::string name;
    std::string dump;
    std::string want;
  };
  const dumpCase cases[] = {
      {"interface line", "wg0\tPRIV=\tPUB=\t51820\toff\n", "wg0\t(hidden)\tPUB=\t51820\toff\n"},
      {"peer line", "wg0\tPEER=\tPSK=\t192.0.2.7:51820\t10.0.0.2/32,fd00::2/128\t1700000000\t100\t200\t25\n",
       "wg0\tPEER=\t(hidden)\t192.0.2.7:51820\t10.0.0.2/32,fd00::2/128\t1700000000\t100\t200\t25\n"},
      {"keys not set stay visible", "wg0\t(none)\tPUB=\t0\toff\nwg0\tPEER=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n",
       "wg0\t(none)\tPUB=\t0\toff\nwg0\tPEER=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"},
      {"messages pass", "Unable to access interface: Operation not permitted\n",
       "Unable to access interface: Operation not permitted\n"},
      {"empty", "", ""},
      {"last line without newline", "wg0\tPRIV=\tPUB=\t51820\toff", "wg0\t(hidden)\tPUB=\t51820\toff"},
      {"last line cut short", "wg0\tPUB=\t51820\toff\nwg1\tPRI", "wg0\tPUB=\t51820\toff\nwg1"},
      {"cut peer line", "wg0\tPEER=\tPS", "wg0"},
  };
  for (const dumpCase& c : cases) EXPECT_EQ(redactWireGuardDump(c.dump), c.want) << c.name;
}

}  // namespace
}  // namespace operations
