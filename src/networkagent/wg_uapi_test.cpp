// The userspace WireGuard control socket: what a reply means, what a set
// says, and how the exchange ends on a real Unix socket.
#include "networkagent/wg_uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "networkagent/testing/desired.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::keyOf;

// The key as the socket spells it. The decoded value is used without a check, so the argument must
// be valid base64.
std::string hexOf(const std::string& base64Key) { return base::crypto::hexEncode(*base::crypto::base64Decode(base64Key)); }

// A listening socket at `path`; `serve` gets each accepted connection.
class socketServer {
 public:
  // With a null serve nobody accepts, yet clients still connect through the listen backlog: a
  // server that never answers. Otherwise exactly one connection is served. The path must fit
  // sun_path with its closing zero.
  socketServer(const std::string& path, std::function<void(int)> serve) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Already listening when the constructor returns, so a test may connect right away without
    // waiting for the thread.
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        serve(connection);
        ::close(connection);
      });
    }
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits until serve is
  // done, and only then is the descriptor closed, so the thread never uses a closed number. The
  // socket file is left on disk.
  ~socketServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Stops at the blank line because the client keeps its end open while it waits for the reply;
// reading to the end of the stream would leave both sides waiting. On a close or an error it
// returns what has arrived.
std::string readUntilBlankLine(int fd) {
  std::string request;
  char buffer[256];
  while (!request.ends_with("\n\n")) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

TEST(UserspaceGet, ReadsPeersAsTheDumpShowsThem) {
  // The private key stands before the first peer and must be passed over, as must lines like
  // preshared_key and tx_bytes inside a peer. The second peer has zeros and no endpoint, so values
  // carried over from the first would show.
  std::string reply = "private_key=" + std::string(64, 'e') + "\nlisten_port=51820\nfwmark=0\n" +
                      "public_key=" + hexOf(keyOf(1)) +
                      "\npreshared_key=" + std::string(64, '0') +
                      "\nprotocol_version=1\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
                      "tx_bytes=10\nrx_bytes=20\npersistent_keepalive_interval=25\nendpoint=[2001:db8::7]:51820\n"
                      "allowed_ip=10.8.0.9/32\nallowed_ip=10.8.0.7/31\n" +
                      "public_key=" + hexOf(keyOf(2)) +
                      "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\npersistent_keepalive_interval=0\n"
                      "errno=0\n\n";
  auto shown = parseUserspaceGet(reply);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->peers.size(), 2u);
  const shownPeer& first = shown->peers.at(keyOf(1));
  EXPECT_EQ(first.endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(first.allowedIPs, (std::vector<std::string>{"10.8.0.6/31", "10.8.0.9/32"})) << "masked and sorted";
  EXPECT_EQ(first.latestHandshake.unixSeconds, 1700000000);
  EXPECT_EQ(first.keepaliveSeconds, 25);
  const shownPeer& second = shown->peers.at(keyOf(2));
  EXPECT_TRUE(second.endpoint.empty());
  EXPECT_TRUE(second.allowedIPs.empty());
  EXPECT_TRUE(second.latestHandshake.isZero());
  EXPECT_EQ(second.keepaliveSeconds, 0);
}

TEST(UserspaceGet, RefusesRepliesThatDoNotEndWell) {
  struct row {
    std::string name, reply, error;
  };
  // The second row holds a valid peer and still fails, so a cut reply cannot pass for a short peer
  // list. In the third the bad key ends the parse before errno=0 is reached.
  std::vector<row> rows = {
      {"WireGuard refused", "errno=19\n\n", "errno=19"},
      {"cut before errno", "public_key=" + hexOf(keyOf(1)) + "\n", "without errno"},
      {"a key that is no key", "public_key=zz\nerrno=0\n\n", "32 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto shown = parseUserspaceGet(r.reply);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().message().find(r.error), std::string::npos) << shown.error().message();
  }
}

TEST(UserspaceSet, SaysWhatWgSetSaysOrLeavesItToWg) {
  const std::string peer1 = "public_key=" + hexOf(keyOf(1)) + "\n";
  const std::string peer2 = "public_key=" + hexOf(keyOf(2)) + "\n";
  struct row {
    std::string name;
    std::vector<std::string> words;
    std::optional<std::string> request;
  };
  // Requests are compared as whole text, so the order of lines and the closing blank line count.
  // Among the refused rows, "remove" makes an odd number of words, listen-port comes before any
  // peer, 70000 is a number but above 65535, and the empty list never names a peer.
  std::vector<row> rows = {
      {"one peer, every word",
       {"peer", keyOf(1), "allowed-ips", "10.8.0.2/32,10.8.0.0/24", "endpoint", "203.0.113.7:51820",
        "persistent-keepalive", "25"},
       "set=1\n" + peer1 +
           "replace_allowed_ips=true\nallowed_ip=10.8.0.2/32\nallowed_ip=10.8.0.0/24\nendpoint=203.0.113.7:51820\n"
           "persistent_keepalive_interval=25\n\n"},
      {"two peers, no routes, IPv6 endpoint bracketed and lower case",
       {"peer", keyOf(1), "allowed-ips", "", "endpoint", "[2001:DB8::7]:51820", "peer", keyOf(2),
        "persistent-keepalive", "off"},
       "set=1\n" + peer1 + "replace_allowed_ips=true\nendpoint=[2001:db8::7]:51820\n" + peer2 +
           "persistent_keepalive_interval=0\n\n"},
      {"host name endpoint: wg resolves it", {"peer", keyOf(1), "endpoint", "relay.example:51820"}, std::nullopt},
      {"service name port", {"peer", keyOf(1), "endpoint", "203.0.113.7:wireguard"}, std::nullopt},
      {"prefix without its length", {"peer", keyOf(1), "allowed-ips", "10.8.0.2"}, std::nullopt},
      {"removal", {"peer", keyOf(1), "remove"}, std::nullopt},
      {"interface settings", {"listen-port", "51820"}, std::nullopt},
      {"a line break in a value", {"peer", keyOf(1), "allowed-ips", "10.8.0.2/32\nprivate_key=00"}, std::nullopt},
      {"a key that is no key", {"peer", "not-a-key", "persistent-keepalive", "25"}, std::nullopt},
      {"keepalive out of range", {"peer", keyOf(1), "persistent-keepalive", "70000"}, std::nullopt},
      {"nothing to say", {}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(userspaceSetRequest(r.words), r.request);
  }
}

TEST(UserspaceSet, OnlyErrnoZeroIsSuccess) {
  EXPECT_TRUE(checkUserspaceSet("errno=0\n\n"));
  auto refused = checkUserspaceSet("errno=22\n\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("errno=22"), std::string::npos);
  // Complete as far as the exchange is concerned, but it carries no errno and so is no success.
  EXPECT_FALSE(checkUserspaceSet("\n"));
}

class UserspaceSocketTest : public ::testing::Test {
 protected:
  // Must match the path that userspaceSocketPath builds from the directory and "ondrelwgt0".
  std::string socketPath() const { return dir_.file("ondrelwgt0.sock"); }
  // The limit counts from this call, so it is made right at the exchange and not shared between
  // rows.
  base::ContextPtr within(std::chrono::milliseconds limit) {
    return base::Context::withTimeout(base::Context::background(), limit);
  }
  testsupport::TempDir dir_;
};

TEST_F(UserspaceSocketTest, OnlyASocketUnderItsOwnNameServesTheInterface) {
  EXPECT_FALSE(userspaceSocketPath(dir_.path(), "ondrelwgt0")) << "nothing there yet";
  std::ofstream(dir_.file("ondrelwgt1.sock")) << "a file";
  EXPECT_FALSE(userspaceSocketPath(dir_.path(), "ondrelwgt1")) << "a regular file";
  // Binding is enough to create the socket file; no connection is needed for the lookup.
  socketServer server(socketPath(), nullptr);
  EXPECT_EQ(userspaceSocketPath(dir_.path(), "ondrelwgt0"), socketPath());
  EXPECT_FALSE(userspaceSocketPath("", "ondrelwgt0")) << "no runtime directory";
  EXPECT_FALSE(userspaceSocketPath(dir_.path() + "/sub", "../ondrelwgt0")) << "a name that leaves the directory";
}

// A server's write to a peer that already hung up fails instead of raising SIGPIPE.
void sendText(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST_F(UserspaceSocketTest, ExchangeReadsTheReplyUpToItsBlankLine) {
  // Declared before the server, whose destructor joins the thread, so the reference held by the
  // lambda stays valid.
  std::string seen;
  socketServer server(socketPath(), [&](int fd) {
    seen = readUntilBlankLine(fd);
    // The cuts fall around the key, inside the word "errno" and between the two closing newlines,
    // so only the last piece completes the reply. The pauses make it likely that the client
    // receives them separately.
    for (const std::string& piece : std::vector<std::string>{"public_key=", hexOf(keyOf(1)), "\nerr", "no=0\n", "\n"}) {
      sendText(fd, piece);
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // still open: the blank line ends it
  });
  auto connection = connectUserspace(socketPath());
  ASSERT_TRUE(connection) << connection.error().message();
  auto reply = exchangeUserspace(within(5000ms), *connection, "get=1\n\n", 4096);
  ASSERT_TRUE(reply) << reply.error().message();
  // The closing blank line is part of what the exchange returns.
  EXPECT_EQ(*reply, "public_key=" + hexOf(keyOf(1)) + "\nerrno=0\n\n");
  // The server filled this before it sent its first piece, so it is complete once the reply is
  // here.
  EXPECT_EQ(seen, "get=1\n\n");
}

TEST_F(UserspaceSocketTest, ExchangeFailsOnSilenceEarlyCloseAndOversizedReplies) {
  struct row {
    std::string name;
    std::function<void(int)> serve;  // null: never accepted
    std::string error;
  };
  std::vector<row> rows = {
      {"never answers", nullptr, "deadline exceeded"},
      {"closes before the blank line",
       [](int fd) {
         // The request is read first, since closing with unread data can give the client a
         // connection reset instead of a plain end of stream.
         readUntilBlankLine(fd);
         // One newline short: errno=0 alone does not end a reply, so the close that follows is an
         // error.
         sendText(fd, "errno=0\n");
       },
       "closed the socket"},
      {"answers more than the cap",
       [](int fd) {
         readUntilBlankLine(fd);
         // A line is 212 bytes: four make 848 and five 1060, so ten pass the cap of 1024 however
         // recv splits them. No blank line is sent that could end the reply earlier.
         std::string line = "allowed_ip=" + std::string(200, '1') + "\n";
         // The agent hangs up at the cap: what follows must not kill the test.
         for (int i = 0; i < 10; ++i) sendText(fd, line);
       },
       "exceeds 1024 bytes"},
  };
  // The rows share one path and a stopped server leaves its file there. It is unlinked before each
  // server starts, as bind fails on a path that exists.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(socketPath().c_str());
    socketServer server(socketPath(), r.serve);
    auto connection = connectUserspace(socketPath());
    // Connecting succeeds in the row without an accept too, so each error must come from the
    // exchange.
    ASSERT_TRUE(connection) << connection.error().message();
    // The silent row uses up the whole limit: a wait of 200 ms, then one of about 100 ms, then the
    // deadline error.
    auto reply = exchangeUserspace(within(300ms), *connection, "get=1\n\n", 1024);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find(r.error), std::string::npos) << reply.error().message();
  }
}

TEST_F(UserspaceSocketTest, StaleSocketRefusesTheConnection) {
  { socketServer server(socketPath(), nullptr); }  // closed, its file left behind
  // The lookup still succeeds, because the file left behind is a socket; only connecting shows
  // that nobody listens.
  ASSERT_TRUE(userspaceSocketPath(dir_.path(), "ondrelwgt0"));
  auto connection = connectUserspace(socketPath());
  ASSERT_FALSE(connection);
  // The text "connect" with the path tells this failure from one in creating the socket.
  EXPECT_NE(connection.error().message().find("connect " + socketPath()), std::string::npos)
      << connection.error().message();
}

}  // namespace
}  // namespace networkagent
