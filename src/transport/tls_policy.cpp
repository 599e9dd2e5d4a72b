#include "transport/tls_policy.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace transport {

namespace asio = boost::asio;

namespace {

// What an SSL_CTX carries for its callbacks; freed with the context.
struct ContextState {
  std::shared_ptr<const TlsPolicy> policy;
  std::shared_ptr<HandshakeNotes> notes;
};

void freeContextState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextState*>(state);
}

int contextStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeContextState);
  return index;
}

int connectionStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeContextState);
  return index;
}

// A connection on a shared context carries its own state; otherwise the
// context carries it.
ContextState* stateOf(const SSL* ssl) {
  if (auto* own = static_cast<ContextState*>(SSL_get_ex_data(ssl, connectionStateIndex()))) return own;
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextStateIndex()));
}

std::string openSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown OpenSSL failure";
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isIpAddress(std::string_view host) {
  std::string text(withoutBrackets(host));
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

base::Status verifyPeerName(SSL_CTX* ctx, std::string_view name) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  std::string text(withoutBrackets(name));
  int ok = isIpAddress(text) ? X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, text.data(), text.size());
  if (ok != 1) return base::failf("set TLS server name {}: {}", base::quote(text), openSslReason());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

// The server name replaces the URL's host in the ClientHello too, the way a
// load balancer in front of the Manager expects it. The name is set when the
// handshake starts, after whatever SNI the caller set from the URL's host.
void sendServerName(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  ContextState* state = stateOf(ssl);
  if (state == nullptr) return;
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), state->policy->serverName().c_str());
}

base::Status presentCertificate(SSL* ssl, const base::crypto::TlsCertificate& cert, X509* leaf) {
  if (!cert.key) return base::failf("client certificate has no private key");
  if (SSL_use_certificate(ssl, leaf) != 1 || SSL_use_PrivateKey(ssl, cert.key.get()) != 1) {
    return base::failf("use client certificate: {}", openSslReason());
  }
  SSL_clear_chain_certs(ssl);
  for (const auto& extra : cert.chain) {
    if (extra && extra.get() != leaf && SSL_add1_chain_cert(ssl, extra.get()) != 1) {
      return base::failf("use client certificate chain: {}", openSslReason());
    }
  }
  return {};
}

// Runs only when the server asks for a certificate. Returning 0 aborts the
// handshake; the reason stays in the notes for the request's error.
int supplyClientCertificate(SSL* ssl, void*) {
  ContextState* state = stateOf(ssl);
  if (state == nullptr || !state->policy->clientCertificate()) return 1;  // nothing to present
  base::Status status;
  try {
    auto cert = state->policy->clientCertificate()();
    if (!cert) {
      status = base::fail(cert.error());
    } else {
      X509* leaf = cert->leaf ? cert->leaf.get() : cert->chain.empty() ? nullptr : cert->chain.front().get();
      if (leaf == nullptr) return 1;  // nothing to present
      status = presentCertificate(ssl, *cert, leaf);
    }
  } catch (const std::exception& e) {
    status = base::failf("load client certificate: {}", e.what());
  }
  if (status) return 1;
  if (state->notes) state->notes->noteClientCertificateError(status.error());
  return 0;
}

void attachState(SSL_CTX* ctx, ContextState* state) {
  int index = contextStateIndex();
  delete static_cast<ContextState*>(SSL_CTX_get_ex_data(ctx, index));
  SSL_CTX_set_ex_data(ctx, index, state);
}

}  // namespace

void HandshakeNotes::noteClientCertificateError(base::Error err) {
  std::lock_guard lock(mutex_);
  clientCertificateError_ = std::move(err);
}

std::optional<base::Error> HandshakeNotes::clientCertificateError() const {
  std::lock_guard lock(mutex_);
  return clientCertificateError_;
}

base::Result<std::shared_ptr<const TlsPolicy>> TlsPolicy::create(TlsOptions options) {
  std::string serverName(base::trimSpace(options.serverName));
  bool hasBundle = !base::isBlank(options.caBundlePath);
  bool customised = hasBundle || !serverName.empty() || static_cast<bool>(options.clientCertificate);
  CertificatePool roots;
  if (hasBundle) {
    auto pool = loadCertificatePool(options.caBundlePath, options.includeSystemRoots);
    if (!pool) return base::fail(pool.error());
    roots = std::move(*pool);
  } else if (customised) {
    auto pool = systemCertificatePool();
    if (!pool) return base::fail(pool.error());
    roots = std::move(*pool);
  }
  return std::make_shared<const TlsPolicy>(customised, std::move(serverName), std::move(roots),
                                           std::move(options.clientCertificate));
}

