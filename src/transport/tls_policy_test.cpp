// The TLS policy against real handshakes with certificates made in the test.
#include "transport/tls_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/https_server.h"
#include "support/testsupport.h"
#include "transport/http_client.h"
#include "transport/test_pki.h"

namespace transport {
namespace {

using testing::mustCA;
using testing::mustIssue;
using testing::serverCertOptions;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;
using testsupport::HttpsServerOptions;

// Runs TLS handshakes between the HTTP client, or a bare OpenSSL client, and a local HTTPS server,
// and checks who is trusted and which client certificate is presented. Each test starts with a
// temporary directory and a new CA whose certificate is written there; serve starts a server and
// get sends one request to it with the settings under test. The caching tests compare pointers of
// stores and contexts: equal settings must give the same object, a changed file or name another
// one. The tests of system roots set SSL_CERT_DIR or SSL_CERT_FILE before they build a policy or
// pool, because the roots are chosen from them.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);

HttpReply answerOk(const HttpRequest&) { return HttpReply{200, {}, "hello"}; }

class TlsPolicyTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the CA and its bundle file are new
  // each time and a test may replace the bundle without affecting another.
  void SetUp() override {
    ca_ = mustCA("test manager CA");
    caPath_ = dir_.file("ca.pem");
    testsupport::writeFile(caPath_, ca_.certPem);
  }

  // With a blank clientCaPem the server asks for no client certificate; with a CA it refuses
  // clients that present none issued by it. The caller holds the returned server for as long as it
  // sends requests.
  std::unique_ptr<HttpsServer> serve(const base::certs::KeyAndCert& cert, std::string clientCaPem = {},
                                     HttpsServer::Handler handler = answerOk) {
    HttpsServerOptions options{cert.certPem, cert.keyPem, std::move(clientCaPem)};
    return std::make_unique<HttpsServer>(options, std::move(handler));
  }

  // Builds a new client for each call, so two calls share only what the transport keeps outside
  // its clients. A failure to build the client comes back in the same form as a failed request.
  base::Result<Response> get(const std::string& caPath, const std::string& serverName,
                             ClientCertificateLoader loader, const std::string& url) {
    auto client = NewHTTPClient(caPath, serverName, std::move(loader), kExchangeTimeout);
    if (!client) return base::fail(client.error());
    return client->send(base::Context::background(), Request{"GET", url, {}, {}}, 1 << 20);
  }

  testsupport::TempDir dir_;
  // Issues the server and device certificates except where a test makes a CA of its own. The file
  // at caPath_ starts out with its certificate alone, without the key.
  base::certs::KeyAndCert ca_;
  std::string caPath_;
};

TEST_F(TlsPolicyTest, TrustsServerThroughCaBundle) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})));
  auto response = get(caPath_, "", {}, server->url("/x"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
}

TEST_F(TlsPolicyTest, RefusesServerOutsideTrustedRoots) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})));
  auto otherCaPath = dir_.file("other.pem");
  testsupport::writeFile(otherCaPath, mustCA("some other CA").certPem);
  struct Case {
    const char* name;
    std::string caPath;
    std::string serverName;
  };
  // The host matches the certificate in all three rows, so the chain is the only ground for
  // refusal. The first row sets no option; the second sets only a name, which must not change
  // where roots come from.
  const Case cases[] = {
      {"platform defaults", "", ""},
      {"server name alone keeps the system roots", "", "127.0.0.1"},
      {"bundle of another CA", otherCaPath, ""},
  };
  for (const auto& c : cases) {
    auto response = get(c.caPath, c.serverName, {}, server->url("/"));
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_TRUE(response.error().message().starts_with("Get " + base::quote(server->url("/")) + ": "))
        << c.name << ": " << response.error().message();
    // The prefix checked above only names the request; the word certificate is what ties the
    // failure to verification rather than to the connection.
    EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
        << c.name << ": " << response.error().message();
  }
}

