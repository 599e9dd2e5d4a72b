// The JSON reader every decoder starts from: parse, the size-capped first
// value, the typed field readers, and writing back what was read.
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz/fuzz_input.h"

namespace {

std::string written(const boost::json::value& value) {
  std::string out;
  base::json::Writer writer(out);
  base::json::writeValue(writer, value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto value = base::json::parse(text);
  (void)base::json::parseFirstValue(text, size / 2);
  if (value) {
    auto first = base::json::parseFirstValue(text, size);
    // Compared as written: Boost holds "0e400" as NaN, which equals nothing.
    if (!first || written(*first) != written(*value)) {
      fuzz::invariantBroken("a whole document reads differently as a first value");
    }
  }
  if (!value || !value->is_object()) return 0;

  const boost::json::object& object = value->as_object();
  for (const auto& member : object) {
    std::string_view key = member.key();
    std::string text;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double number = 0;
    bool flag = false;
    base::Time time;
    std::map<std::string, std::string> map;
    std::vector<std::string> list;
    (void)base::json::readString(object, key, text);
    (void)base::json::readInt64(object, key, integer);
    (void)base::json::readUint64(object, key, unsignedInteger);
    (void)base::json::readDouble(object, key, number);
    (void)base::json::readBool(object, key, flag);
    (void)base::json::readTime(object, key, time);
    (void)base::json::readStringMap(object, key, map);
    (void)base::json::readStringList(object, key, list);
    (void)base::json::readRawJSON(object, key, text);
  }

  // What the writer emits must read back. (Not always to the same bytes:
  // Boost 1.81 may read a double one unit in the last place off.)
  if (!base::json::parse(written(*value))) fuzz::invariantBroken("written JSON does not parse");
  return 0;
}
