// Checks of who runs the doctor and of the agent's identity on disk.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <memory>

#include "agentctl/doctor_checks.h"
#include "base/fsx.h"
#include "base/strings.h"
#include "transport/certificate_pool.h"

namespace agentctl {
namespace {

using namespace std::chrono_literals;

// The agent renews its certificate this close to the end; one still this
// close has not been renewed yet.
constexpr base::Duration kCertificateWarning = 6h;

checkResult checkRoot(const agent::config& cfg, const doctorHost& host) {
  const uid_t uid = host.effectiveUser();
  if (uid == 0) return okCheck("root", "running as root");
  const std::string detail = fmt::format("running as uid {}, the agent runs as root", uid);
  const std::string next = "run the doctor as root: sudo ondrel-agentctl doctor";
  // The flag only lowers the verdict from fail to warn; the detail and the next step stay the
  // same.
  if (cfg.AllowNonRoot) return warnCheck("root", detail + " (--allow-non-root is set)", next);
  return failCheck("root", detail, next);
}

// The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and sticky
// bits: 0100600 prints as 0600.
std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The state file holds the device key: nobody but its owner may read it,
// nor replace it through its directory.
std::vector<checkResult> checkStateModes(const agent::config& cfg) {
  std::vector<checkResult> checks;
  const std::string dir = base::fsx::dirName(cfg.StatePath);
  struct stat info {};
  // Without a reachable directory there is no file to look at either, so this one warning is the
  // whole result. It is no failure, because a host that has not enrolled yet has no such
  // directory.
  if (::stat(dir.c_str(), &info) != 0) {
    checks.push_back(warnCheck("state directory", dir + ": " + std::strerror(errno),
                               "the agent creates it when it enrolls; check --state"));
    return checks;
  }
  // Only write access for group or others counts here, as that is what allows the file to be
  // replaced: 0755 passes, 0775 fails.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    checks.push_back(failCheck("state directory", dir + " has mode " + octal(info.st_mode) + ", writable by others",
                               "chmod go-w " + dir));
  } else {
    checks.push_back(okCheck("state directory", dir + " mode " + octal(info.st_mode)));
  }
  // A missing state file is not reported here; checkEnrollment tries to load the same path and
  // gives the verdict on it.
  if (::stat(cfg.StatePath.c_str(), &info) != 0) return checks;
  // Stricter than for the directory: one group or other bit of whatever kind is enough, so 0640
  // fails and 0600 passes.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    checks.push_back(failCheck("state file", cfg.StatePath + " has mode " + octal(info.st_mode) +
                                                 ", open to others, and holds the device key",
                               "chmod 600 " + cfg.StatePath));
  } else {
    checks.push_back(okCheck("state file", cfg.StatePath + " mode " + octal(info.st_mode)));
  }
  return checks;
}

checkResult checkEnrollment(const agent::config& cfg, std::optional<agent::agentState>& state) {
  const std::string enrollStep =
      "start the agent with a one-time enrollment token (ONDREL_CLUSTER_ENROLLMENT_TOKEN or --token)";
  auto loaded = agent::loadState(cfg.StatePath);
  if (!loaded) {
    // Not found means the host never enrolled or lost its state, so enrolling is enough. Other
    // load errors get a different next step, since a file is still in the way.
    if (base::isNotFound(loaded.error())) return failCheck("enrolled", "no state file " + cfg.StatePath, enrollStep);
    return failCheck("enrolled", "read " + cfg.StatePath + ": " + loaded.error().message(),
                     "move the damaged state file aside, then enroll again");
  }
  // Handed to the caller before the fields are examined, so the later checks still see a state
  // that lacks its server id or token. On the load failures above, `state` is left as it was.
  state = std::move(*loaded);
  if (state->server_id.empty() || state->connection_token.empty()) {
    return failCheck("enrolled", "no server id or connection token in " + cfg.StatePath, enrollStep);
  }
  std::string manager = state->manager.empty() ? cfg.Manager : state->manager;
  return okCheck("enrolled", "server " + state->server_id + " with " + manager);
}

base::Time timeOf(const ASN1_TIME* asn1) {
  struct tm parts {};
  // A date that OpenSSL cannot convert gives a default-constructed time. The converted fields are
  // in GMT, hence timegm, which ignores the local time zone where mktime would apply it.
  if (ASN1_TIME_to_tm(asn1, &parts) != 1) return {};
  return base::Time{static_cast<int64_t>(::timegm(&parts)), 0, 0};
}