TEST_F(TlsPolicyTest, ServerNameReplacesUrlHostInVerificationAndClientHello) {
  // Sends back the name the server received in the ClientHello, so one request shows both uses of
  // the option: the name verified and the name announced.
  auto echoServerName = [](const HttpRequest& request) { return HttpReply{200, {}, request.tlsServerName}; };
  auto server = serve(mustIssue(ca_, serverCertOptions({"manager.test"}, {})), {}, echoServerName);
  struct Case {
    std::string serverName;
    bool passes;
  };
  const Case cases[] = {
      {"manager.test", true},
      {"  manager.test\n", true},  // trimmed
      {"", false},                 // the URL's host, 127.0.0.1, is not in the certificate
      {"other.test", false},
  };
  for (const auto& c : cases) {
    auto response = get(caPath_, c.serverName, {}, server->url("/"));
    EXPECT_EQ(response.has_value(), c.passes)
        << base::quote(c.serverName) << ": " << (response ? "passed" : response.error().message());
    if (response) {
      // For the padded input the echoed name has neither the spaces nor the newline, so the
      // trimmed form is what goes out on the wire.
      EXPECT_EQ(response->body, "manager.test");
    }
  }
}

TEST_F(TlsPolicyTest, PresentsEd25519DeviceCertificateFromLoader) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})), ca_.certPem);
  auto device = testing::mustDeviceCertificate(ca_);
  int loads = 0;
  auto loader = [&loads, inner = testing::loaderFor(device)] {
    ++loads;
    return inner();
  };
  auto response = get(caPath_, "", loader, server->url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // One call in all: building the client and preparing its context do not run the loader, only the
  // handshake does.
  EXPECT_EQ(loads, 1);
  auto keys = server->clientPublicKeys();
  ASSERT_EQ(keys.size(), 1u);
  // Comparing the key the server saw with this device's key rules out a handshake that passed with
  // some other certificate of the same CA.
  EXPECT_EQ(testing::rawEd25519Key(keys[0]), device.publicKey);
}

