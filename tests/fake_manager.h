// A minimal Manager for process-level tests and benchmarks: TLS on 127.0.0.1
// with a CA made in the test, enrollment that checks the signature, and
// heartbeats answered with a status the test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/certs.h"
#include "support/https_server.h"

namespace testsupport {

struct RecordedRequest {
  std::string path;
  std::string body;
  std::string authorization;
  std::string serverID;
  std::chrono::steady_clock::time_point at;
  bool signatureValid = false;  // enrollment only
};

class FakeManager {
 public:
  // Writes the CA bundle to caPath.
  explicit FakeManager(const std::string& caPath);
  ~FakeManager();

  // "https://127.0.0.1:<port>"
  std::string url() const { return server_->url(""); }
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;

  // Status for the following heartbeats (200 unless set).
  void setHeartbeatStatus(int status) { heartbeatStatus_ = status; }
  // Called at each enrollment request before it is answered.
  void onEnroll(std::function<void()> hook);
  // Called at each heartbeat request before it is answered.
  void onHeartbeat(std::function<void()> hook);

 private:
  HttpReply handle(const HttpRequest& request);
  HttpReply enroll(const HttpRequest& request, RecordedRequest& record);

  base::certs::KeyAndCert ca_;
  std::unique_ptr<HttpsServer> server_;
  std::atomic<int> heartbeatStatus_{200};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::function<void()> enrollHook_;
  std::function<void()> heartbeatHook_;
  int enrollments_ = 0;
};

}  // namespace testsupport
