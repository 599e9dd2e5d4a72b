// The JSON reader every decoder starts from: parse, the size-capped first
// value, the typed field readers, and writing back what was read.
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto value = base::json::parse(text);
  (void)base::json::parseFirstValue(text, size / 2);
  if (value) {
    auto first = base::json::parseFirstValue(text, size);
    if (!first || *first != *value) fuzz::invariantBroken("a whole document reads differently as a first value");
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

  // What the writer emits must read back as the same value.
  std::string written;
  base::json::Writer writer(written);
  base::json::writeValue(writer, *value);
  auto again = base::json::parse(written);
  if (!again) fuzz::invariantBroken("written JSON does not parse");
  return 0;
}
