// Replica sync of a pool from a peer gateway on loopback, timed, with the
// process's resident memory sampled throughout. A Manager in this process
// serves the manifest and the object locations (capability tokens minted
// under the gateway's key); the bytes come from the gateway named on the
// command line. bench/replica_sync_bench.sh runs it beside curl + sha256sum.
//
//   replica_sync_bench <gateway-base-url> <key-file> <objects-dir> <node-root> <rounds>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fsx.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "storage/replica_sync.h"
#include "storage/storagecap.h"
#include "support/https_server.h"

namespace {

using namespace std::chrono_literals;

// Hashes the .blob files of a directory into a list of objects, renders that list once as a
// manifest, and serves it from an in-process server that also hands out a tokened gateway URL for
// each object. The main loop then runs syncStorageReplica against that server once per round and
// prints a line for each. During a round a sampler thread shares a stop flag and the peak figure
// with the main thread, which must stop and join it before reading the peak.
struct benchObject {
  std::string id;
  std::string digest;
  int64_t size = 0;
};

// Takes the number after the six characters of "VmRSS:"; stol skips the padding and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<benchObject> scanObjects(const std::string& dir) {
  std::vector<benchObject> objects;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".blob")) continue;
    base::crypto::Sha256 hash;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last read of a file usually comes up short and fails the stream, yet gcount still holds
    // its bytes. A 1.5 MiB file gives 1 MiB, then a failed read with 524288 bytes that must be
    // hashed too, then 0, which ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      hash.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    objects.push_back({name.substr(0, name.size() - 5), "sha256:" + base::crypto::hexEncode(hash.finish()),
                       static_cast<int64_t>(entry.file_size())});
  }
  // Directory iteration has no specified order; sorting by id keeps the manifest the same from run
  // to run.
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return objects;
}

std::string manifestBody(const std::vector<benchObject>& objects) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("pool_id", "bench");
  w.field("generated_at", base::Time::nowUTC());
  w.key("objects");
  w.beginArray();
  for (const auto& object : objects) {
    w.beginObject();
    w.field("id", object.id);
    w.field("name", object.id);
    w.field("kind", "file");
    w.field("digest", object.digest);
    w.field("size_bytes", object.size);
    w.field("content_type", "application/octet-stream");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

// The token is minted for each location request, so its ten minutes start when the object is asked
// for, however long the rounds before it took.
std::string locationBody(const std::string& gateway, const std::string& key, const std::string& object) {
  auto token = storagecap::Mint(key, "GET", "bench", object, "", base::Time::nowUTC().add(10min)).value();
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.key("endpoints");
  w.beginArray();
  w.string(gateway + "/v1/storage/bench/object/" + object);
  w.endArray();
  w.field("token", token);
  w.endObject();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <gateway-base-url> <key-file> <objects-dir> <node-root> <rounds>\n", argv[0]);
    return 2;
  }
  const std::string gateway = argv[1];
  // Trimmed because a newline at the end of the key file would otherwise become part of the key
  // the tokens are minted under.
  const std::string key(base::trimSpace(base::fsx::readFile(argv[2]).value()));
  const auto objects = scanObjects(argv[3]);
  const std::string manifest = manifestBody(objects);
  const int rounds = std::stoi(argv[5]);

  // The handler captures by reference, so gateway, key and manifest are declared before the server
  // and outlive it.
  testsupport::HttpsServer manager({}, [&](const testsupport::HttpRequest& request) {
    constexpr std::string_view prefix = "/api/v1/infrastructure/storage-pools/bench/";
    std::string_view rest = std::string_view(request.target).substr(prefix.size());
    if (rest == "replica-manifest") return testsupport::HttpReply{200, {}, manifest, {}};
    if (rest.starts_with("objects/") && rest.ends_with("/location")) {
      // Drops the 8 characters of "objects/" and the 9 of "/location": "objects/a1/location" has
      // 19, leaving the 2 of "a1".
      std::string object(rest.substr(8, rest.size() - 8 - 9));
      return testsupport::HttpReply{200, {}, locationBody(gateway, key, object), {}};
    }
    return testsupport::HttpReply{404, {}, "not served here", {}};
  });

  storage::storageSettings settings;
  settings.storageNode = true;
  settings.nodeRoot = argv[4];
  storage::managerAccess access;
  access.baseURL = manager.url("");
  access.managerClient = []() -> base::Result<transport::HttpClient> {
    auto built = transport::NewHTTPTransport(transport::TlsOptions{});
    if (!built) return base::fail(built.error());
    return transport::HttpClient(std::move(*built), transport::ClientOptions{.overallTimeout = 20s});
  };

  for (int round = 1; round <= rounds; ++round) {
    std::atomic<bool> running{true};
    long before = residentKiB();
    long peak = before;
    // Polls about every 20 ms, so a spike shorter than that can go unseen.
    std::jthread sampler([&] {
      while (running) {
        peak = std::max(peak, residentKiB());
        std::this_thread::sleep_for(20ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto synced = storage::syncStorageReplica(base::Context::background(), settings, access, R"({"pool_id":"bench"})");
    // Taken before the sampler is joined, so its remaining sleep does not count as sync time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sampler loop watches only this flag, so join would never return if it were not cleared
    // first. The join also orders the last write to peak, a plain long, before it is printed.
    running = false;
    sampler.join();
    if (!synced) {
      std::fprintf(stderr, "sync failed: %s\n", synced.error().message().c_str());
      return 1;
    }
    // One line per round for the script: seconds rss-before-KiB rss-peak-KiB rss-after-KiB
    std::printf("sync %.3f %ld %ld %ld\n", seconds, before, peak, residentKiB());
    std::fflush(stdout);
  }
  return 0;
}
