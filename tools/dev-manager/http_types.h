// The request and reply records every handler of the dev Manager works on,
// free of any networking library.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devmanager {

// Larger request bodies are refused with 413 before they reach a handler.
inline constexpr size_t kRequestBodyLimit = 4 << 20;

using headerList = std::vector<std::pair<std::string, std::string>>;

struct httpRequest {
  std::string method;
  std::string target;                 // as sent, query included
  std::vector<std::string> segments;  // decoded path segments: "/a/b%2Fc" gives {"a", "b/c"}
  headerList query;                   // decoded query parameters
  headerList headers;
  std::string body;
  // Raw Ed25519 public key of the client certificate that the TLS layer
  // verified against our CA; empty when the client presented none.
  std::string clientPublicKey;

  // First value under the name, compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
  std::string_view queryValue(std::string_view name) const;
  // True when the decoded path is exactly these segments.
  bool pathIs(std::initializer_list<std::string_view> expected) const;
};

struct httpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the file's bytes are the body (streamed, never held whole).
  std::string filePath;
};

httpReply jsonReply(int status, std::string body);
// {"error":"<message>"}
httpReply errorReply(int status, std::string_view message);

}  // namespace devmanager
