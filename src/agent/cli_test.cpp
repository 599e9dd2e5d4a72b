/*
 * Tests resolveStartup through its returned decision, without starting a process. fakeEnvironment
 * replaces the variables and the hostname, and resolve passes a list of arguments along with it.
 * The cases cover defaults and trimming, the order in which flag, variable and key file win, the
 * secrecy of values taken from the environment, and the exit status and text of each early exit.
 * Tests that depend on the key file name one inside a temporary directory, so the machine's own
 * file at the default path plays no part.
 */
#include "agent/cli.h"

#include <gtest/gtest.h>

#include <map>

#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// The lambda owns the map, so the returned environment stays valid after the call. A name not in
// the map reads as unset, which is distinct from a variable set to "".
startupEnvironment fakeEnvironment(std::map<std::string, std::string> variables = {}) {
  startupEnvironment env;
  env.getenv = [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  env.hostname = "host-a";
  return env;
}

startupDecision resolve(std::vector<std::string> args, const startupEnvironment& env = fakeEnvironment()) {
  return resolveStartup(args, env);
}

TEST(Startup, DefaultsAndNormalisation) {
  testsupport::TempDir dir;
  // The absent key file leaves StorageGatewayKey empty without an error. The arguments also mix
  // the two ways of giving a value, as the next argument and after "=".
  auto decision = resolve({"--manager", " https://m.example:8443/// ", "-pool= p1 ", "--storage-gateway-key-file",
                           dir.file("absent.key")});
  ASSERT_TRUE(decision.cfg.has_value()) << decision.standardError;
  const config& cfg = *decision.cfg;
  EXPECT_EQ(cfg.Manager, "https://m.example:8443");
  EXPECT_EQ(cfg.PoolID, "p1");
  EXPECT_EQ(cfg.Hostname, "host-a");
  EXPECT_EQ(cfg.Heartbeat, 60s);
  EXPECT_EQ(cfg.NetworkPathInterval, 4s);
  EXPECT_TRUE(cfg.StorageNode);
  EXPECT_EQ(cfg.StorageListen, ":18480");
  EXPECT_EQ(cfg.StorageGatewayKey, "");
  EXPECT_EQ(cfg.WireGuardGoBinary, "wireguard-go");
  EXPECT_EQ(cfg.WireGuardRuntimeDir, "/var/run/wireguard");
  EXPECT_EQ(cfg.StatePath, "/var/lib/ondrel-cluster/server-agent.json");
}

TEST(Startup, RequiredSettingsAfterNormalisation) {
  // No pool at all, two Manager values that trim down to nothing, a blank pool and a blank
  // hostname. The Manager has a default, so it can only be missing when a flag empties it.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--manager", "/", "--pool", "p"},
      {"--manager", " // ", "--pool", "p"},
      {"--pool", "  "},
      {"--pool", "p", "--hostname", "  "},
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    auto decision = resolve(refused[i]);
    EXPECT_FALSE(decision.cfg.has_value()) << i;
    EXPECT_EQ(decision.exitStatus, 2) << i;
    EXPECT_EQ(decision.standardError, "--manager, --pool, and --hostname are required\n") << i;
  }
  // Blankness is what gets refused, not spaces: the hostname is kept with the ones around it.
  auto kept = resolve({"--pool", "p", "--hostname", " h "});
  ASSERT_TRUE(kept.cfg.has_value());
  EXPECT_EQ(kept.cfg->Hostname, " h ");
  // An empty machine hostname stands for a failed lookup, and --pool alone is then not enough.
  auto noHostname = resolveStartup(std::vector<std::string>{"--pool", "p"}, [] {
    auto env = fakeEnvironment();
    env.hostname.clear();
    return env;
  }());
  EXPECT_EQ(noHostname.exitStatus, 2);
}

