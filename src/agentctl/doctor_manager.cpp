// Reaching the Manager the way the agent does: its URL, CA, server name,
// client certificate and proxy settings, one step at a time, so that the
// failing step is the one reported.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agentctl/doctor_checks.h"
#include "agentctl/doctor_manager_date.h"
#include "base/netip.h"
#include "identity/device.h"
#include "transport/http_transport.h"
#include "transport/stream_dial.h"

namespace agentctl {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Heartbeats carry timestamps; beyond this the Manager's view of them drifts.
constexpr base::Duration kSkewWarning = 30s;
constexpr base::Duration kSkewFailure = 5min;

struct managerAddress {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string hostPort() const { return base::netip::joinHostPort(host, port); }
};

base::Result<managerAddress> parseManagerURL(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return base::failf("--manager is not an absolute URL");
  // host_address() gives an IPv6 literal without its brackets, the form the resolver expects;
  // hostPort() is for text shown to the user.
  managerAddress address{std::string(parsed->scheme()), std::string(parsed->host_address()),
                         std::string(parsed->port())};
  if (address.scheme != "https" && address.scheme != "http") {
    return base::failf("--manager is neither https nor http");
  }
  if (address.host.empty()) return base::failf("--manager names no host");
  // The port is empty when the URL gives none. From here on it is set, so the lookup, the stream
  // and the messages all use the same value: 443 for https, 80 for http.
  if (address.port.empty()) address.port = address.scheme == "https" ? "443" : "80";
  return address;
}

std::string describeException(const std::exception_ptr& failure) {
  // An exception_ptr can only be examined by throwing it again. It must not be null, which
  // runBounded checks before calling.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs one network step until it ends or the time limit passes; a step past
// its limit is cancelled and reported under `what`.
base::Status runBounded(asio::io_context& io, asio::awaitable<base::Status> step, base::Duration limit,
                        std::string_view what, const std::function<void()>& cancel) {
  // Stays empty until the completion handler runs, which is how a step that ended, well or badly,
  // is told from one that is still waiting.
  std::optional<base::Status> result;
  // The handler refers to `result` and `what` in this call, so it must not run after runBounded
  // has returned.
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr failure, base::Status status) {
    if (failure) {
      result = base::failf("{}: {}", what, describeException(failure));
    } else {
      result = std::move(status);
    }
  });
  // Returns as soon as the step has ended and no work is left, so a quick step does not use up the
  // limit.
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (result) return *result;
  // The step still holds references to the caller's resolver, socket or address list, so it has to
  // finish before this returns. `cancel` must make its pending operation complete; run() then lets
  // the coroutine unwind and has no limit of its own. restart() clears a stopped state, in which
  // run() would return at once. Whatever the step reports this late is dropped in favour of the
  // time-out message.
  cancel();
  io.restart();
  io.run();
  return base::failf("{}: no answer within {}", what, base::formatDuration(limit));
}

// `host` and `port` are taken by value so that the coroutine keeps its own copies across the
// suspension. `resolver` and `addresses` are references to locals of checkNameResolution, which
// waits in runBounded until the step is over.
asio::awaitable<base::Status> resolveName(tcp::resolver& resolver, std::string host, std::string port,
                                          std::vector<std::string>& addresses) {
  boost::system::error_code ec;
  // With redirect_error a failed lookup sets `ec` instead of throwing, so the failure gets its own
  // message and not the one for exceptions in runBounded.
  auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::failf("resolve {}: {}", host, transport::describeSystemError(ec));
  for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
  co_return base::Status{};
}

checkResult checkNameResolution(const std::string& checkName, const std::string& host, const std::string& port,
                                const doctorHost& doctor, const std::string& nextStep) {
  asio::io_context io;
  tcp::resolver resolver(io);
  std::vector<std::string> addresses;
  auto resolved = runBounded(io, resolveName(resolver, host, port, addresses), doctor.timeLimit, "resolve " + host,
                             [&] { resolver.cancel(); });
  if (!resolved) return failCheck(checkName, resolved.error().message(), nextStep);
  return okCheck(checkName, host + " is " + fmt::format("{}", fmt::join(addresses, ", ")));
}

// The variable that names the proxy for the Manager's scheme.
std::string proxyVariableFor(const managerAddress& manager) {
  return manager.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
}

