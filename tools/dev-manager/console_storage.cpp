// The storage section of the server page: the replicas and mounts the
// server's storage operations reported.
#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/console_server.h"

namespace devmanager {
namespace {

// Writes one row per map entry in key order, so the table does not reorder itself when a pool is
// synced again.
void appendReplicas(std::string& out, const std::map<std::string, storageReplica>& replicas) {
  out += "<h3>Replicas</h3>";
  // A server the hub has no link for has an empty serverStorage, so it gets this note too instead
  // of a table without rows.
  if (replicas.empty()) {
    appendNote(out, "No storage.sync has succeeded on this server since the dev Manager started.");
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Pool", "Objects", "Size", "Root path", "Manifest generated", "Synced"});
  out += "<tbody>";
  for (const auto& [pool, replica] : replicas) {
    out += "<tr class=\"replica\">";
    appendCell(out, replica.poolId, "mono");
    appendCell(out, std::to_string(replica.objectCount));
    appendCell(out, formatByteCount(replica.bytes));
    appendCell(out, replica.rootPath, "mono");
    // This value goes into the cell as it is, while syncedAt is a time and has to be formatted
    // first.
    appendCell(out, replica.generatedAt);
    appendCell(out, formatClockTime(replica.syncedAt));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// The heading is written before the empty check, as in appendReplicas, so the section shows both
// headings whatever was reported.
void appendMounts(std::string& out, const std::map<std::string, storageMount>& mounts) {
  out += "<h3>Mounts</h3>";
  if (mounts.empty()) {
    appendNote(out, "No storage mount made through this dev Manager is in place.");
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Mount", "Pool", "Path", "Transport", "Objects", "Mounted"});
  out += "<tbody>";
  for (const auto& [id, mount] : mounts) {
    out += "<tr class=\"mount\">";
    appendCell(out, mount.mountId, "mono");
    appendCell(out, mount.poolId, "mono");
    appendCell(out, mount.path, "mono");
    appendCell(out, mount.transport);
    appendCell(out, std::to_string(mount.objectCount));
    appendCell(out, formatClockTime(mount.mountedAt));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

}  // namespace

// openSection leaves its element open and the last line here closes it, so both helpers must
// append balanced markup, also when they return early with a note.
void appendStorageSection(std::string& out, const serverStorage& storage) {
  openSection(out, "Storage", "storage");
  appendReplicas(out, storage.replicas);
  appendMounts(out, storage.mounts);
  out += "</section>";
}

}  // namespace devmanager