TEST(Startup, EnvironmentSuppliesDefaultsThatFlagsOverride) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("gateway.key"), "from-file\n");
  // Covers both ways of reading a variable: the two keys are taken raw, while the WireGuard
  // settings are trimmed, so the blank one falls back to its default and " /run/wg " loses its
  // spaces.
  auto env = fakeEnvironment({{"ONDREL_CLUSTER_STORAGE_GATEWAY_KEY", " env key "},
                              {"ONDREL_CLUSTER_SERVER_ARTIFACT_TRUST_KEY", "k1=abc"},
                              {"ONDREL_CLUSTER_WIREGUARD_GO_BINARY", "   "},
                              {"ONDREL_CLUSTER_WIREGUARD_RUNTIME_DIR", " /run/wg "}});
  // The key file exists and holds another key, so this shows that the variable wins over it.
  auto fromEnv = resolve({"--pool", "p", "--storage-gateway-key-file", dir.file("gateway.key")}, env);
  ASSERT_TRUE(fromEnv.cfg.has_value());
  EXPECT_EQ(fromEnv.cfg->StorageGatewayKey, " env key ");  // used exactly as given
  EXPECT_EQ(fromEnv.cfg->ArtifactKey, "k1=abc");
  EXPECT_EQ(fromEnv.cfg->WireGuardGoBinary, "wireguard-go");
  EXPECT_EQ(fromEnv.cfg->WireGuardRuntimeDir, "/run/wg");

  // All three sources are present here, and the flag wins.
  auto fromFlag = resolve({"--pool", "p", "--storage-gateway-key", "flag-key", "--storage-gateway-key-file",
                           dir.file("gateway.key")},
                          env);
  EXPECT_EQ(fromFlag.cfg->StorageGatewayKey, "flag-key");

  // With neither flag nor variable the file is read, and its trailing line break is dropped.
  auto fromFile = resolve({"--pool", "p", "--storage-gateway-key-file", dir.file("gateway.key")});
  EXPECT_EQ(fromFile.cfg->StorageGatewayKey, "from-file");
}

TEST(Startup, EnrollmentTokenFromTheEnvironmentIsNeverPrinted) {
  auto env = fakeEnvironment({{kEnrollmentTokenVariable, " secret-token "}});
  auto fromEnv = resolve({"--pool", "p"}, env);
  ASSERT_TRUE(fromEnv.cfg.has_value()) << fromEnv.standardError;
  EXPECT_EQ(fromEnv.cfg->Token, " secret-token ");  // used exactly as given, like the flag

  auto fromFlag = resolve({"--pool", "p", "--token", "flag-token"}, env);
  ASSERT_TRUE(fromFlag.cfg.has_value());
  EXPECT_EQ(fromFlag.cfg->Token, "flag-token");

  // One argument list asks for help and the other is malformed, the two routes that print usage
  // text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--bogus"}}) {
    auto decision = resolve(args, env);
    EXPECT_EQ(decision.standardError.find("secret-token"), std::string::npos) << decision.standardError;
  }
}

TEST(Startup, GatewayKeyFromTheEnvironmentIsNeverPrinted) {
  testsupport::TempDir dir;
  const std::string key = "env-secret-key";
  auto env = fakeEnvironment({{"ONDREL_CLUSTER_STORAGE_GATEWAY_KEY", key}});
  // Help in two spellings, an undefined flag and a bad value for a defined one; all four end in
  // usage text.
  const std::vector<std::vector<std::string>> printingUsage = {{"-h"}, {"--help"}, {"--bogus"}, {"--heartbeat", "x"}};
  for (const auto& args : printingUsage) {
    auto decision = resolve(args, env);
    EXPECT_FALSE(decision.cfg.has_value()) << args[0];
    // The expected text ends right after the description, with no "(default ...)" part, so the
    // flag is listed but its default is not.
    EXPECT_NE(decision.standardError.find("  -storage-gateway-key string\n    \tshared key for the storage "
                                          "data-plane gateway\n"),
              std::string::npos)
        << decision.standardError;
    EXPECT_EQ(decision.standardError.find(key), std::string::npos) << args[0];
  }

  // Still the key in use when no flag is given; a flag, even an empty one, wins.
  const std::string keyFile = dir.file("absent.key");
  auto fromEnv = resolve({"--pool", "p", "--storage-gateway-key-file", keyFile}, env);
  ASSERT_TRUE(fromEnv.cfg.has_value());
  EXPECT_EQ(fromEnv.cfg->StorageGatewayKey, key);
  // The flag is set but empty, which shuts out the variable. The key file must be absent here,
  // since its content would otherwise fill the blank key.
  auto emptyFlag = resolve({"--pool", "p", "--storage-gateway-key=", "--storage-gateway-key-file", keyFile}, env);
  ASSERT_TRUE(emptyFlag.cfg.has_value());
  EXPECT_EQ(emptyFlag.cfg->StorageGatewayKey, "");
}