// Requests share a prepared context but never a connection's state: each
// presents its own loader's certificate in a full handshake of its own.
TEST_F(TlsPolicyTest, RequestsOnASharedContextPresentTheirOwnCertificates) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})), ca_.certPem);
  auto first = testing::mustDeviceCertificate(ca_);
  auto second = testing::mustDeviceCertificate(ca_);
  // The order first, second, first catches state left in the shared context: a context that kept
  // its first loader would give the wrong keys[1], and one that kept the latest would give the
  // wrong keys[2].
  for (const auto* device : {&first, &second, &first}) {
    auto response = get(caPath_, "", testing::loaderFor(*device), server->url("/"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
  }
  auto keys = server->clientPublicKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(testing::rawEd25519Key(keys[0]), first.publicKey);
  EXPECT_EQ(testing::rawEd25519Key(keys[1]), second.publicKey);
  EXPECT_EQ(testing::rawEd25519Key(keys[2]), first.publicKey);
}

TEST_F(TlsPolicyTest, SharedContextFollowsRootsAndNames) {
  auto policy = [&](const std::string& bundle, const std::string& serverName) {
    auto created = TlsPolicy::create(TlsOptions{bundle, serverName, {}, true});
    EXPECT_TRUE(created.has_value());
    return *created;
  };
  auto context = [](const std::shared_ptr<const TlsPolicy>& p, std::string_view host) {
    auto shared = sharedTlsContext(p, host);
    EXPECT_TRUE(shared.has_value()) << shared.error().message();
    return *shared;
  };
  // Held to the end of the test, so its address cannot be reused by a later context and unequal
  // pointers below do mean different objects.
  auto base = context(policy(caPath_, ""), "127.0.0.1");
  // The two policies are separate objects, so the match rests on their settings and not on the
  // policy's own address.
  EXPECT_EQ(context(policy(caPath_, ""), "127.0.0.1"), base) << "same settings, same context";
  EXPECT_NE(context(policy(caPath_, "manager.test"), "127.0.0.1"), base);
  // Only the URL's host differs here. With no server name set it is the name to verify, which is
  // part of the context, so the two hosts cannot share one.
  EXPECT_NE(context(policy(caPath_, ""), "127.0.0.2"), base);
  // A changed bundle is a new store, so a new context that trusts it.
  testsupport::writeFile(caPath_ + ".new", ca_.certPem + mustCA("added CA").certPem);
  // The path stays the same string while another file takes its place, so a lookup by path alone
  // would wrongly return the old context.
  std::filesystem::rename(caPath_ + ".new", caPath_);
  EXPECT_NE(context(policy(caPath_, ""), "127.0.0.1"), base);
}

TEST_F(TlsPolicyTest, ServerRequiringClientCertificateRefusesWhenNoneIsPresented) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})), ca_.certPem);
  auto otherCa = mustCA("not the Manager's CA");
  struct Case {
    const char* name;
    ClientCertificateLoader loader;
  };
  // The first loader is an empty std::function, the second returns a default certificate whose
  // chain is empty; both mean that none is presented. The third presents a valid certificate from
  // a CA the server does not accept.
  const Case cases[] = {
      {"no loader", {}},
      {"loader without certificate", [] { return base::Result<base::crypto::TlsCertificate>(); }},
      {"certificate of another CA", testing::loaderFor(testing::mustDeviceCertificate(otherCa))},
  };
  for (const auto& c : cases) {
    auto response = get(caPath_, "", c.loader, server->url("/"));
    // Only failure is required, not a wording: in TLS 1.3 the client can finish its side before
    // the server has judged the certificate, so the refusal may show up only when the response is
    // read.
    EXPECT_FALSE(response.has_value()) << c.name;
  }
  // The third case did send a certificate, yet its key must not be recorded, since the server
  // never accepted that handshake.
  EXPECT_TRUE(server->clientPublicKeys().empty());
}

TEST_F(TlsPolicyTest, LoaderErrorFailsRequestWithItsMessage) {
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})), ca_.certPem);
  auto loader = [] {
    return base::Result<base::crypto::TlsCertificate>(
        base::fail(base::Error("device TLS certificate chain is empty")));
  };
  auto response = get(caPath_, "", loader, server->url("/path"));
  ASSERT_FALSE(response.has_value());
  // The whole message is compared, so the loader's text must follow the request's prefix directly,
  // with no OpenSSL wording around it. HandshakeNotes carries that text from the handshake to the
  // request.
  EXPECT_EQ(response.error().message(),
            "Get " + base::quote(server->url("/path")) + ": device TLS certificate chain is empty");
}

