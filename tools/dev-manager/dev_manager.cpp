/*
 * Builds the Manager's parts in dependency order and connects them to two listeners. Requests and
 * control connections from agents come in on the Manager listener; the admin listener serves the
 * console and the admin API, which reach agents through the same hub. All parts live in one heap
 * object that the handlers point into, so it has to outlive both servers. Any failure during start
 * returns an error and destroys what was built so far.
 */
#include "dev-manager/dev_manager.h"

#include <chrono>
#include <filesystem>

#include "base/fsx.h"
#include "dev-manager/admin_api.h"
#include "dev-manager/console_api.h"
#include "dev-manager/control_hub.h"
#include "dev-manager/desired_state.h"
#include "dev-manager/enrollment.h"
#include "dev-manager/http_server.h"
#include "dev-manager/infrastructure_api.h"
#include "dev-manager/nonce_cache.h"
#include "dev-manager/pki.h"
#include "dev-manager/registry.h"
#include "dev-manager/server_history.h"
#include "dev-manager/storage_pools.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;

// Nonces outlive the accepted issued_at window (5 minutes either way).
constexpr base::Duration kNonceRetention = 10min;
constexpr size_t kNonceCapacity = 100000;

// A relative directory is resolved against the working directory once, here, so a later change of
// that directory does not move the data. The error_code overload reports failure as a value
// instead of throwing.
base::Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  auto path = std::filesystem::absolute(dir, ec);
  if (ec) return base::failf("data directory {}: {}", base::quote(dir), ec.message());
  return base::fsx::cleanPath(path.string());
}

// The callbacks hold `api` and `hub` by reference, so both must outlive the server that gets this
// route.
websocketRoute controlRoute(infrastructureApi& api, controlHub& hub, agentMessageObserver observer,
                            base::Duration idleLimit) {
  websocketRoute route;
  route.segments = {"api", "v1", "infrastructure", "connect"};
  route.idleLimit = idleLimit;
  route.authorize = [&api](const httpRequest& request) { return api.authorizeControl(request); };
  route.opened = [&hub](const std::string& serverId, std::shared_ptr<messageChannel> channel) {
    hub.attach(serverId, std::move(channel));
  };
  // The hub takes the message first, so an observer that wakes a waiting caller does so after the
  // hub has seen it. The observer is optional, and calling an empty std::function would throw,
  // hence the test.
  route.received = [&hub, observer = std::move(observer)](const std::string& serverId, std::string_view message) {
    hub.received(serverId, message);
    if (observer) observer(serverId, message);
  };
  // The channel goes along with the id because the id alone cannot tell two connections of the
  // same server apart.
  route.closed = [&hub](const std::string& serverId, const messageChannel* channel) { hub.detach(serverId, channel); };
  return route;
}

}  // namespace

// Members are destroyed in reverse order, so the two servers go first, then the APIs their
// handlers point to, then the hub, registry and the rest that those APIs were given. Keep anything
// that refers to another member below it.
struct devManager::parts {
  std::string dataDir;
  devPki pki;
  std::unique_ptr<serverRegistry> registry;
  nonceCache nonces{kNonceRetention, kNonceCapacity};
  std::unique_ptr<enrollmentService> enrollment;
  std::unique_ptr<desiredState> desired;
  std::unique_ptr<storagePools> pools;
  controlHub hub;
  serverHistory history;
  std::unique_ptr<infrastructureApi> infrastructure;
  std::unique_ptr<adminApi> admin;
  std::unique_ptr<consoleApi> console;
  std::unique_ptr<httpServer> managerServer;
  std::unique_ptr<httpServer> adminServer;
};

