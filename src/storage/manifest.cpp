/*
 * Converts a storage manifest between JSON bytes and its struct. Decoding stops at the first error
 * and returns it, so a caller gets a whole manifest or none. Encoding writes the same keys that
 * decoding reads, and objectsNull carries the difference between a null list and an empty one from
 * one to the other.
 */
#include "storage/manifest.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace storage {
namespace {

namespace json = base::json;

base::Result<StorageManifestObject> decodeObject(const boost::json::value& value) {
  auto object = json::asObject(value, "storage manifest object");
  if (!object) return base::fail(object.error());
  StorageManifestObject item;
  // The first star opens the result, the second follows the pointer inside it, so o refers to the
  // parsed object rather than a copy.
  const auto& o = **object;
  // Each key is paired with the address of its field in item, so one loop reads all the text
  // fields and reports the first that fails.
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"id", &item.id},
                             {"name", &item.name},
                             {"kind", &item.kind},
                             {"digest", &item.digest},
                             {"content_type", &item.content_type}}) {
    if (auto read = json::readString(o, key, *target); !read) return base::fail(read.error());
  }
  if (auto read = json::readInt64(o, "size_bytes", item.size_bytes); !read) return base::fail(read.error());
  return item;
}

}  // namespace

base::Result<StorageManifest> decodeStorageManifest(std::string_view bytes) {
  auto value = json::parseFirstValue(bytes, kStorageManifestLimit);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "storage manifest");
  if (!object) return base::fail(object.error());
  StorageManifest manifest;
  if (auto read = json::readString(**object, "pool_id", manifest.pool_id); !read) return base::fail(read.error());
  if (auto read = json::readTime(**object, "generated_at", manifest.generated_at); !read) {
    return base::fail(read.error());
  }
  auto list = json::readArray(**object, "objects");
  if (!list) return base::fail(list.error());
  // An array, even an empty one, clears objectsNull and is later encoded as []. A null pointer
  // leaves the flag at its initial value.
  if (*list != nullptr) {
    manifest.objectsNull = false;
    manifest.objects.reserve((*list)->size());
    for (const auto& item : **list) {
      auto decoded = decodeObject(item);
      // One bad object fails the whole manifest; none is skipped.
      if (!decoded) return base::fail(decoded.error());
      manifest.objects.push_back(std::move(*decoded));
    }
  }
  return manifest;
}

std::string encodeStorageManifest(const StorageManifest& manifest) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("pool_id", manifest.pool_id);
  w.field("generated_at", manifest.generated_at);
  w.key("objects");
  // Both conditions are needed: if objects were added while the flag was still set, they are
  // written out rather than lost behind a null.
  if (manifest.objectsNull && manifest.objects.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& item : manifest.objects) {
      w.beginObject();
      w.field("id", item.id);
      w.field("name", item.name);
      w.field("kind", item.kind);
      w.field("digest", item.digest);
      w.field("size_bytes", item.size_bytes);
      w.field("content_type", item.content_type);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return out;
}

}  // namespace storage
