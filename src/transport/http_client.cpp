#include "transport/http_client.h"

#include <optional>

#include "transport/internal/redirect.h"
#include "transport/internal/request_error.h"

namespace transport {

using Flow = HttpTransport::Flow;

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

base::Result<Response> HttpClient::send(const base::ContextPtr& ctx, const Request& request, size_t bodyLimit) const {
  Response response;
  auto keepHead = [&](const ResponseHead& head) -> base::Status {
    response.status = head.status;
    response.headers = head.headers;
    return {};
  };
  auto collect = [&](std::string_view chunk) -> base::Result<Flow> {
    size_t room = bodyLimit - response.body.size();
    response.body.append(chunk.substr(0, room));
    return response.body.size() < bodyLimit ? Flow::Continue : Flow::Stop;
  };
  auto status = perform(ctx, request, keepHead, collect);
  if (!status) return base::fail(status.error());
  return response;
}

base::Result<int> HttpClient::stream(const base::ContextPtr& ctx, const Request& request, const BodySink& sink,
                                     const HeadCheck& onHead) const {
  auto forward = [&](std::string_view chunk) -> base::Result<Flow> {
    if (auto status = sink(chunk); !status) return base::fail(status.error());
    return Flow::Continue;
  };
  return perform(ctx, request, onHead, forward);
}

base::Result<int> HttpClient::perform(const base::ContextPtr& ctx, const Request& request, const HeadCheck& onHead,
                                      const BodyReceiver& onBody) const {
  std::optional<HttpTransport::Clock::time_point> deadline;
  if (options_.overallTimeout > base::Duration::zero()) {
    deadline = HttpTransport::Clock::now() +
               std::chrono::duration_cast<HttpTransport::Clock::duration>(options_.overallTimeout);
  }
  // The caller's own errors (a refused status, a full disk) come back as
  // they are, not dressed as request errors.
  std::optional<base::Error> callerError;
  auto stopFor = [&callerError](base::Error err) {
    callerError = std::move(err);
    return Flow::Stop;
  };

  const Request* current = &request;
  std::optional<Request> redirected;  // owns *current after the first redirect
  for (int redirects = 0;; ++redirects) {
    std::string location;
    HttpTransport::ResponseHandler handler;
    handler.onHead = [&](const ResponseHead& head) -> base::Result<Flow> {
      if (internal::isFollowedRedirect(head)) {
        location = headerValue(head.headers, "Location");
        return Flow::Stop;  // a redirect's body is of no use
      }
      if (onHead) {
        if (auto status = onHead(head); !status) return stopFor(status.error());
      }
      return Flow::Continue;
    };
    handler.onBody = [&](std::string_view chunk) -> base::Result<Flow> {
      auto flow = onBody(chunk);
      return flow ? *flow : stopFor(flow.error());
    };
    auto status = transport_->roundTrip(ctx, *current, deadline, handler);
    if (callerError) return base::fail(*callerError);
    if (!status) return base::fail(internal::requestError(current->method, current->url, status.error()));
    if (location.empty()) return *status;

    auto next = internal::redirectedRequest(request, *current, *status, location);
    if (!next) return base::fail(internal::requestError(current->method, current->url, next.error()));
    if (redirects >= options_.maxRedirects) {
      return base::fail(internal::requestError(next->method, next->url,
                                               base::errorf("stopped after {} redirects", options_.maxRedirects)));
    }
    if (options_.checkRedirect) {
      if (auto allowed = options_.checkRedirect(current->url, next->url); !allowed) {
        return base::fail(internal::requestError(next->method, next->url, allowed.error()));
      }
    }
    redirected = std::move(*next);
    current = &*redirected;
  }
}

base::Result<HttpClient> NewHTTPClient(const std::string& caBundlePath, const std::string& serverName,
                                       ClientCertificateLoader loader, base::Duration overallTimeout) {
  auto transport = NewHTTPTransport(caBundlePath, serverName, std::move(loader));
  if (!transport) return base::fail(transport.error());
  return HttpClient(std::move(*transport), ClientOptions{overallTimeout, {}});
}

}  // namespace transport