// Every certificate of the bundle, with the first that is out of its
// validity period; the reader the agent uses has already accepted the file.
std::optional<std::string> bundleDateProblem(const std::string& path, const base::Time& now) {
  auto text = base::fsx::readFile(path);
  if (!text) return text.error().message();
  // The BIO reads from the buffer of `text` without copying it, so `text` must outlive it; being
  // declared earlier, it is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                 &BIO_free);
  while (true) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                      &X509_free);
    // Each call reads the next certificate of the bundle, and null is taken as its end.
    // checkManagerCA loads the pool from the same path before it asks for the dates, so a bundle
    // that does not load is reported there.
    if (!cert) return std::nullopt;
    // X509_NAME_oneline cuts a longer subject to fit this buffer and terminates it.
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
    const base::Time notBefore = timeOf(X509_get0_notBefore(cert.get()));
    const base::Time notAfter = timeOf(X509_get0_notAfter(cert.get()));
    // Both limits belong to the validity period: a certificate whose end or start equals `now`
    // passes.
    if (notAfter.before(now)) return fmt::format("{} expired at {}", name, base::formatRFC3339Nano(notAfter));
    if (now.before(notBefore)) return fmt::format("{} is valid only from {}", name, base::formatRFC3339Nano(notBefore));
  }
}

checkResult checkManagerCA(const agent::config& cfg, const doctorHost& host) {
  if (base::isBlank(cfg.TLSCA)) return okCheck("manager CA", "none given: the system's roots");
  const std::string next = "give --tls-ca a readable PEM file with the Manager's CA certificate";
  auto pool = transport::loadCertificatePool(cfg.TLSCA, false);
  if (!pool) return failCheck("manager CA", cfg.TLSCA + ": " + pool.error().message(), next);
  if (auto problem = bundleDateProblem(cfg.TLSCA, host.now())) {
    return failCheck("manager CA", cfg.TLSCA + ": " + *problem, next);
  }
  return okCheck("manager CA", fmt::format("{}: {} certificate(s)", cfg.TLSCA, pool->bundleCertificates));
}

checkResult checkClientCertificate(const agent::config& cfg, const doctorHost& host,
                                   const std::optional<agent::agentState>& state) {
  const std::string name = "client certificate";
  const std::string reenroll = "renewal is a fresh enrollment: start the agent with a new enrollment token";
  // An empty `state` means checkEnrollment could not load the file; it is treated like a state
  // without a certificate, and only --require-mtls makes that a failure. A certificate that is
  // present has its expiry checked whether or not mTLS is required.
  if (!state || state->device_certificate.empty()) {
    if (cfg.RequireMTLS) return failCheck(name, "none on disk and --require-mtls is set", reenroll);
    return okCheck(name, "none (mTLS not required)");
  }
  const base::Time expires = state->device_certificate_expires_at;
  const base::Time now = host.now();
  const std::string when = base::formatRFC3339Nano(expires);
  // Tested before the comparisons, so that an unrecorded expiry is not taken for a real date.
  if (expires.isZero()) return warnCheck(name, "no expiry recorded", reenroll);
  if (!expires.after(now)) return failCheck(name, "expired at " + when, reenroll);
  // With 5h59m left this warns; with exactly 6h it does not. The line above has already dealt with
  // an expiry at or before `now`, so the remaining time is positive here.
  if (expires.sub(now) < kCertificateWarning) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires.sub(now));
    return warnCheck(name, "expires at " + when + ", in " + base::formatDuration(left),
                     "the running agent renews it at its next heartbeat; if it does not, read the agent's log");
  }
  return okCheck(name, "valid until " + when);
}

}  // namespace

std::vector<checkResult> checkIdentity(const agent::config& cfg, const doctorHost& host,
                                       std::optional<agent::agentState>& state) {
  // The order matters beyond printing: checkEnrollment has to fill `state` before
  // checkClientCertificate reads it.
  std::vector<checkResult> checks{checkRoot(cfg, host)};
  for (auto& check : checkStateModes(cfg)) checks.push_back(std::move(check));
  checks.push_back(checkEnrollment(cfg, state));
  checks.push_back(checkManagerCA(cfg, host));
  checks.push_back(checkClientCertificate(cfg, host, state));
  return checks;
}

}  // namespace agentctl
