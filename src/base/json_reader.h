// Reading JSON with Boost.JSON, with the decoding rules of Go's
// encoding/json that our peers rely on: unknown keys are ignored, an absent
// key or a null leaves the target as it was (a null list or map becomes
// empty), a value of the wrong type is an error naming the key, and invalid
// UTF-8 in strings becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/timeutil.h"

namespace base::json {

// Exactly one JSON value, white space around it allowed.
Result<boost::json::value> parse(std::string_view text);
// The first JSON value within the first `limit` bytes; whatever follows it is
// ignored. A value cut off by the limit fails with "unexpected EOF" (kind
// TooLarge when the input went on past the limit).
Result<boost::json::value> parseFirstValue(std::string_view bytes, size_t limit);

// The value as an object; `what` names it in the error. A null reads as an
// empty object, as it leaves every field unchanged.
Result<const boost::json::object*> asObject(const boost::json::value& value, std::string_view what);

Status readString(const boost::json::object& object, std::string_view key, std::string& target);
// Integers only: a number with a fraction or exponent (3.0, 1e2) is refused.
Status readInt64(const boost::json::object& object, std::string_view key, int64_t& target);
Status readUint64(const boost::json::object& object, std::string_view key, uint64_t& target);
Status readInt(const boost::json::object& object, std::string_view key, int& target);
Status readDouble(const boost::json::object& object, std::string_view key, double& target);
Status readBool(const boost::json::object& object, std::string_view key, bool& target);
// An RFC 3339 string.
Status readTime(const boost::json::object& object, std::string_view key, Time& target);
Status readStringMap(const boost::json::object& object, std::string_view key,
                     std::map<std::string, std::string>& target);
Status readStringList(const boost::json::object& object, std::string_view key, std::vector<std::string>& target);
// The nested object or array, nullptr when the key is absent or null.
Result<const boost::json::object*> readObject(const boost::json::object& object, std::string_view key);
Result<const boost::json::array*> readArray(const boost::json::object& object, std::string_view key);
// The value re-encoded compactly ("null" for a null); unchanged when absent.
Status readRawJSON(const boost::json::object& object, std::string_view key, std::string& target);

// Writes a parsed value with the writer's rules. Numbers are written from
// their parsed value, so "1.0" comes back as "1".
void writeValue(Writer& writer, const boost::json::value& value);

}  // namespace base::json