namespace {

base::Result<X509_STORE*> trustedRoots(const TlsPolicy& policy) {
  if (policy.customised()) return policy.roots().store.get();
  auto system = systemCertificatePool();
  if (!system) return base::fail(system.error());
  // The pool cache keeps the store alive while its files are unchanged, and
  // every context holding it keeps a reference of its own.
  return system->store.get();
}

// Everything but the per-connection state, which the callbacks find through
// stateOf.
base::Status configureContext(SSL_CTX* ctx, const TlsPolicy& policy, X509_STORE* roots, std::string_view urlHost) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx, roots);
  if (!policy.customised()) {
    if (!urlHost.empty()) return verifyPeerName(ctx, urlHost);
    return {};
  }

  int minimum = SSL_CTX_get_min_proto_version(ctx);
  if (minimum == 0 || minimum < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const std::string& name = policy.serverName();
  if (!name.empty() || !urlHost.empty()) {
    if (auto status = verifyPeerName(ctx, name.empty() ? urlHost : name); !status) return status;
  }
  if (!name.empty() && !isIpAddress(name)) SSL_CTX_set_info_callback(ctx, sendServerName);
  if (policy.clientCertificate()) SSL_CTX_set_cert_cb(ctx, supplyClientCertificate, nullptr);
  return {};
}

// What makes two requests' contexts interchangeable. The loader itself is
// per connection; only whether there is one changes the context.
struct SharedContextKey {
  X509_STORE* roots;
  bool customised;
  bool clientCertificate;
  std::string serverName;
  std::string urlHost;
  bool operator==(const SharedContextKey&) const = default;
};

// Few entries in practice: one Manager, one trust setting at a time.
constexpr size_t kSharedContextLimit = 8;

class SharedContexts {
 public:
  base::Result<std::shared_ptr<asio::ssl::context>> get(const TlsPolicy& policy, std::string_view urlHost) {
    auto roots = trustedRoots(policy);
    if (!roots) return base::fail(roots.error());
    SharedContextKey key{*roots, policy.customised(), static_cast<bool>(policy.clientCertificate()),
                         policy.serverName(), std::string(urlHost)};
    std::lock_guard lock(mutex_);
    for (const auto& [cached, context] : entries_) {
      if (cached == key) return context;
    }
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto configured = configureContext(context->native_handle(), policy, *roots, urlHost); !configured) {
      return base::fail(configured.error());
    }
    // A changed bundle leaves its old contexts unused; dropping them all
    // once in a while is simpler than tracking which.
    if (entries_.size() >= kSharedContextLimit) entries_.clear();
    entries_.emplace_back(std::move(key), context);
    return context;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<SharedContextKey, std::shared_ptr<asio::ssl::context>>> entries_;
};

}  // namespace

base::Status applyTlsPolicy(SSL_CTX* ctx, const std::shared_ptr<const TlsPolicy>& policy, std::string_view urlHost,
                            std::shared_ptr<HandshakeNotes> notes) {
  auto roots = trustedRoots(*policy);
  if (!roots) return base::fail(roots.error());
  if (auto configured = configureContext(ctx, *policy, *roots, urlHost); !configured) return configured;
  if (policy->customised()) attachState(ctx, new ContextState{policy, std::move(notes)});
  return {};
}

base::Result<std::shared_ptr<asio::ssl::context>> sharedTlsContext(const std::shared_ptr<const TlsPolicy>& policy,
                                                                   std::string_view urlHost) {
  static SharedContexts contexts;
  try {
    return contexts.get(*policy, urlHost);
  } catch (const std::exception& e) {
    return base::failf("set up TLS: {}", e.what());
  }
}

void attachConnectionState(SSL* ssl, const std::shared_ptr<const TlsPolicy>& policy,
                           std::shared_ptr<HandshakeNotes> notes) {
  int index = connectionStateIndex();
  delete static_cast<ContextState*>(SSL_get_ex_data(ssl, index));
  SSL_set_ex_data(ssl, index, new ContextState{policy, std::move(notes)});
}

}  // namespace transport
