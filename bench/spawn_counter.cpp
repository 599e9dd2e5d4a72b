// Counts the processes that given programs start, and the programs those
// run, through the kernel's process connector: every fork and exec is an
// event, so none is missed however short it lives, and counting costs the
// measured programs nothing.
//
//   spawn_counter PID...     prints "ready", then counts until SIGINT or
//                            SIGTERM and prints "PID forks execs" per PID
//                            (and "lost N" when the kernel dropped events),
//                            then "program PID N WORDS" per program run
//                            below each PID: its name and first argument
//                            (and, after "show", its last argument).
// Needs root, and runs in the initial network namespace (the connector
// sends nowhere else).
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

struct counts {
  long forks = 0;
  long execs = 0;
  std::map<std::string, long> programs;
};

// "wg set", "docker inspect", "wg show latest-handshakes": what a program was
// run for, without the names and values it was given.
std::string programWords(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  if (args.empty()) return "(gone)";
  std::string words = std::filesystem::path(args[0]).filename();
  if (args.size() > 1) words += " " + args[1];
  if (args.size() > 3 && args[1] == "show") words += " " + args.back();
  return words;
}

// The parent of every process now running, from /proc/PID/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2) found[std::stoi(name)] = parent;
  }
  return found;
}

// Every process below a root, mapped to that root.
std::map<pid_t, pid_t> descendants(const std::vector<pid_t>& roots) {
  auto parentOf = parents();
  std::map<pid_t, pid_t> owner;
  for (pid_t root : roots) owner[root] = root;
  for (const auto& [pid, parent] : parentOf) {
    for (pid_t up = parent, hops = 0; up > 1 && hops < 64; ++hops) {
      if (auto known = owner.find(up); known != owner.end()) {
        owner[pid] = known->second;
        break;
      }
      auto next = parentOf.find(up);
      if (next == parentOf.end()) break;
      up = next->second;
    }
  }
  return owner;
}

int subscribe() {
  int sock = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (sock < 0) return -1;
  int buffer = 16 << 20;
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = static_cast<__u32>(::getpid());
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return -1;

  constexpr size_t kSize = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  alignas(nlmsghdr) char request[kSize] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = kSize;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  auto op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  if (::send(sock, request, kSize, 0) < 0) return -1;
  return sock;
}

void count(const proc_event& event, std::map<pid_t, pid_t>& owner, std::map<pid_t, counts>& totals) {
  switch (event.what) {
    case proc_event::PROC_EVENT_FORK: {
      const auto& fork = event.event_data.fork;
      if (fork.child_pid != fork.child_tgid) return;  // a new thread, not a new process
      auto parent = owner.find(fork.parent_tgid);
      if (parent == owner.end()) return;
      owner[fork.child_tgid] = parent->second;
      ++totals[parent->second].forks;
      return;
    }
    case proc_event::PROC_EVENT_EXEC: {
      auto found = owner.find(event.event_data.exec.process_tgid);
      if (found == owner.end() || found->first == found->second) return;
      auto& total = totals[found->second];
      ++total.execs;
      ++total.programs[programWords(found->first)];
      return;
    }
    case proc_event::PROC_EVENT_EXIT: {
      const auto& exit = event.event_data.exit;
      if (exit.process_pid != exit.process_tgid) return;
      auto found = owner.find(exit.process_tgid);
      if (found != owner.end() && found->first != found->second) owner.erase(found);
      return;
    }
    default:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn_counter PID...\n");
    return 2;
  }
  std::vector<pid_t> roots;
  for (int i = 1; i < argc; ++i) roots.push_back(static_cast<pid_t>(std::stol(argv[i])));

  struct sigaction action{};
  action.sa_handler = onStop;  // no SA_RESTART: recv returns on a signal
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  int sock = subscribe();
  if (sock < 0) {
    std::fprintf(stderr, "spawn_counter: cannot listen to process events: %s\n", std::strerror(errno));
    return 1;
  }
  // Listening first, then looking at who runs: a fork between the two is
  // seen as an event and its child found by the scan as well, never lost.
  auto owner = descendants(roots);
  std::map<pid_t, counts> totals;
  long lost = 0;
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(nlmsghdr) char buffer[1 << 16];
  while (!stopping) {
    ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        ++lost;
        continue;
      }
      std::fprintf(stderr, "spawn_counter: reading process events: %s\n", std::strerror(errno));
      return 1;
    }
    int length = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_NOOP || header->nlmsg_type == NLMSG_ERROR) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      count(*reinterpret_cast<const proc_event*>(message->data), owner, totals);
    }
  }
  for (pid_t root : roots) std::printf("%d %ld %ld\n", root, totals[root].forks, totals[root].execs);
  if (lost > 0) std::printf("lost %ld\n", lost);
  for (pid_t root : roots) {
    for (const auto& [words, n] : totals[root].programs) std::printf("program %d %ld %s\n", root, n, words.c_str());
  }
  return 0;
}
