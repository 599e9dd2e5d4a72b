/*
 * Turns mount records into JSON and back in two shapes: one compact record for a directory's
 * marker, and an indented document that holds the records by id under "mounts". Both shapes go
 * through writeRecord and readRecord, so a field added to one of these has to be added to the
 * other. Loading and saving take no lock here; a caller that loads, changes and saves the ledger
 * must hold the mounts lock throughout, or it may overwrite another caller's entries.
 */
#include "storage/mount_ledger.h"

#include "base/fsx.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace storage {
namespace {

namespace json = base::json;

void writeRecord(json::Writer& w, const storageMountRecord& record) {
  w.beginObject();
  w.field("mount_id", record.mount_id);
  w.field("pool_id", record.pool_id);
  w.field("mount_path", record.mount_path);
  w.field("mode", record.mode);
  w.field("driver", record.driver);
  w.key("files");
  // A record without files keeps the "files" key with null instead of [], so a reader has to
  // accept both forms.
  if (record.files.empty()) {
    w.null();
  } else {
    w.stringList(record.files);
  }
  w.field("mounted_at", record.mounted_at);
  w.endObject();
}

base::Result<storageMountRecord> readRecord(const boost::json::value& value) {
  auto object = json::asObject(value, "storage mount record");
  if (!object) return base::fail(object.error());
  storageMountRecord record;
  // The first field that fails to read ends the decoding, so a half-filled record is not returned.
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"mount_id", &record.mount_id},
                             {"pool_id", &record.pool_id},
                             {"mount_path", &record.mount_path},
                             {"mode", &record.mode},
                             {"driver", &record.driver},
                             {"mounted_at", &record.mounted_at}}) {
    if (auto read = json::readString(**object, key, *target); !read) return base::fail(read.error());
  }
  if (auto read = json::readStringList(**object, "files", record.files); !read) return base::fail(read.error());
  return record;
}

}  // namespace

std::string encodeStorageMountRecord(const storageMountRecord& record) {
  std::string out;
  json::Writer w(out);
  writeRecord(w, record);
  return out;
}

base::Result<storageMountRecord> decodeStorageMountRecord(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return base::fail(value.error());
  return readRecord(*value);
}

base::Result<storageMountLedger> loadStorageMountLedger(const std::string& path) {
  if (base::isBlank(path)) return storageMountLedger{};
  auto content = base::fsx::readFile(std::string(base::trimSpace(path)));
  if (!content) {
    // Just a missing file counts as empty. Were another read error treated the same way, the next
    // save would replace the existing ledger with one that lacks its mounts.
    if (base::isNotFound(content.error())) return storageMountLedger{};
    return base::fail(content.error());
  }
  // Decoding sits in a lambda so that each of its failures gets the same wrapping message below.
  auto decode = [&]() -> base::Result<storageMountLedger> {
    auto value = json::parse(*content);
    if (!value) return base::fail(value.error());
    auto object = json::asObject(*value, "storage mount ledger");
    if (!object) return base::fail(object.error());
    auto mounts = json::readObject(**object, "mounts");
    if (!mounts) return base::fail(mounts.error());
    storageMountLedger ledger;
    if (*mounts == nullptr) return ledger;
    for (const auto& [id, item] : **mounts) {
      auto record = readRecord(item);
      if (!record) return base::fail(record.error());
      // The map key is the JSON key, not the mount_id inside the record, and lookups go by that
      // key.
      ledger.emplace(std::string(id), std::move(*record));
    }
    return ledger;
  };
  auto ledger = decode();
  if (!ledger) return base::fail(base::Error::wrap("decode storage mount ledger", ledger.error()));
  return ledger;
}

base::Status saveStorageMountLedger(const std::string& path, const storageMountLedger& ledger) {
  if (base::isBlank(path)) return base::failf("storage state path is not configured");
  std::string out;
  json::Writer w(out, json::Style::Indented);
  w.beginObject();
  w.key("mounts");
  w.beginObject();
  // The map iterates in id order, so equal ledgers give equal bytes.
  for (const auto& [id, record] : ledger) {
    w.key(id);
    writeRecord(w, record);
  }
  w.endObject();
  w.endObject();
  base::fsx::AtomicWriteOptions options;
  options.tempPrefix = ".storage-mounts-";
  options.dirMode = 0750;
  options.fileMode = 0600;
  options.sync = false;
  options.modeAfterWrite = true;
  // Saves run under the mounts lock, so a temporary found is a killed save's.
  options.removeLeftoverTemps = true;
  return base::fsx::writeFileAtomic(std::string(base::trimSpace(path)), out, options);
}

}  // namespace storage
