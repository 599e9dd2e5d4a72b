/*
 * Fetches pool manifests and objects over HTTP and streams object bytes into files. For an object
 * it first asks the Manager for a location, then tries the gateways listed there in order, and
 * turns to the Manager's own content route if none of them began a 200 reply. The bodyStarted flag
 * steers this: once it is set, the sink may hold bytes, and no other source may write to it. The
 * verified download adds a check of gateway bytes before the file takes its place, and one new
 * fetch from the Manager if that check fails. Cancellation is looked at between the two routes.
 */
#include "storage/transfer.h"

#include <chrono>

#include "base/header_value.h"
#include "base/json_reader.h"
#include "base/logger.h"
#include "base/strings.h"
#include "domain/endpoints.h"

namespace storage {
namespace {

using namespace std::chrono_literals;

// Applies to the client built in gatewayClientFor; a client from access.gatewayClient brings its
// own limits.
constexpr auto kDirectRequestLimit = 30min;
constexpr std::string_view kStorageTokenHeader = "X-Ondrel-Storage-Token";

// The parts are joined with no separator, so the slashes must come from the domain constants.
// Escaping keeps a name with a slash in one segment: "a/b" becomes "a%2Fb".
std::string poolPath(const managerAccess& access, std::string_view pool) {
  return access.baseURL + std::string(domain::kStoragePoolsPrefix) + escapePathSegment(pool);
}

std::string manifestURL(const managerAccess& access, std::string_view pool, bool replica) {
  return poolPath(access, pool) +
         std::string(replica ? domain::kStorageReplicaManifestSuffix : domain::kStorageManifestSuffix);
}

// Only the pool and object names are escaped; the suffix is route text and is appended as it is.
std::string objectURL(const managerAccess& access, std::string_view pool, std::string_view object, bool replica,
                      std::string_view suffix) {
  return poolPath(access, pool) +
         std::string(replica ? domain::kStorageReplicaObjectsSegment : domain::kStorageObjectsSegment) +
         escapePathSegment(object) + std::string(suffix);
}

// Copies the Manager's credentials into the request, so it is meant for Manager URLs; requests to
// gateways are put together separately.
transport::Request managerRequest(const managerAccess& access, std::string url) {
  transport::Request request;
  request.url = std::move(url);
  request.headers = access.headers;
  return request;
}

// Cuts before trimming, so leading blanks count towards the limit.
std::string errorText(std::string_view body, size_t limit) {
  return std::string(base::trimSpace(body.substr(0, std::min(body.size(), limit))));
}

// A GET whose 200 body goes to the sink and whose other bodies are kept, up
// to a limit, as error text.
struct streamedReply {
  int status = 0;
  std::string errorText;
};

// Succeeds for any HTTP status, so callers must look at status themselves. An error means that the
// transfer or the sink failed.
base::Result<streamedReply> streamReply(const base::ContextPtr& ctx, const transport::HttpClient& client,
                                        const transport::Request& request, const transport::BodySink& sink,
                                        size_t errorLimit, bool* bodyStarted = nullptr) {
  streamedReply reply;
  bool errorTextComplete = false;
  auto onHead = [&](const transport::ResponseHead& head) -> base::Status {
    reply.status = head.status;
    // Set on the head, before any byte reaches the sink, so an empty object counts as started too.
    // Nothing here sets it back to false.
    if (head.status == 200 && bodyStarted != nullptr) *bodyStarted = true;
    return {};
  };
  auto onBody = [&](std::string_view chunk) -> base::Status {
    // Relies on onHead having stored the status first. An error from the sink is passed on to end
    // the transfer.
    if (reply.status == 200) return sink(chunk);
    // Cannot wrap around, since the text never grows past errorLimit. With a limit of 8192 and
    // 8000 bytes kept, a chunk of 500 adds 192 and the stream is then stopped.
    size_t room = errorLimit - reply.errorText.size();
    reply.errorText.append(chunk.substr(0, std::min(room, chunk.size())));
    if (reply.errorText.size() < errorLimit) return {};
    // Enough to report; the rest of a failure reply is not worth reading.
    errorTextComplete = true;
    return base::fail(base::Error("error text complete"));
  };
  auto streamed = client.stream(ctx, request, onBody, onHead);
  // The error raised on purpose in onBody is no failure: status and text are in hand, so the reply
  // is returned. Without the flag, a long error page would hide the status behind "error text
  // complete".
  if (!streamed && !errorTextComplete) return base::fail(streamed.error());
  // Trimmed once at the end, because blanks at the edge of a chunk may lie in the middle of the
  // text.
  reply.errorText = std::string(base::trimSpace(reply.errorText));
  return reply;
}

base::Result<transport::HttpClient> gatewayClientFor(const managerAccess& access) {
  if (access.gatewayClient) return access.gatewayClient();
  auto built = transport::NewHTTPTransport(transport::TlsOptions{});
  if (!built) return base::fail(built.error());
  transport::ClientOptions options;
  options.overallTimeout = kDirectRequestLimit;
  return transport::HttpClient(std::move(*built), std::move(options));
}

base::Result<objectLocation> fetchObjectLocation(const base::ContextPtr& ctx, const managerAccess& access,
                                                 std::string_view pool, std::string_view object) {
  auto client = access.managerClient();
  if (!client) return base::fail(client.error());
  // Asks on the plain objects route even when the caller is after a replica; the replica flag
  // affects only the Manager's content route.
  auto url = objectURL(access, pool, object, false, domain::kStorageLocationSuffix);
  auto response = client->send(ctx, managerRequest(access, std::move(url)), kLocationLimit);
  if (!response) return base::fail(response.error());
  if (response->status != 200) {
    return base::failf("location status {}: {}", response->status, errorText(response->body, kManagerErrorTextLimit));
  }
  return decodeObjectLocation(response->body);
}

// The sink must not have received anything yet, because the whole object is written to it from the
// start.
base::Status downloadFromManager(const base::ContextPtr& ctx, const managerAccess& access, std::string_view pool,
                                 std::string_view object, bool replica, const transport::BodySink& sink) {
  auto client = access.managerClient();
  if (!client) return base::fail(client.error());
  auto url = objectURL(access, pool, object, replica, domain::kStorageContentSuffix);
  auto reply = streamReply(ctx, *client, managerRequest(access, std::move(url)), sink, kManagerErrorTextLimit);
  if (!reply) return base::fail(reply.error());
  if (reply->status != 200) {
    return base::failf("Manager returned storage object status {}: {}", reply->status, reply->errorText);
  }
  return {};
}

// "scheme://host:port" of a gateway URL: enough to name the node, without
// a path or query that may carry a token.
std::string nodeOf(std::string_view endpoint) {
  size_t scheme = endpoint.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t hostEnd = endpoint.find_first_of("/?#", hostStart);
  std::string_view authority = endpoint.substr(hostStart, hostEnd == std::string_view::npos ? hostEnd : hostEnd - hostStart);
  // Drops user information, which may hold a password. The last '@' is the one that counts, in
  // case the password contains another.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(endpoint.substr(0, hostStart)) + std::string(authority);
}

bool keptUnescaped(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Slash, percent sign, question mark and '#' are absent from the list, so a name cannot end its
  // segment or start a query. Bytes outside ASCII fail both tests and are escaped as well.
  return std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
}

}  // namespace

// The order of the endpoints is kept and later decides which gateway is tried first. Whether the
// token or the list is empty is left to downloadProjectedObjectDirectBody.
base::Result<objectLocation> decodeObjectLocation(std::string_view body) {
  auto value = base::json::parseFirstValue(body, kLocationLimit);
  if (!value) return base::fail(value.error());
  auto fields = base::json::asObject(*value, "storage object location");
  if (!fields) return base::fail(fields.error());
  objectLocation location;
  if (auto read = base::json::readStringList(**fields, "endpoints", location.endpoints); !read) {
    return base::fail(read.error());
  }
  if (auto read = base::json::readString(**fields, "token", location.token); !read) return base::fail(read.error());
  // The token is later sent as a header value, so it is checked here, before any request is made
  // with it.
  if (auto checked = base::checkHeaderValue("storage capability token", location.token); !checked) {
    return base::fail(checked.error());
  }
  // Not echoed: an endpoint's query may carry a token.
  for (const auto& endpoint : location.endpoints) {
    if (base::hasControlCharacter(endpoint)) return base::failf("storage object location endpoint holds a control character");
  }
  return location;
}

// Works byte by byte, so a character of several bytes gives several escapes: "a b/ü" in UTF-8
// becomes "a%20b%2F%C3%BC".
std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (keptUnescaped(c)) {
      out.push_back(c);
      continue;
    }
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex; as
    // unsigned it gives 'C' and '3'.
    auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

base::Result<StorageManifest> fetchStorageManifest(const base::ContextPtr& ctx, const managerAccess& access,
                                                   std::string_view pool, bool replica) {
  auto client = access.managerClient();
  if (!client) return base::fail(client.error());
  // The reply is read into memory as a whole, unlike object bytes, so kStorageManifestLimit is
  // what bounds it.
  auto response = client->send(ctx, managerRequest(access, manifestURL(access, pool, replica)), kStorageManifestLimit);
  if (!response) return base::fail(response.error());
  if (response->status != 200) {
    return base::failf("Manager returned storage manifest status {}: {}", response->status,
                       errorText(response->body, kManagerErrorTextLimit));
  }
  return decodeStorageManifest(response->body);
}

base::Status downloadProjectedObjectDirectBody(const base::ContextPtr& ctx, const managerAccess& access,
                                               std::string_view pool, std::string_view object,
                                               const transport::BodySink& sink, bool& bodyStarted,
                                               std::string* servedBy) {
  // Cleared first, so that a failure before any gateway is asked reads as "not started" whatever
  // the caller passed in.
  bodyStarted = false;
  auto location = fetchObjectLocation(ctx, access, pool, object);
  if (!location) return base::fail(location.error());
  // Also ensures that the loop below runs at least once, so last holds a real error when it is
  // returned.
  if (location->token.empty() || location->endpoints.empty()) return base::failf("location has no direct endpoints");
  auto client = gatewayClientFor(access);
  if (!client) return base::fail(client.error());
  base::Error last;
  for (const auto& endpoint : location->endpoints) {
    // Starts from an empty request, so the Manager's Authorization header is not sent to a
    // gateway, which gets just the token.
    transport::Request request;
    request.url = endpoint;
    request.headers.push_back({std::string(kStorageTokenHeader), location->token});
    auto reply = streamReply(ctx, *client, request, sink, kGatewayErrorTextLimit, &bodyStarted);
    // From here on the outcome is final, good or bad: another endpoint would append its body to
    // what the sink already took. servedBy is set even if the transfer then broke off.
    if (bodyStarted) {
      if (servedBy != nullptr) *servedBy = endpoint;
      return reply ? base::Status() : base::fail(reply.error());
    }
    if (!reply) {
      last = reply.error();
      continue;
    }
    // Each failure replaces the one before. If the first gateway refuses the connection and the
    // second answers 403, the caller sees just the 403.
    last = base::errorf("direct storage GET {}: {}", reply->status, reply->errorText);
  }
  return base::fail(last);
}

base::Result<objectDigest> downloadProjectedObject(const base::ContextPtr& ctx, const managerAccess& access,
                                                   std::string_view pool, std::string_view object,
                                                   const confinedDir& dir, std::string_view name, bool replica,
                                                   uint64_t limit) {
  // Returns the digest of what was written without comparing it to anything; callers that have a
  // manifest entry use downloadVerifiedObject.
  return writeProjectedObject(
      dir, name,
      [&](const transport::BodySink& sink) -> base::Status {
        bool bodyStarted = false;
        auto direct = downloadProjectedObjectDirectBody(ctx, access, pool, object, sink, bodyStarted);
        // Returns success, and also a failure in mid-transfer, where a second source would add its
        // bytes to a partly filled file. Past this point the sink is untouched, but a cancelled
        // context also ends up there, hence the check before the Manager is asked.
        if (direct || bodyStarted) return direct;
        // The direct route failed before any byte reached the file; its
        // reason is of no further use.
        if (ctx->done()) return base::fail(ctx->errOrCancelled());
        return downloadFromManager(ctx, access, pool, object, replica, sink);
      },
      limit);
}


// Ends in one of four ways: good gateway bytes are accepted, refused ones are fetched again from
// the Manager, a gateway transfer that breaks off is returned as an error, and bytes from the
// Manager are checked after the write.
base::Status downloadVerifiedObject(const base::ContextPtr& ctx, const managerAccess& access, std::string_view pool,
                                    const StorageManifestObject& entry, const confinedDir& dir, std::string_view name,
                                    bool replica, uint64_t limit) {
  // Stays empty unless a gateway began a 200 reply. The fallback runs only when none did, so an
  // empty value also means that the bytes came from the Manager.
  std::string servedBy;
  // Tells a failed manifest check apart from other write errors such as a broken transfer or the
  // size limit; only the failed check leads to a second fetch.
  bool nodeBytesRefused = false;
  auto written = writeProjectedObject(
      dir, name,
      [&](const transport::BodySink& sink) -> base::Status {
        bool bodyStarted = false;
        auto direct = downloadProjectedObjectDirectBody(ctx, access, pool, entry.id, sink, bodyStarted, &servedBy);
        if (direct || bodyStarted) return direct;
        if (ctx->done()) return base::fail(ctx->errOrCancelled());
        return downloadFromManager(ctx, access, pool, entry.id, replica, sink);
      },
      limit,
      [&](const objectDigest& seen) -> base::Status {
        // The Manager's bytes are checked once in place, as before.
        if (servedBy.empty()) return {};
        // Runs before the file takes the target's place, so an error here keeps whatever was there
        // before.
        auto checked = checkStorageReplicaObject(seen, entry);
        nodeBytesRefused = !checked;
        return checked;
      });
  // Gateway bytes have passed the check already. Those from the Manager are checked now, with the
  // file in place, so an error here does not mean that the target was left as it was.
  if (written) return servedBy.empty() ? checkStorageReplicaObject(*written, entry) : base::Status();
  if (!nodeBytesRefused) return base::fail(written.error());

  // Logs nodeOf(servedBy) because the full URL may carry a token in its query.
  base::log::warn("storage node served an object that fails its manifest check; fetching it from the Manager",
                  {{"pool", pool}, {"object", entry.id}, {"node", nodeOf(servedBy)}, {"err", written.error()}});
  // A new write gets a new sink, so none of the refused bytes can mix with the Manager's.
  auto fetched = writeProjectedObject(
      dir, name,
      [&](const transport::BodySink& sink) {
        return downloadFromManager(ctx, access, pool, entry.id, replica, sink);
      },
      limit);
  if (!fetched) return base::fail(fetched.error());
  // The Manager's copy must match the entry too. There is no further source to try, so a mismatch
  // is returned to the caller.
  return checkStorageReplicaObject(*fetched, entry);
}

}  // namespace storage
