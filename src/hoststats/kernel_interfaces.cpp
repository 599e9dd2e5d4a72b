// The interface list from getifaddrs(3): one link entry per interface in the
// kernel's order, followed by its IPv4 and IPv6 addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <memory>

#include "hoststats/linux_host.h"

namespace hoststats {
namespace {

// One kernel interface flag bit and the name it is reported under.
struct FlagName {
  unsigned int bit;
  const char* name;
};

// The order here fixes the order of the reported names, whatever the bit values are. Flags without
// an entry are dropped silently: IFF_UP | IFF_RUNNING | IFF_NOARP gives "up", "running".
constexpr FlagName kFlagNames[] = {
    {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
    {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
};

std::vector<std::string> flagNames(unsigned int flags) {
  std::vector<std::string> names;
  for (const FlagName& flag : kFlagNames) {
    if (flags & flag.bit) names.emplace_back(flag.name);
  }
  return names;
}

int prefixLength(const unsigned char* mask, size_t bytes) {
  int bits = 0;
  for (size_t i = 0; i < bytes; ++i) bits += std::popcount(static_cast<unsigned int>(mask[i]));
  return bits;
}

// "10.0.0.5/24", "fe80::1/64"; empty for other families.
std::string prefixText(const sockaddr* address, const sockaddr* netmask) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  int bits = 0;
  if (address->sa_family == AF_INET) {
    const auto* ip = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text) == nullptr) return {};
    // An address without a netmask counts as a single host, so /32 here and /128 for IPv6.
    bits = 32;
    if (netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(netmask);
      bits = prefixLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
    }
  } else if (address->sa_family == AF_INET6) {
    const auto* ip = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &ip->sin6_addr, text, sizeof text) == nullptr) return {};
    bits = 128;
    if (netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(netmask);
      bits = prefixLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
    }
  } else {
    return {};
  }
  return std::string(text) + "/" + std::to_string(bits);
}

// The pointer refers into the vector, so it is valid only until the next push_back.
Interface* findInterface(std::vector<Interface>& interfaces, std::string_view name) {
  for (Interface& iface : interfaces) {
    if (iface.name == name) return &iface;
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<Interface>> listKernelInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(base::Error::fromErrno(errno, "list network interfaces"));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> freeOnExit(list, ::freeifaddrs);

  std::vector<Interface> interfaces;
  // The link entries go first, so that the result keeps their order and the second pass finds an
  // owner for its addresses. MTU and hardware address stay blank here; LinuxHost::interfaces fills
  // them in.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    interfaces.push_back(Interface{entry->ifa_name, 0, {}, flagNames(entry->ifa_flags), {}});
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    std::string address = prefixText(entry->ifa_addr, entry->ifa_netmask);
    if (address.empty()) continue;
    // IPv4 aliases carry their label ("eth0:1"); they belong to the interface.
    std::string_view name(entry->ifa_name);
    Interface* owner = findInterface(interfaces, name);
    // The exact name has been tried first; this cuts "eth0:1" to "eth0". Without a colon, find
    // gives npos and the whole name is looked up again, which does no harm.
    if (owner == nullptr) owner = findInterface(interfaces, name.substr(0, name.find(':')));
    if (owner == nullptr) {
      // An address whose interface had no link entry is still reported, under a new interface at
      // the end. The owner is taken after push_back because growth may move the elements.
      interfaces.push_back(Interface{std::string(name), 0, {}, flagNames(entry->ifa_flags), {}});
      owner = &interfaces.back();
    }
    owner->addresses.push_back(std::move(address));
  }
  return interfaces;
}

}  // namespace hoststats