TEST(Startup, UnreadableGatewayKeyFileExitsTwo) {
  testsupport::TempDir dir;
  // Reading a directory fails with an error other than not-found, whichever user runs the test; a
  // file with its permissions removed would still be readable by root.
  auto decision = resolve({"--pool", "p", "--storage-gateway-key-file", dir.path()});
  EXPECT_FALSE(decision.cfg.has_value());
  EXPECT_EQ(decision.exitStatus, 2);
  EXPECT_EQ(decision.standardError.rfind("read storage gateway key: ", 0), 0u) << decision.standardError;
  EXPECT_NE(decision.standardError.find("is a directory"), std::string::npos) << decision.standardError;
}

TEST(Startup, FlagForms) {
  // One dash or two, a value after "=" or as the next argument, and a bare switch for true.
  // "-label=b=2" splits at the first "=", giving the value "b=2". Parsing stops at "rest", the
  // first argument that is not a flag, so the later --pool has no effect.
  auto decision = resolve({"-pool", "p", "--storage-node=false", "--executor", "--heartbeat", "1h30m", "--label",
                           "a=1", "-label=b=2", "rest", "--pool", "ignored"});
  ASSERT_TRUE(decision.cfg.has_value()) << decision.standardError;
  EXPECT_FALSE(decision.cfg->StorageNode);
  EXPECT_TRUE(decision.cfg->Executor);
  EXPECT_EQ(decision.cfg->Heartbeat, 90min);
  EXPECT_EQ(decision.cfg->Labels, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(decision.cfg->PoolID, "p");
}

TEST(Startup, VersionHelpAndErrors) {
  auto version = resolve({"--version"});
  // Pins the literal version, so this line has to change along with kProjectVersion.
  EXPECT_EQ(version.standardOutput, "0.2.13\n");
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_FALSE(version.cfg.has_value());

  // "-version" with a single dash is not the special form and fails like any undefined flag.
  for (const char* unknown : {"-version", "--bogus"}) {
    auto decision = resolve({unknown, "--pool", "p"});
    EXPECT_EQ(decision.exitStatus, 2);
    EXPECT_EQ(decision.standardError.rfind("flag provided but not defined: ", 0), 0u);
    EXPECT_NE(decision.standardError.find("Usage of ondrel-server-agent:"), std::string::npos);
  }
  auto help = resolve({"-help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_FALSE(help.cfg.has_value());
  EXPECT_NE(help.standardError.find("  -storage-node\n    \tallow this Server Agent to host distributed StoragePool "
                                    "objects (default true)\n"),
            std::string::npos);
  // "soon" is refused by the parser, while "0s" parses and is refused by the check for a positive
  // heartbeat; both exit 2.
  auto badDuration = resolve({"--pool", "p", "--heartbeat", "soon"});
  EXPECT_EQ(badDuration.exitStatus, 2);
  auto zeroHeartbeat = resolve({"--pool", "p", "--heartbeat", "0s"});
  EXPECT_EQ(zeroHeartbeat.exitStatus, 2);
}

}  // namespace
}  // namespace agent
