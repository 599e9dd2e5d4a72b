/*
 * Keeps one record per network domain, in memory and as a JSON file. loadLedger and saveLedger
 * convert between the file and a plain map and take no lock, while networkLedger guards its own
 * map with a mutex. Its store and pruneDeleted change memory only; a change lasts beyond the
 * process once a map holding it, such as one from snapshot, goes through saveLedger.
 */
#include "networkagent/ledger.h"

#include <algorithm>

#include "base/fsx.h"
#include "base/json.h"

namespace networkagent {
namespace {

namespace json = base::json;

// Optional fields are left out when empty or zero; the identity, key, generation and status fields
// are written even then.
void writeRecord(json::Writer& w, const record& r) {
  w.beginObject();
  w.field("network_domain_id", r.network_domain_id);
  w.field("interface_name", r.interface_name);
  if (!r.device_name.empty()) w.field("device_name", r.device_name);
  w.field("private_key", r.private_key);
  w.field("public_key", r.public_key);
  w.field("applied_generation", r.applied_generation);
  w.field("status", r.status);
  if (!r.last_error.empty()) w.field("last_error", r.last_error);
  if (!r.desired_digest.empty()) w.field("desired_digest", r.desired_digest);
  if (r.userspace_pid != 0) w.field("userspace_pid", r.userspace_pid);
  if (r.listen_port != 0) w.field("listen_port", r.listen_port);
  if (!r.overlay_cidrs.empty()) w.field("overlay_cidrs", r.overlay_cidrs);
  w.endObject();
}

base::Result<record> readRecord(const boost::json::value& value) {
  auto object = json::asObject(value, "network ledger record");
  if (!object) return base::fail(object.error());
  const auto& o = **object;
  record r;
  // The braced list runs all the reads, in this order, before the loop body starts. A failed read
  // does not stop the later ones, and the first failure in list order is the one returned.
  for (auto read : {json::readString(o, "network_domain_id", r.network_domain_id),
                    json::readString(o, "interface_name", r.interface_name),
                    json::readString(o, "device_name", r.device_name),
                    json::readString(o, "private_key", r.private_key),
                    json::readString(o, "public_key", r.public_key),
                    json::readInt64(o, "applied_generation", r.applied_generation),
                    json::readString(o, "status", r.status), json::readString(o, "last_error", r.last_error),
                    json::readString(o, "desired_digest", r.desired_digest),
                    json::readInt64(o, "userspace_pid", r.userspace_pid),
                    json::readInt64(o, "listen_port", r.listen_port),
                    json::readStringList(o, "overlay_cidrs", r.overlay_cidrs)}) {
    if (!read) return base::fail(read.error());
  }
  return r;
}

base::Result<recordMap> decodeLedger(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "network ledger");
  if (!object) return base::fail(object.error());
  auto records = json::readObject(**object, "records");
  if (!records) return base::fail(records.error());
  recordMap map;
  // No records object counts as an empty ledger, not as an error.
  if (*records == nullptr) return map;
  for (const auto& [key, item] : **records) {
    // One bad record fails the whole load, so a partly read ledger is never returned.
    auto r = readRecord(item);
    if (!r) return base::fail(r.error());
    map.emplace(std::string(key), std::move(*r));
  }
  return map;
}

}  // namespace

base::Result<recordMap> loadLedger(const std::string& path) {
  auto content = base::fsx::readFile(path);
  if (!content) {
    // Only a missing file means an empty ledger. Other read errors are passed on, since treating
    // them as empty would let a later save replace records that still exist.
    if (base::isNotFound(content.error())) return recordMap{};
    return base::fail(content.error());
  }
  auto map = decodeLedger(*content);
  if (!map) return base::fail(base::Error::wrap("decode network ledger", map.error()));
  return map;
}

base::Status saveLedger(const std::string& path, const recordMap& records) {
  std::string out;
  json::Writer w(out, json::Style::Indented);
  w.beginObject();
  w.key("records");
  w.beginObject();
  for (const auto& [domainId, r] : records) {
    w.key(domainId);
    writeRecord(w, r);
  }
  w.endObject();
  w.endObject();
  base::fsx::AtomicWriteOptions opts;
  opts.tempPrefix = ".network-ledger-";
  opts.removeLeftoverTemps = true;
  return base::fsx::writeFileAtomic(path, out, opts);
}

// Returns a copy, so the caller can use it after the lock is gone; changes to it count only once
// passed to store.
std::optional<record> networkLedger::find(const std::string& domainId) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(domainId);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void networkLedger::store(const record& r) {
  std::lock_guard lock(mu_);
  // Replaces the whole record and merges nothing, so a caller changing one field must start from
  // the full record.
  records_[r.network_domain_id] = r;
}

// Both conditions must hold for a record to go. With a deleted, b active and c deleted, keeping
// only c removes a: b stays for its status, c because it is listed.
void networkLedger::pruneDeleted(const std::vector<std::string>& keepDomainIds) {
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const auto& entry) {
    return entry.second.status == "deleted" &&
           std::find(keepDomainIds.begin(), keepDomainIds.end(), entry.first) == keepDomainIds.end();
  });
}

// The copy is taken under the lock, so it shows one moment and can be written out slowly without
// blocking store or find.
recordMap networkLedger::snapshot() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace networkagent