base::Result<std::unique_ptr<devManager>> devManager::start(const serveSettings& settings,
                                                            agentMessageObserver observer) {
  // Both addresses are checked before anything is created on disk, so a bad setting leaves no data
  // directory behind.
  auto managerListen = parseListenAddress(settings.listen);
  if (!managerListen) return base::fail(managerListen.error());
  auto adminListen = parseListenAddress(settings.adminListen);
  if (!adminListen) return base::fail(adminListen.error());
  if (!adminListen->addr.isLoopback()) {
    return base::failf("the admin API has no authentication and listens on loopback only, not {}",
                       base::quote(settings.adminListen));
  }
  auto dataDir = absoluteDir(settings.dataDir);
  if (!dataDir) return base::fail(dataDir.error());

  auto p = std::make_unique<parts>();
  p->dataDir = *dataDir;
  // A directory created here is open to its owner only.
  if (auto made = base::fsx::mkdirAll(p->dataDir, 0700); !made) {
    return base::fail(base::Error::wrap("create data directory", made.error()));
  }
  auto pki = devPki::loadOrCreate(p->dataDir);
  if (!pki) return base::fail(pki.error());
  // Moved into its final place before the enrollment service is handed p->pki below; the same goes
  // for the registry, which is dereferenced there.
  p->pki = std::move(*pki);
  auto registry = serverRegistry::open(base::fsx::joinPath({p->dataDir, "servers.json"}));
  if (!registry) return base::fail(registry.error());
  p->registry = std::move(*registry);

  // Filled by position, so the order must match the policy's fields. Device certificates are
  // issued exactly when mutual TLS is required, and the clock skew is not set here.
  enrollmentPolicy policy{settings.pools, settings.token, settings.requireMtls, settings.certificateLifetime};
  p->enrollment = std::make_unique<enrollmentService>(policy, *p->registry, p->pki, p->nonces);
  p->desired = std::make_unique<desiredState>(p->dataDir);
  p->pools = std::make_unique<storagePools>(base::fsx::joinPath({p->dataDir, "storage-pools"}),
                                            storageGateways{settings.gatewayEndpoints, settings.gatewayKey});
  p->infrastructure = std::make_unique<infrastructureApi>(
      infrastructureParts{settings.requireMtls, *p->registry, *p->enrollment, *p->desired, *p->pools, p->history});
  // The admin API and the console get the same registry, hub and desired state as the agents'
  // side, so they work on the live objects rather than on copies of their own.
  p->admin = std::make_unique<adminApi>(adminParts{*p->registry, p->hub, *p->desired});
  p->console = std::make_unique<consoleApi>(consoleParts{*p->registry, p->hub, *p->desired, p->history, {}});

  serverSettings manager;
  manager.listen = *managerListen;
  // The CA is passed on only when agents must present a certificate; otherwise that field is an
  // empty string.
  manager.tls = tlsIdentity{p->pki.serverCertificate().certPem, p->pki.serverCertificate().keyPem,
                            settings.requireMtls ? p->pki.caPem() : std::string()};
  // Captures a plain pointer: `parts` keeps ownership and stays at the same address when `p` is
  // moved into the devManager.
  manager.handler = [api = p->infrastructure.get()](const httpRequest& request) { return api->handle(request); };
  manager.websocket = controlRoute(*p->infrastructure, p->hub, std::move(observer), settings.controlIdleLimit);
  // Agents can connect from this point on, so everything the handler and the route use has to be
  // built above.
  auto managerServer = httpServer::start(std::move(manager));
  if (!managerServer) return base::fail(managerServer.error());
  p->managerServer = std::move(*managerServer);

  serverSettings admin;
  admin.listen = *adminListen;
  // The console gets first pick of the requests it recognises, and all others go to the admin API.
  admin.handler = [api = p->admin.get(), console = p->console.get()](const httpRequest& request) {
    return consoleApi::serves(request) ? console->handle(request) : api->handle(request);
  };
  admin.networkThreads = 1;
  // Admin calls wait for agents' answers; each waiting call holds a thread.
  admin.handlerThreads = 16;
  auto adminServer = httpServer::start(std::move(admin));
  // Returning here destroys `p` and with it the Manager listener that is already running.
  if (!adminServer) return base::fail(adminServer.error());
  p->adminServer = std::move(*adminServer);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<devManager>(new devManager(std::move(p)));
}

devManager::devManager(std::unique_ptr<parts> p) : parts_(std::move(p)) {}

// Stops explicitly while all parts still exist, before the members are torn down.
devManager::~devManager() { stop(); }

std::string devManager::managerURL() const { return parts_->managerServer->url(); }
std::string devManager::adminURL() const { return parts_->adminServer->url(); }
std::string devManager::consoleURL() const { return parts_->adminServer->url() + "/"; }
const std::string& devManager::caPath() const { return parts_->pki.caPath(); }
bool devManager::createdCA() const { return parts_->pki.createdCA(); }
controlHub& devManager::hub() { return parts_->hub; }

// Searches in the registry's order and returns the first match, so with two servers of the same
// host name the later one is not found this way.
std::optional<std::string> devManager::serverNamed(std::string_view hostname) const {
  for (const auto& server : parts_->registry->list()) {
    if (server.identity.hostname == hostname) return server.identity.id;
  }
  return std::nullopt;
}

void devManager::stop() {
  // The hub goes first because admin calls wait on handler threads for agents' answers; ending
  // those waits lets the threads finish before their server is stopped. The destructor runs this
  // again after an explicit stop, so each of the three calls has to bear being repeated.
  parts_->hub.shutdown();
  parts_->adminServer->stop();
  parts_->managerServer->stop();
}

}  // namespace devmanager
