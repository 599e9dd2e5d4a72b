#include "base/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "base/crypto.h"

namespace base::certs {
namespace {

using crypto::openSslError;

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

Result<Owned<EVP_PKEY>> newP256Key() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openSslError("generate ECDSA P-256 key"));
  return key;
}

Result<std::string> bioContents(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || data == nullptr) return failf("read PEM output");
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // OpenSSL 3 writes PKCS #8 ("PRIVATE KEY") here.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openSslError("encode private key"));
  }
  return bioContents(bio.get());
}

Result<std::string> certificatePem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(openSslError("encode certificate"));
  return bioContents(bio.get());
}

Result<Owned<X509>> parseCertificate(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(openSslError("parse certificate PEM"));
  return cert;
}

Result<Owned<EVP_PKEY>> parsePrivateKey(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openSslError("parse private key PEM"));
  return key;
}

// 127 random bits: unique in practice and always a positive INTEGER.
Status setRandomSerial(X509* cert) {
  Owned<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return fail(openSslError("set serial number"));
  }
  return {};
}

Status setValidity(X509* cert, Duration lifetime) {
  long lifetimeSeconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  // A minute of slack for clocks running behind; a negative lifetime (an
  // already expired certificate) still starts before it ends.
  long notBeforeOffset = std::min(-60L, lifetimeSeconds - 60);
  if (X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffset) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), lifetimeSeconds) == nullptr) {
    return fail(openSslError("set validity"));
  }
  return {};
}

Status setCommonName(X509* cert, std::string_view commonName) {
  if (commonName.empty()) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return fail(openSslError("set common name"));
  }
  return {};
}

// A new certificate with serial, validity, subject and public key; the
// caller adds extensions and signs it.
Result<Owned<X509>> newCertificate(std::string_view commonName, Duration lifetime, EVP_PKEY* publicKey) {
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(openSslError("create certificate"));
  }
  if (auto ok = setRandomSerial(cert.get()); !ok) return fail(ok.error());
  if (auto ok = setValidity(cert.get(), lifetime); !ok) return fail(ok.error());
  if (auto ok = setCommonName(cert.get(), commonName); !ok) return fail(ok.error());
  if (X509_set_pubkey(cert.get(), publicKey) != 1) return fail(openSslError("set public key"));
  return cert;
}

// Adds an extension from a fixed configuration text (never from caller
// input, which could smuggle in extra fields).
Status addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(openSslError(fmt::format("add extension {}", OBJ_nid2sn(nid))));
  }
  return {};
}

Status pushName(GENERAL_NAMES* names, Owned<GENERAL_NAME> name) {
  if (sk_GENERAL_NAME_push(names, name.get()) == 0) return fail(openSslError("add subject alternative name"));
  name.release();  // now owned by the stack
  return {};
}