TEST_F(TlsPolicyTest, LoaderIsNotCalledWhenServerAsksForNoCertificate) {
  // No client CA is passed, so the server sends no certificate request and the client has no
  // reason to load one.
  auto server = serve(mustIssue(ca_, serverCertOptions({}, {"127.0.0.1"})));
  int loads = 0;
  auto loader = [&loads] {
    ++loads;
    // Returns an error rather than an empty certificate, so an unwanted call would fail the
    // request as well as raise the count.
    return base::Result<base::crypto::TlsCertificate>(base::fail(base::Error("must not be called")));
  };
  auto response = get(caPath_, "", loader, server->url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(loads, 0);
}

TEST_F(TlsPolicyTest, CaBundleErrorsFailBuildingTheClient) {
  testsupport::writeFile(dir_.file("empty.pem"), "");
  // A well-formed PEM block of another type: it must be passed over and not be taken for a
  // certificate.
  testsupport::writeFile(dir_.file("key-only.pem"), testing::mustDeviceCertificate(ca_).keyPem);
  testsupport::writeFile(dir_.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
  struct Case {
    std::string path;
    std::string message;
  };
  // The message for the absent file goes on with the cause, so messages are compared by their
  // beginning. A file with nothing in it, one with only a key and one with a broken block all
  // count as having no certificate.
  const Case cases[] = {
      {dir_.file("missing.pem"), "read TLS CA bundle: "},
      {dir_.file("empty.pem"), "TLS CA bundle does not contain a certificate"},
      {dir_.file("key-only.pem"), "TLS CA bundle does not contain a certificate"},
      {dir_.file("garbage.pem"), "TLS CA bundle does not contain a certificate"},
  };
  for (const auto& c : cases) {
    auto client = NewHTTPClient(c.path, "", {}, kExchangeTimeout);
    ASSERT_FALSE(client.has_value()) << c.path;
    EXPECT_TRUE(client.error().message().starts_with(c.message)) << client.error().message();
  }
  auto missing = loadCertificatePool(dir_.file("missing.pem"), true);
  ASSERT_FALSE(missing.has_value());
  // The prefix put before the message must not hide the cause: a caller can still tell that the
  // file does not exist.
  EXPECT_TRUE(base::isNotFound(missing.error())) << missing.error().message();
}

TEST_F(TlsPolicyTest, PoolHoldsEveryBundleCertificateAndSystemRootsOnlyWhenAsked) {
  // Plain text and a private key stand between and before the certificates. The loader has to step
  // over both, so three PEM blocks give a count of 2.
  std::string bundle = "leading text\n" + ca_.certPem + testing::mustDeviceCertificate(ca_).keyPem +
                       mustCA("second CA").certPem;
  testsupport::writeFile(dir_.file("bundle.pem"), bundle);

  auto bundleOnly = loadCertificatePool(dir_.file("bundle.pem"), false);
  ASSERT_TRUE(bundleOnly.has_value()) << bundleOnly.error().message();
  EXPECT_EQ(bundleOnly->bundleCertificates, 2u);
  // Exactly the two bundle certificates are in the store, which shows that no system root was
  // added.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(bundleOnly->store.get())), 2);

  auto withSystem = loadCertificatePool(dir_.file("bundle.pem"), true);
  ASSERT_TRUE(withSystem.has_value()) << withSystem.error().message();
  // The count covers the bundle alone even when system roots are included. The size of the store
  // is not checked, since it may depend on the machine.
  EXPECT_EQ(withSystem->bundleCertificates, 2u);
}

// A heartbeat must not parse certificates again: the store is kept while
// the files it came from keep their stamps, and rebuilt once one changes.
TEST_F(TlsPolicyTest, ParsedTrustStoreIsReusedUntilItsFilesChange) {
  const std::string bundle = dir_.file("bundle.pem");
  testsupport::writeFile(bundle, ca_.certPem);
  auto first = loadCertificatePool(bundle, true);
  auto again = loadCertificatePool(bundle, true);
  ASSERT_TRUE(first.has_value() && again.has_value());
  // The store is compared by address, so a second parse of the same file would fail here even
  // though its content is equal. first keeps its store alive, so the later comparisons cannot meet
  // a reused address.
  EXPECT_EQ(first->store, again->store);
  auto bundleOnly = loadCertificatePool(bundle, false);
  ASSERT_TRUE(bundleOnly.has_value());
  EXPECT_NE(bundleOnly->store, first->store) << "with and without system roots are different stores";

  // Replaced by rename, as configuration tools do: the next client trusts the new CA.
  auto otherCa = mustCA("replacement CA");
  testsupport::writeFile(bundle + ".new", ca_.certPem + otherCa.certPem);
  std::filesystem::rename(bundle + ".new", bundle);
  auto changed = loadCertificatePool(bundle, true);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->store, first->store);
  EXPECT_EQ(changed->bundleCertificates, 2u);
  // This server's certificate comes from the replacement CA, so the request passes only if the new
  // client took its roots from the changed bundle.
  auto server = serve(mustIssue(otherCa, serverCertOptions({}, {"127.0.0.1"})));
  auto response = get(bundle, "", {}, server->url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().message();

  // A removed bundle is an error again, not a stale store.
  std::filesystem::remove(bundle);
  EXPECT_FALSE(loadCertificatePool(bundle, true).has_value());
}

// The websocket client applies the policy to its own SSL_CTX and passes the
// URL's host, which is verified unless a server name replaces it.
class RawHandshake {
 public:
  // Borrows the context. The caller keeps it alive at least until connect has called SSL_new,
  // which takes a reference of its own.
  explicit RawHandshake(SSL_CTX* ctx) : ctx_(ctx) {}
  // SSL_free accepts null, which ssl_ still is when the TCP connection failed. SSL_set_fd does not
  // hand over the descriptor, so it is closed here, after the SSL that uses it.
  ~RawHandshake() {
    SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  // Blocks until the handshake ends, and returns false for a failed TCP connection as well as for
  // a failed handshake. Call it once per object, as it stores a new socket and SSL each time.
  bool connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The value 1 means that the client's side is complete, verification of the server included; 0
    // and negative values are failures. Under TLS 1.3 this can come before the server has checked
    // the client's certificate.
    return SSL_connect(ssl_) == 1;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

TEST_F(TlsPolicyTest, PolicyOnPlainSslContextVerifiesHostAndSuppliesCertificate) {
  auto server = serve(mustIssue(ca_, serverCertOptions({"manager.test"}, {})), ca_.certPem);
  auto device = testing::mustDeviceCertificate(ca_);
  struct Case {
    std::string serverName;
    std::string urlHost;
    bool passes;
  };
  // The connection goes to loopback in all rows; urlHost is only the name handed to the policy.
  // The rows differ in which name is compared with manager.test: the host in the first two, the
  // server name in the third.
  const Case cases[] = {
      {"", "manager.test", true},
      {"", "127.0.0.1", false},
      {"manager.test", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto policy = TlsPolicy::create(TlsOptions{caPath_, c.serverName, testing::loaderFor(device)});
    ASSERT_TRUE(policy.has_value());
    // A new OpenSSL client context does not verify its peer by default, so the refusal in the
    // second row comes from the policy.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto notes = std::make_shared<HandshakeNotes>();
    ASSERT_TRUE(applyTlsPolicy(ctx.get(), *policy, c.urlHost, notes).has_value());
    RawHandshake handshake(ctx.get());
    EXPECT_EQ(handshake.connect(server->port()), c.passes) << c.serverName << " / " << c.urlHost;
    // A failing loader would leave its error here. In the refused row the handshake ends over the
    // server's name, so nothing is noted there either.
    EXPECT_FALSE(notes->clientCertificateError().has_value());
  }
}

// Sets an environment variable for one test, or removes it; restores it after.
class ScopedEnvironment {
 public:
  // Copies the old value, because the pointer from getenv may no longer be valid after setenv.
  // Only the pointer to name is kept, so it must outlive the object; the callers pass literals.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back what the constructor found: a variable that was unset is removed again, not left as
  // an empty string. Scopes nested on one variable end in reverse order, so the outermost restores
  // the original.
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// OpenSSL's name for a root in a certificate directory: the subject hash.
std::string hashedName(const std::string& certPem) {
  // The BIO reads from the string's own memory without copying it, so certPem must stay unchanged
  // until the certificate is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  char name[16];
  // Eight hex digits of the hash, then a number that tells apart subjects with the same hash,
  // starting at 0. A hash of 0x1a2b3c gives 001a2b3c.0, whose ten characters and terminator fit
  // the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return name;
}

// The system roots are the certificate directory, searched as chains need
// them, or the file SSL_CERT_FILE names.
TEST_F(TlsPolicyTest, SystemRootsComeFromTheCertificateDirectoryOrANamedFile) {
  // A CA apart from ca_: the bundle rows pass caPath_, which cannot vouch for this server, so
  // trust can come only from the system roots.
  auto systemCa = mustCA("system root CA");
  auto server = serve(mustIssue(systemCa, serverCertOptions({}, {"127.0.0.1"})));
  const std::string rootsDir = dir_.file("roots");
  const std::string emptyDir = dir_.file("empty");
  std::filesystem::create_directories(rootsDir);
  std::filesystem::create_directories(emptyDir);
  // OpenSSL looks a root up in a directory by its hashed file name; under another name the
  // certificate would not be found.
  testsupport::writeFile(rootsDir + "/" + hashedName(systemCa.certPem), systemCa.certPem);

  const std::string systemFile = dir_.file("system.pem");
  testsupport::writeFile(systemFile, systemCa.certPem);
  struct Case {
    const char* name;
    std::string certDir;
    std::string certFile;  // blank: SSL_CERT_FILE unset
    std::string caBundle;
    bool includeSystemRoots;
    bool trusted;
  };
  // The second and third rows differ only in includeSystemRoots, so that flag alone decides
  // between trust and refusal. The last two differ only in the named file.
  const Case cases[] = {
      {"platform defaults from the directory", rootsDir, "", "", true, true},
      {"bundle plus the directory", rootsDir, "", caPath_, true, true},
      {"bundle alone leaves the directory out", rootsDir, "", caPath_, false, false},
      {"an empty directory trusts nothing", emptyDir, "", "", true, false},
      {"a named file beside an empty directory", emptyDir, systemFile, "", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnvironment certDir("SSL_CERT_DIR", c.certDir.c_str());
    // Null removes a value inherited from the machine, which could otherwise bring in roots of its
    // own. Both variables stay set through the handshake, because a directory is searched only
    // when a chain needs a root.
    ScopedEnvironment certFile("SSL_CERT_FILE", c.certFile.empty() ? nullptr : c.certFile.c_str());
    auto policy = TlsPolicy::create(TlsOptions{c.caBundle, "", {}, c.includeSystemRoots});
    ASSERT_TRUE(policy.has_value()) << c.name;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(applyTlsPolicy(ctx.get(), *policy, "127.0.0.1", std::make_shared<HandshakeNotes>()).has_value());
    RawHandshake handshake(ctx.get());
    EXPECT_EQ(handshake.connect(server->port()), c.trusted) << c.name;
  }

  // The HTTP client applies the same roots to its own handshakes.
  ScopedEnvironment certDir("SSL_CERT_DIR", rootsDir.c_str());
  ScopedEnvironment certFile("SSL_CERT_FILE", nullptr);
  // No bundle, name or loader is given, so this covers the path where the policy is not
  // customised.
  auto response = get("", "", {}, server->url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

TEST_F(TlsPolicyTest, SystemRootsFromANamedFileAreParsedOnceWhileUnchanged) {
  const std::string systemFile = dir_.file("system.pem");
  testsupport::writeFile(systemFile, ca_.certPem);
  ScopedEnvironment certFile("SSL_CERT_FILE", systemFile.c_str());
  auto first = systemCertificatePool();
  auto again = systemCertificatePool();
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->store, again->store);

  // Written in place this time, not renamed. The second certificate makes the file longer, so it
  // differs in more than its time.
  testsupport::writeFile(systemFile, ca_.certPem + mustCA("another root").certPem);
  auto changed = systemCertificatePool();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->store, first->store);

  // A second scope on the same variable: it ends first and puts systemFile back, then certFile
  // restores the value from before the test.
  ScopedEnvironment otherFile("SSL_CERT_FILE", caPath_.c_str());
  auto moved = systemCertificatePool();
  ASSERT_TRUE(moved.has_value());
  // Neither file changed, only the path in the variable, so the variable has to be read again for
  // each pool.
  EXPECT_NE(moved->store, changed->store);
}

}  // namespace
}  // namespace transport
