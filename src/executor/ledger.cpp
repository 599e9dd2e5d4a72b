/*
 * Turns the allocation ledger into indented JSON and back, and moves it between memory and its
 * file. Saving encodes the whole ledger and replaces the file atomically; loading parses the text,
 * decodes record by record and fails as a whole on the first bad one. The encoding is
 * deterministic, which the executor relies on when it compares the file's bytes with a fresh
 * encoding to decide whether to write.
 */
#include "executor/ledger.h"

#include "base/fsx.h"
#include "base/json.h"

namespace executor {
namespace {

namespace json = base::json;

void writeRecord(json::Writer& w, const allocationRecord& record) {
  w.beginObject();
  w.field("allocation_id", record.allocation_id);
  w.field("placement_epoch", record.placement_epoch);
  w.field("runtime_name", record.runtime_name);
  w.field("spec_digest", record.spec_digest);
  w.field("observed_state", record.observed_state);
  // Empty or zero optional fields are left out and come back as the record's defaults on load. The
  // retry time is written even when zero, as 0001-01-01T00:00:00Z.
  if (!record.runtime_id.empty()) w.field("runtime_id", record.runtime_id);
  if (!record.last_error.empty()) w.field("last_error", record.last_error);
  if (record.failures != 0) w.field("failures", record.failures);
  w.field("retry_not_before", record.retry_not_before);
  w.endObject();
}

base::Result<allocationRecord> decodeRecord(const boost::json::value& value, const std::string& id) {
  auto object = json::asObject(value, "records." + id);
  if (!object) return base::fail(object.error());
  allocationRecord record;
  // All the reads run while the list is built, before the first check. With several bad fields the
  // error returned is the first in this order, and the partly filled record is discarded.
  for (auto read : {json::readString(**object, "allocation_id", record.allocation_id),
                    json::readInt64(**object, "placement_epoch", record.placement_epoch),
                    json::readString(**object, "runtime_name", record.runtime_name),
                    json::readString(**object, "spec_digest", record.spec_digest),
                    json::readString(**object, "observed_state", record.observed_state),
                    json::readString(**object, "runtime_id", record.runtime_id),
                    json::readString(**object, "last_error", record.last_error),
                    json::readInt64(**object, "failures", record.failures),
                    json::readTime(**object, "retry_not_before", record.retry_not_before)}) {
    if (!read) return base::fail(read.error());
  }
  return record;
}

base::Result<allocationLedger> decodeLedger(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "allocation ledger");
  if (!object) return base::fail(object.error());
  auto records = json::readObject(**object, "records");
  if (!records) return base::fail(records.error());
  allocationLedger ledger;
  // A null "records" yields a null pointer here, not an error, and means an empty ledger.
  if (*records == nullptr) return ledger;
  for (const auto& member : **records) {
    std::string id(member.key());
    auto record = decodeRecord(member.value(), id);
    if (!record) return base::fail(record.error());
    // The map key is the JSON member name, not the allocation_id field inside the record.
    ledger.records.insert_or_assign(std::move(id), std::move(*record));
  }
  return ledger;
}

}  // namespace

std::string encodeAllocationLedger(const allocationLedger& ledger) {
  std::string out;
  json::Writer w(out, json::Style::Indented);
  w.beginObject();
  w.key("records");
  w.beginObject();
  // The map iterates in ascending id order, so equal ledgers encode to equal bytes whatever order
  // their records were added in.
  for (const auto& [id, record] : ledger.records) {
    w.key(id);
    writeRecord(w, record);
  }
  w.endObject();
  w.endObject();
  return out;
}

base::Result<allocationLedger> loadAllocationLedger(const std::string& path) {
  auto content = base::fsx::readFile(path);
  if (!content) {
    // Only absence counts as a fresh start. Treating other read errors the same way would silently
    // drop recorded epochs and container names.
    if (base::isNotFound(content.error())) return allocationLedger{};
    return base::fail(content.error());
  }
  auto ledger = decodeLedger(*content);
  if (!ledger) return base::fail(base::Error::wrap("decode allocation ledger", ledger.error()));
  return ledger;
}

base::Status saveAllocationLedger(const std::string& path, const allocationLedger& ledger) {
  base::fsx::AtomicWriteOptions options;
  // The prefix marks the temporary files as the ledger's own, so that leftovers of an interrupted
  // save can be told apart from other files in the directory.
  options.tempPrefix = kLedgerTempPrefix;
  options.removeLeftoverTemps = true;
  return base::fsx::writeFileAtomic(path, encodeAllocationLedger(ledger), options);
}

}  // namespace executor