Status addSubjectAltNames(X509* cert, const CertOptions& options) {
  if (options.dnsNames.empty() && options.ipAddresses.empty()) return {};
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(openSslError("add subject alternative names"));
  for (const std::string& dns : options.dnsNames) {
    Owned<GENERAL_NAME> name(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return fail(openSslError("add DNS name"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    if (auto ok = pushName(names.get(), std::move(name)); !ok) return ok;
  }
  for (const std::string& ip : options.ipAddresses) {
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    if (bytes == nullptr) {
      ERR_clear_error();
      return failf("invalid IP address {}", quote(ip));
    }
    Owned<GENERAL_NAME> name(GENERAL_NAME_new());
    if (!name) {
      ASN1_OCTET_STRING_free(bytes);
      return fail(openSslError("add IP address"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, bytes);
    if (auto ok = pushName(names.get(), std::move(name)); !ok) return ok;
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(openSslError("add subject alternative names"));
  }
  return {};
}

const char* extendedKeyUsage(const CertOptions& options) {
  if (options.serverAuth && options.clientAuth) return "serverAuth,clientAuth";
  if (options.serverAuth) return "serverAuth";
  if (options.clientAuth) return "clientAuth";
  return nullptr;
}

// Ed25519 signs the message itself; every other key type signs a SHA-256 digest.
Status signWith(X509* cert, EVP_PKEY* key) {
  const EVP_MD* digest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert, key, digest) <= 0) return fail(openSslError("sign certificate"));
  return {};
}

struct LoadedCA {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
};

Result<LoadedCA> loadCA(const KeyAndCert& ca) {
  auto cert = parseCertificate(ca.certPem);
  if (!cert) return fail(Error::wrap("load CA certificate", cert.error()));
  auto key = parsePrivateKey(ca.keyPem);
  if (!key) return fail(Error::wrap("load CA key", key.error()));
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return failf("CA key does not match the CA certificate");
  }
  return LoadedCA{std::move(*cert), std::move(*key)};
}

// Everything a leaf needs besides its public key: subject, extensions, signature.
Result<Owned<X509>> signedLeaf(const LoadedCA& ca, EVP_PKEY* publicKey, const CertOptions& options) {
  auto cert = newCertificate(options.commonName, options.lifetime, publicKey);
  if (!cert) return fail(cert.error());
  X509* leaf = cert->get();
  if (X509_set_issuer_name(leaf, X509_get_subject_name(ca.cert.get())) != 1) {
    return fail(openSslError("set issuer"));
  }
  if (auto ok = addExtension(leaf, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !ok) return fail(ok.error());
  if (auto ok = addExtension(leaf, ca.cert.get(), NID_key_usage, "critical,digitalSignature"); !ok) return fail(ok.error());
  if (const char* usage = extendedKeyUsage(options)) {
    if (auto ok = addExtension(leaf, ca.cert.get(), NID_ext_key_usage, usage); !ok) return fail(ok.error());
  }
  if (auto ok = addExtension(leaf, ca.cert.get(), NID_subject_key_identifier, "hash"); !ok) return fail(ok.error());
  if (auto ok = addExtension(leaf, ca.cert.get(), NID_authority_key_identifier, "keyid:always"); !ok) {
    return fail(ok.error());
  }
  if (auto ok = addSubjectAltNames(leaf, options); !ok) return fail(ok.error());
  if (auto ok = signWith(leaf, ca.key.get()); !ok) return fail(ok.error());
  return cert;
}

Result<KeyAndCert> createCAUnwrapped(std::string_view commonName, Duration lifetime) {
  auto key = newP256Key();
  if (!key) return fail(key.error());
  auto cert = newCertificate(commonName, lifetime, key->get());
  if (!cert) return fail(cert.error());
  X509* ca = cert->get();
  if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1) return fail(openSslError("set issuer"));
  if (auto ok = addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE"); !ok) return fail(ok.error());
  if (auto ok = addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"); !ok) {
    return fail(ok.error());
  }
  if (auto ok = addExtension(ca, ca, NID_subject_key_identifier, "hash"); !ok) return fail(ok.error());
  if (auto ok = signWith(ca, key->get()); !ok) return fail(ok.error());
  auto certPem = certificatePem(ca);
  if (!certPem) return fail(certPem.error());
  auto keyPem = privateKeyPem(key->get());
  if (!keyPem) return fail(keyPem.error());
  return KeyAndCert{std::move(*certPem), std::move(*keyPem)};
}

Result<KeyAndCert> issueUnwrapped(const KeyAndCert& ca, const CertOptions& options) {
  auto loaded = loadCA(ca);
  if (!loaded) return fail(loaded.error());
  auto key = newP256Key();
  if (!key) return fail(key.error());
  auto cert = signedLeaf(*loaded, key->get(), options);
  if (!cert) return fail(cert.error());
  auto certPem = certificatePem(cert->get());
  if (!certPem) return fail(certPem.error());
  auto keyPem = privateKeyPem(key->get());
  if (!keyPem) return fail(keyPem.error());
  return KeyAndCert{std::move(*certPem), std::move(*keyPem)};
}

Result<std::string> issueForEd25519Unwrapped(const KeyAndCert& ca, std::string_view publicKey32,
                                             const CertOptions& options) {
  if (publicKey32.size() != 32) {
    return failf("Ed25519 public key is {} bytes, want 32", publicKey32.size());
  }
  Owned<EVP_PKEY> publicKey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey32.data()), publicKey32.size()));
  if (!publicKey) return fail(openSslError("load Ed25519 public key"));
  auto loaded = loadCA(ca);
  if (!loaded) return fail(loaded.error());
  auto cert = signedLeaf(*loaded, publicKey.get(), options);
  if (!cert) return fail(cert.error());
  return certificatePem(cert->get());
}

}  // namespace

Result<KeyAndCert> createCA(std::string_view commonName, Duration lifetime) {
  auto result = createCAUnwrapped(commonName, lifetime);
  if (!result) return fail(Error::wrap("create CA", result.error()));
  return result;
}

Result<KeyAndCert> issue(const KeyAndCert& ca, const CertOptions& options) {
  auto result = issueUnwrapped(ca, options);
  if (!result) return fail(Error::wrap("issue certificate", result.error()));
  return result;
}

Result<std::string> issueForEd25519PublicKey(const KeyAndCert& ca, std::string_view publicKey32,
                                             const CertOptions& options) {
  auto result = issueForEd25519Unwrapped(ca, publicKey32, options);
  if (!result) return fail(Error::wrap("issue Ed25519 certificate", result.error()));
  return result;
}

Result<Time> certificateNotAfter(std::string_view certPem) {
  auto cert = parseCertificate(certPem);
  if (!cert) return fail(cert.error());
  std::tm parts{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &parts) != 1) {
    return fail(openSslError("read certificate expiry"));
  }
  Time expiry;
  expiry.unixSeconds = static_cast<int64_t>(timegm(&parts));
  return expiry;
}

}  // namespace base::certs
