// The processes of an end-to-end test: the dev Manager (port 0, its own data
// directory) and agents enrolled with it, plus what the tests ask them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"
#include "support/child_process.h"
#include "support/testsupport.h"
#include "transport/http_types.h"

namespace e2e {

// How long a test waits for the agent and the Manager to reach what it expects.
inline constexpr std::chrono::seconds kWait{30};

struct serverSummary {
  std::string id;
  std::string deviceIdentity;
  std::string hostname;
  std::string poolId;
  int64_t enrollments = 0;
  int64_t heartbeats = 0;
  bool connected = false;
  bool revoked = false;
};

// What the agent keeps in its state file.
struct agentStateFile {
  std::string serverId;
  std::string connectionToken;
  std::string deviceCertificate;
  std::string deviceIdentity;
};

class devManagerProcess {
 public:
  // Starts `serve` and waits for its ready line.
  devManagerProcess(const std::string& dataDir, const std::string& logPath, std::vector<std::string> extraArgs,
                    const std::string& listen = "127.0.0.1:0");
  ~devManagerProcess() { process_->stop(); }  // lets it shut down cleanly
  devManagerProcess(const devManagerProcess&) = delete;
  devManagerProcess& operator=(const devManagerProcess&) = delete;

  bool ready() const { return !managerURL_.empty(); }
  const std::string& managerURL() const { return managerURL_; }
  const std::string& adminURL() const { return adminURL_; }
  const std::string& caPath() const { return caPath_; }
  uint16_t port() const { return port_; }
  testsupport::ChildProcess& process() { return *process_; }
  int stop() { return process_->stop(); }

  // The admin API.
  std::vector<serverSummary> servers() const;
  std::optional<serverSummary> server(const std::string& id) const;
  transport::Response adminCall(const std::string& method, const std::string& path, std::string body = {}) const;
  // The admin command line against this dev Manager.
  base::proc::Outcome adminCommand(std::vector<std::string> args) const;

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::string managerURL_;
  std::string adminURL_;
  std::string caPath_;
  uint16_t port_ = 0;
};

struct agentOptions {
  bool requireMtls = false;
  std::string token;
  std::string pool = "p1";
  std::string hostname = "h1";
  std::string program;                 // empty: the built agent
  std::vector<std::string> extraArgs;  // appended to the command line
};

class agentProcess {
 public:
  agentProcess(const devManagerProcess& manager, const std::string& dir, const agentOptions& options);
  ~agentProcess() { process_->stop(); }  // lets it shut down cleanly
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;

  const std::string& statePath() const { return statePath_; }
  const std::string& statusPath() const { return statusPath_; }
  // The command line after the program name.
  const std::vector<std::string>& arguments() const { return arguments_; }
  agentStateFile state() const;
  testsupport::ChildProcess& process() { return *process_; }

 private:
  std::string statePath_;
  std::string statusPath_;
  std::vector<std::string> arguments_;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// `ondrel-agentctl status [--json]` given the agent's own command line, so
// it reads that agent's files.
base::proc::Outcome agentctlStatus(const agentProcess& agent, bool json);

class EndToEndTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return dir_.file("manager-data"); }
  devManagerProcess& startManager(std::vector<std::string> extraArgs = {}, const std::string& listen = "127.0.0.1:0");
  agentProcess& startAgent(const agentOptions& options = {});
  // Waits for exactly one server with at least `heartbeats` heartbeats.
  std::optional<serverSummary> awaitHeartbeats(int64_t heartbeats);
  devManagerProcess& manager() { return *manager_; }
  void stopManager() { manager_.reset(); }
  void TearDown() override;

  testsupport::TempDir dir_;
  std::unique_ptr<devManagerProcess> manager_;
  std::vector<std::unique_ptr<agentProcess>> agents_;
  int managerStarts_ = 0;
};

}  // namespace e2e
