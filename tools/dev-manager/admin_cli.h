// "ondrel-dev-manager admin": the admin API from the command line.
//
//   admin [--admin URL] servers [--json]
//   admin revoke <server-id>
//   admin drop <server-id>
//   admin heartbeats <server-id>
//   admin observations <server-id>
//   admin operation <server-id> <action> [--payload JSON] [--confirmed] [--timeout 60s]
//   admin shell-open <server-id> [--command TEXT] [--rows N] [--cols N]
//   admin shell-input <server-id> <shell-id> <text> [--raw]
//   admin shell-output <server-id> <shell-id> [--wait 5s]
//   admin shell-close <server-id> <shell-id>
//   admin set-desired <server-id> <allocations|networks> <file, - for standard input>
//   admin storage-sync <server-id> <pool-id> [--timeout 10m]
//   admin storage-mount <server-id> <mount-id> <pool-id> <mount-path> [--backend server-pool] [--timeout 10m]
//   admin storage-unmount <server-id> <mount-id> <pool-id> <mount-path>
#pragma once

#include <span>
#include <string>

namespace devmanager {

struct cliOutput {
  int status = 0;  // 0 success, 1 failure, 2 usage error
  std::string out;
  std::string err;
};

// args: everything after "admin".
cliOutput runAdmin(std::span<const std::string> args);

}  // namespace devmanager
