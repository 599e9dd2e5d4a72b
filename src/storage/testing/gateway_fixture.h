// Shared by the gateway tests: a real gateway on 127.0.0.1 with a temporary
// node root, a keep-alive HTTP client, and a raw socket for what a client
// will not do (bodies that break off, requests held half-sent).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/gateway.h"
#include "support/testsupport.h"

namespace storage::testing {

inline constexpr std::string_view kGatewayKey = "test-gateway-key";

struct httpCall {
  std::string method = "GET";
  std::string target;                // path and query, sent exactly as written
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked transfer coding
};

struct httpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the final reply's only
  long newConnections = 0;

  bool hasHeader(const std::string& lowerName) const { return headers.contains(lowerName); }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One connection at a time, kept while the server keeps it; a body over
// 1 MiB is sent after "Expect: 100-continue", the way common clients do.
class httpClient {
 public:
  explicit httpClient(uint16_t port);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  httpReply send(const httpCall& call);

 private:
  struct connection;
  uint16_t port_;
  std::unique_ptr<connection> connection_;
};

// A reply read off a raw connection, its body framed by Content-Length.
struct rawReply {
  int status = 0;
  std::string head;                            // status line and fields, as received
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A plain TCP connection to the gateway.
class rawConnection {
 public:
  // A receive buffer of a few KiB makes a slow reader: the server's sends
  // back up after little data.
  explicit rawConnection(uint16_t port, int receiveBufferBytes = 0);
  ~rawConnection();
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  void send(std::string_view data);
  // Reads until the text has arrived (true) or the peer closed (false).
  bool readUntil(std::string_view text);
  // Reads until the peer closes, at most a few seconds.
  std::string readToEnd();
  // Like readToEnd, but true only when the peer closed in time (not on
  // time-out or reset).
  bool readUntilClosed();
  // The next reply after those already taken; nothing when the peer closed
  // or went quiet first. A reply to HEAD has no body whatever it declares.
  std::optional<rawReply> readReply(bool headRequest = false);
  std::string received() const { return received_; }
  void close();

 private:
  // Reads once more; false when the peer closed, failed or timed out.
  bool receiveMore();

  int fd_ = -1;
  std::string received_;
  size_t repliesEnd_ = 0;  // bytes of received_ taken by readReply
};

class gatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void startGateway(uint64_t objectLimit = kStorageObjectLimit);

  std::string root() const { return dir_.path() + "/pools"; }
  std::string objectsDir(std::string_view pool) const;
  std::string objectFile(std::string_view pool, std::string_view object) const;
  // Files in the objects directory whose names start with ".ondrel-storage-upload-".
  std::vector<std::string> uploadTempFiles(std::string_view pool) const;
  void putObjectFile(std::string_view pool, std::string_view object, std::string_view content);
  uint16_t port() const { return server_->port(); }

  httpReply send(const httpCall& call);

  testsupport::TempDir dir_;
  std::unique_ptr<gatewayServer> server_;
};

std::string keyHeader(std::string_view key = kGatewayKey);
std::string tokenHeader(std::string_view token);
std::string objectPath(std::string_view pool, std::string_view object);
// A token for method on the object, valid for five minutes.
std::string tokenFor(std::string_view method, std::string_view pool, std::string_view object);
// The gateway's JSON error body for a message.
std::string errorBody(std::string_view message);
std::string sha256Hex(std::string_view data);
// Bytes that differ at every position, so misplaced ranges show.
std::string patternedBytes(size_t size, unsigned seed);
// Polls until the condition holds or a few seconds pass.
bool eventually(const std::function<bool()>& condition);

// A gateway served by runStorageGateway on its own thread, as the run loop
// does; cancelling ctx shuts it down and done tells how serving ended.
struct runningGateway {
  explicit runningGateway(gatewaySettings settings);

  base::ContextPtr ctx = base::Context::withCancel(base::Context::background());
  std::future<base::Status> done;
  uint16_t port = 0;
};

}  // namespace storage::testing