checkResult checkStream(const managerAddress& manager, const std::optional<transport::ProxyServer>& proxy,
                        const doctorHost& doctor) {
  // The resolver and the socket use this context, so it is declared first and destroyed last.
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  transport::StreamRoute route{manager.host, manager.port, proxy, true};
  const std::string what = proxy ? "open a tunnel through proxy " + proxy->address() + " to " + manager.hostPort()
                                 : "connect " + manager.hostPort();
  // The limit can pass during the lookup or during the connection, so both the resolver and the
  // socket are stopped. Closing the socket completes its pending operations with an error, and the
  // overload that takes an error code does not throw.
  auto opened = runBounded(io, transport::openStream(socket, resolver, route), doctor.timeLimit, what, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // The same step is reported under two names, because the remedy differs: proxy variables and the
  // proxy's own rules on one side, the Manager's address and firewalls on the other.
  if (proxy) {
    const std::string name = "manager proxy";
    if (!opened) {
      return failCheck(name, opened.error().message(),
                       "check " + proxyVariableFor(manager) + " and NO_PROXY, and that proxy " + proxy->address() +
                           " lets this host CONNECT to " + manager.hostPort());
    }
    return okCheck(name, "proxy " + proxy->address() + " opened a tunnel to " + manager.hostPort());
  }
  const std::string name = "manager tcp";
  if (!opened) {
    return failCheck(name, opened.error().message(),
                     "check --manager and that the Manager listens on " + manager.hostPort() +
                         " and no firewall stands between");
  }
  return okCheck(name, "connected to " + manager.hostPort());
}

base::Result<std::shared_ptr<transport::HttpTransport>> managerTransport(
    const agent::config& cfg, const doctorHost& doctor, const std::optional<agent::agentState>& state) {
  transport::ClientCertificateLoader loader;
  // Without --require-mtls, or without a loaded state, the loader stays empty and no client
  // certificate is offered. The lambda copies the certificate and key, so the transport does not
  // depend on the lifetime of `state`.
  if (cfg.RequireMTLS && state) {
    loader = [certificate = state->device_certificate, key = state->device_private_key] {
      return identity::DeviceTLSCertificate(certificate, key);
    };
  }
  auto policy = transport::TlsPolicy::create(transport::TlsOptions{cfg.TLSCA, cfg.TLSServerName, loader});
  if (!policy) return base::fail(policy.error());
  // Built from the same lookup that checkManager uses to choose the proxy, so the exchange follows
  // the route the earlier steps tested.
  return std::make_shared<transport::HttpTransport>(std::move(*policy),
                                                    transport::ProxySettings::fromLookup(doctor.getenv));
}

// One exchange, no redirect followed: any answer shows the way works. The
// body is left unread.
base::Result<transport::ResponseHead> askManager(const transport::HttpTransport& httpTransport,
                                                 const std::string& url, const doctorHost& doctor) {
  using Flow = transport::HttpTransport::Flow;
  transport::Request request;
  request.url = url;
  transport::ResponseHead answer;
  transport::HttpTransport::ResponseHandler handler;
  // The head is copied out because it arrives by reference, and it is all that the callers need:
  // the status for the report and the Date header for checkClock.
  handler.onHead = [&](const transport::ResponseHead& head) -> base::Result<Flow> {
    answer = head;
    return Flow::Stop;
  };
  handler.onBody = [](std::string_view) -> base::Result<Flow> { return Flow::Stop; };
  // One fixed point in time for the whole exchange, so connecting, handshake and answer share the
  // limit and do not get it once each.
  const auto deadline = transport::HttpTransport::Clock::now() +
                        std::chrono::duration_cast<transport::HttpTransport::Clock::duration>(doctor.timeLimit);
  auto status = httpTransport.roundTrip(base::Context::background(), request, deadline, handler);
  if (!status) return base::fail(status.error());
  return answer;
}

// The next step for a failed exchange, from what OpenSSL said went wrong.
std::string tlsNextStep(const agent::config& cfg, const std::string& error) {
  // The order decides: a text that has both this phrase and "certificate verify failed" gets the
  // advice about the name, since another CA would not cure a mismatch.
  if (error.find("hostname mismatch") != std::string::npos) {
    return cfg.TLSServerName.empty()
               ? "the Manager's certificate does not name the --manager host: "
                 "set --tls-server-name to a name it carries"
               : "the Manager's certificate does not name " + cfg.TLSServerName + ": correct --tls-server-name";
  }
  if (error.find("certificate verify failed") != std::string::npos) {
    return "give --tls-ca the CA that signed the Manager's certificate";
  }
  // An alert is put down to the client certificate only when one is required; otherwise the
  // general advice below applies.
  if (error.find("alert") != std::string::npos && cfg.RequireMTLS) {
    return "the Manager refused the handshake: check that it still accepts this host's client certificate, "
           "or enroll again";
  }
  return "check --manager, --tls-ca and --tls-server-name against the Manager's TLS set-up";
}

checkResult checkClock(const transport::ResponseHead& response, const doctorHost& doctor) {
  const std::string name = "clock";
  const std::string_view header = transport::headerValue(response.headers, "Date");
  if (header.empty()) return warnCheck(name, "the Manager sent no Date header to compare with");
  auto managerTime = parseHTTPDate(header);
  if (!managerTime) return warnCheck(name, "the Manager's Date header does not read: " + managerTime.error().message());
  // The header counts whole seconds.
  base::Duration skew = std::chrono::round<std::chrono::seconds>(doctor.now().sub(*managerTime));
  // The direction must be taken before the sign is dropped on the next line. A host at 12:00:05
  // against a Manager at 12:00:45 gives -40 s, reported as 40 s behind, with a warning.
  const std::string direction = skew < base::Duration{0} ? "behind" : "ahead of";
  if (skew < base::Duration{0}) skew = -skew;
  const std::string detail = "this host is " + base::formatDuration(skew) + " " + direction + " the Manager";
  const std::string next = "synchronise the clock (timedatectl set-ntp true, or chrony/ntpd)";
  // The larger limit is tested first, as a skew beyond it exceeds the smaller one too. Both are
  // exclusive: exactly 5 minutes still warns and exactly 30 seconds is still ok.
  if (skew > kSkewFailure) return failCheck(name, detail, next);
  if (skew > kSkewWarning) return warnCheck(name, detail, next);
  return okCheck(name, detail);
}

}  // namespace

