#include "transport/internal/exchange.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include "base/strings.h"
#include "transport/internal/curl_runtime.h"

namespace transport::internal {
namespace {

using Clock = HttpTransport::Clock;
using Flow = HttpTransport::Flow;

// Go's rule: dial and TLS set-up have a limit of their own even when the
// request as a whole has none (the long-lived control connection).
constexpr long kConnectTimeoutMs = 30'000;

// Lets a cancellation callback, which may run on any thread and even after
// the exchange ended, wake the poll loop without touching a dead handle.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void wake() {
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
  }

 private:
  std::mutex mutex_;
  CURLM* multi_;
};

bool isLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "[::1]";
}

std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

class Exchange {
 public:
  Exchange(const Request& request, const std::shared_ptr<const TlsPolicy>& policy,
           const HttpTransport::ResponseHandler& handler)
      : request_(request), policy_(policy), handler_(handler), easy_(curl_easy_init()) {}

  ~Exchange() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  base::Result<int> run(CURLM* multi, const base::ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
    if (easy_ == nullptr) return base::failf("create HTTP transfer: out of memory");
    if (auto status = configure(deadline); !status) return base::fail(status.error());
    if (curl_multi_add_handle(multi, easy_) != CURLM_OK) return base::failf("start HTTP transfer");
    auto waker = std::make_shared<Waker>(multi);
    std::optional<CURLcode> done;
    base::Status driven;
    {
      base::CancelRegistration wakeOnCancel(ctx, [waker] { waker->wake(); });
      driven = drive(multi, ctx, done);
      waker->disarm();
    }
    curl_multi_remove_handle(multi, easy_);
    if (!driven) return base::fail(driven.error());
    return outcome(*done, deadline);
  }

 private:
  base::Status configure(std::optional<Clock::time_point> deadline) {
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Like Go's client, loopback is never reached through a proxy.
    if (isLoopbackHost(urlHost(request_.url))) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return base::fail(base::deadlineExceededError());
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    configureMethod();
    if (auto status = configureHeaders(); !status) return status;
    // Even the platform defaults go through the policy: curl's own defaults
    // would read the whole system bundle for every request and ignore
    // SSL_CERT_FILE and SSL_CERT_DIR.
    configureTls();
    return {};
  }

  void configureMethod() {
    const std::string& method = request_.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
      return;
    }
    if (method == "GET" && request_.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The body is sent from the request's own buffer, not copied.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  }

  base::Status appendHeaderLine(const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList_, line.c_str());
    if (grown == nullptr) return base::failf("build HTTP headers: out of memory");
    headerList_ = grown;
    return {};
  }

  base::Status configureHeaders() {
    for (const auto& header : request_.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (auto status = appendHeaderLine(line); !status) return status;
    }
    // Headers curl would add on its own but the Manager's protocol never uses.
    for (const char* name : {"Expect", "Accept", "Content-Type"}) {
      if (headerValue(request_.headers, name).empty()) {
        if (auto status = appendHeaderLine(std::string(name) + ":"); !status) return status;
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    return {};
  }

  void configureTls() {
    notes_ = std::make_shared<HandshakeNotes>();
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
    // The policy's trust store is the only one: curl must neither load its
    // default bundle into it nor swap in a cached store.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // The policy verifies the server name in place of the URL's host.
    if (!policy_->serverName().empty()) curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  base::Status drive(CURLM* multi, const base::ContextPtr& ctx, std::optional<CURLcode>& done) {
    for (;;) {
      if (ctx->done()) return base::fail(ctx->errOrCancelled());
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) return base::failf("HTTP transfer: {}", curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) done = message->data.result;
      }
      if (done) return {};
      code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK) return base::failf("HTTP transfer: {}", curl_multi_strerror(code));
    }
  }

  base::Result<int> outcome(CURLcode code, std::optional<Clock::time_point> deadline) const {
    if (code == CURLE_OK || stopped_) return head_.status;
    if (handlerError_) return base::fail(*handlerError_);
    if (notes_) {
      if (auto err = notes_->clientCertificateError()) return base::fail(*err);
    }
    if (tlsSetupError_) return base::fail(*tlsSetupError_);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (deadline && Clock::now() >= *deadline) return base::fail(base::deadlineExceededError());
      return base::fail(base::Error(curlMessage(code), base::ErrorKind::DeadlineExceeded));
    }
    return base::fail(base::Error(curlMessage(code)));
  }

  std::string curlMessage(CURLcode code) const {
    std::string_view detail(errorBuffer_);
    return std::string(detail.empty() ? curl_easy_strerror(code) : base::trimSpace(detail));
  }

  static CURLcode onSslContext(CURL*, void* sslContext, void* data) {
    auto* self = static_cast<Exchange*>(data);
    // curl checks the URL's host itself unless a server name replaces it.
    auto status = applyTlsPolicy(static_cast<SSL_CTX*>(sslContext), self->policy_, {}, self->notes_);
    if (status) return CURLE_OK;
    self->tlsSetupError_ = status.error();
    return CURLE_SSL_CERTPROBLEM;
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->headerLine(std::string_view(data, size * count));
  }

  static size_t onBodyData(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->bodyData(std::string_view(data, size * count));
  }

  // Returning anything but the size given stops the transfer.
  size_t headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      head_ = ResponseHead{parseStatus(line), {}};
      headComplete_ = false;
      return line.size();
    }
    if (headComplete_) return line.size();  // trailers
    std::string_view text = base::trimRightChars(line, "\r\n");
    if (!text.empty()) {
      size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        head_.headers.push_back(Header{std::string(text.substr(0, colon)),
                                       std::string(base::trimSpace(text.substr(colon + 1)))});
      }
      return line.size();
    }
    if (head_.status < 200) return line.size();  // interim answer such as 100 Continue
    headComplete_ = true;
    return proceed(handler_.onHead(head_)) ? line.size() : 0;
  }

  size_t bodyData(std::string_view chunk) {
    if (chunk.empty()) return 0;
    return proceed(handler_.onBody(chunk)) ? chunk.size() : 0;
  }

  bool proceed(const base::Result<Flow>& flow) {
    if (!flow) {
      handlerError_ = flow.error();
      return false;
    }
    if (*flow == Flow::Stop) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  static int parseStatus(std::string_view statusLine) {
    size_t space = statusLine.find(' ');
    if (space == std::string_view::npos) return 0;
    int status = 0;
    for (size_t i = space + 1; i < statusLine.size() && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i) {
      status = status * 10 + (statusLine[i] - '0');
      if (status > 999) return 0;
    }
    return status;
  }

  const Request& request_;
  const std::shared_ptr<const TlsPolicy>& policy_;
  const HttpTransport::ResponseHandler& handler_;
  CURL* easy_;
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<HandshakeNotes> notes_;
  std::optional<base::Error> tlsSetupError_;

  ResponseHead head_;
  bool headComplete_ = false;
  bool stopped_ = false;
  std::optional<base::Error> handlerError_;
};

}  // namespace

base::Result<int> runExchange(CURLM* multi, const base::ContextPtr& ctx, const Request& request,
                              std::optional<Clock::time_point> deadline, const std::shared_ptr<const TlsPolicy>& policy,
                              const HttpTransport::ResponseHandler& handler) {
  Exchange exchange(request, policy, handler);
  return exchange.run(multi, ctx, deadline);
}

}  // namespace transport::internal
