// Requests and responses of the Manager HTTP client.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace transport {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value under the name, compared without regard to case; empty
// when absent.
std::string_view headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Receives the final response's body piece by piece; an error stops the
// transfer and becomes the request's error.
using BodySink = std::function<base::Status(std::string_view chunk)>;
// Sees the final response's status and headers before any body; an error
// stops the transfer and becomes the request's error.
using HeadCheck = std::function<base::Status(const ResponseHead& head)>;
// Asked before each redirect is followed; an error refuses it.
using CheckRedirect = std::function<base::Status(const std::string& fromUrl, const std::string& toUrl)>;

}  // namespace transport