// Each step relies on the one before it, so the first failure ends the list and later steps are
// left out rather than reported as failed too. A full run gives four results: name, stream,
// exchange and clock.
std::vector<checkResult> checkManager(const agent::config& cfg, const doctorHost& doctor,
                                      const std::optional<agent::agentState>& state) {
  std::vector<checkResult> checks;
  auto manager = parseManagerURL(cfg.Manager);
  if (!manager) {
    checks.push_back(failCheck("manager url", manager.error().message(), "give --manager the Manager's https URL"));
    return checks;
  }
  // There are three outcomes: an error for a proxy setting that cannot be used, an empty optional
  // for a direct connection, or the proxy to go through.
  auto proxy = transport::ProxySettings::fromLookup(doctor.getenv).proxyFor(manager->scheme, manager->host,
                                                                             manager->port);
  if (!proxy) {
    checks.push_back(failCheck("manager proxy", proxy.error().message(), "fix or unset that proxy variable"));
    return checks;
  }

  // Through a proxy, the proxy resolves the Manager's name.
  const bool proxied = proxy->has_value();
  // With a proxy, this host only has to resolve the proxy's name, so the Manager's name is not
  // looked up here and may be unknown to the local DNS.
  const std::string lookedUp = proxied ? (*proxy)->host : manager->host;
  const std::string nextForName = "check the host name in " + (proxied ? proxyVariableFor(*manager) : "--manager") +
                                  " and this host's DNS settings";
  checks.push_back(checkNameResolution(proxied ? "proxy name" : "manager name", lookedUp,
                                       proxied ? (*proxy)->port : manager->port, doctor, nextForName));
  // back() is the check just added; without a resolved name the connection could only fail for the
  // same reason.
  if (checks.back().outcome == verdict::fail) return checks;
  checks.push_back(checkStream(*manager, *proxy, doctor));
  if (checks.back().outcome == verdict::fail) return checks;

  const std::string tlsName = manager->scheme == "https" ? "manager tls" : "manager http";
  // The exchange opens its own connection; the socket that checkStream opened is gone by now. That
  // earlier step serves to tell an unreachable Manager from a TLS or HTTP problem.
  auto httpTransport = managerTransport(cfg, doctor, state);
  if (!httpTransport) {
    checks.push_back(failCheck(tlsName, "cannot set up TLS: " + httpTransport.error().message(),
                               "fix the manager CA check first"));
    return checks;
  }
  auto response = askManager(**httpTransport, cfg.Manager, doctor);
  // Separated from the other errors because tlsNextStep goes by the error text and would give
  // advice on certificates, while a time-out after a working connection points to the wrong port.
  if (!response && base::isDeadlineExceeded(response.error())) {
    checks.push_back(failCheck(tlsName,
                               manager->hostPort() + ": no answer within " + base::formatDuration(doctor.timeLimit),
                               "the Manager took the connection but did not answer: check that --manager names "
                               "its TLS port"));
    return checks;
  }
  if (!response) {
    const std::string error = response.error().message();
    checks.push_back(failCheck(tlsName, manager->hostPort() + ": " + error, tlsNextStep(cfg, error)));
    return checks;
  }
  std::string how = manager->scheme == "https" ? "handshake verified" : "plain http, no TLS";
  // The first conditions match those under which managerTransport sets a loader; the last keeps
  // the text from mentioning a certificate the state does not hold.
  if (manager->scheme == "https" && cfg.RequireMTLS && state && !state->device_certificate.empty()) {
    how += " with the client certificate";
  }
  // The status is only shown, not judged: an answer of 404 still gives an ok check that ends in
  // "HTTP 404".
  checks.push_back(okCheck(tlsName, fmt::format("{}: {}, HTTP {}", manager->hostPort(), how, response->status)));
  // Uses the answer already received, so no second request is made. This host's time is read after
  // the exchange, so a slow answer makes the host look ahead by that delay.
  checks.push_back(checkClock(*response, doctor));
  return checks;
}

}  // namespace agentctl
