// IP addresses and prefixes as small values, with strict parsing and the
// canonical text forms (dotted IPv4, RFC 5952 IPv6), plus host:port
// splitting. Semantics follow Go's net/netip, which the Manager speaks.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::netip {

// An IPv4 or IPv6 address; IPv6 may carry a zone ("fe80::1%eth0"). The
// default value is the invalid address, which is neither.
class Addr {
 public:
  Addr() = default;
  static Addr from4(const std::array<uint8_t, 4>& bytes);
  static Addr from16(const std::array<uint8_t, 16>& bytes);
  // 4 bytes make IPv4, 16 bytes IPv6; any other size the invalid address.
  static Addr fromBytes(std::span<const uint8_t> bytes);
  // Strict: IPv4 only as four decimal octets without leading zeros; IPv6 with
  // an optional embedded IPv4 tail and zone.
  static Result<Addr> parse(std::string_view text);

  bool isValid() const { return family_ != Family::Invalid; }
  bool is4() const { return family_ == Family::V4; }
  bool is6() const { return family_ == Family::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  int bitLen() const;  // 0, 32 or 128
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  Addr unmap() const;
  const std::string& zone() const { return zone_; }
  // IPv4 and the invalid address take no zone.
  Addr withZone(std::string_view zone) const;

  // The four bytes of IPv4 (or of IPv4-mapped IPv6).
  std::array<uint8_t, 4> as4() const;
  // Sixteen bytes; IPv4 in its IPv4-mapped form.
  const std::array<uint8_t, 16>& as16() const { return bytes_; }

  // IPv4-mapped addresses are judged by their IPv4 address.
  bool isLoopback() const;             // 127.0.0.0/8, ::1
  bool isPrivate() const;              // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const;     // 169.254/16, fe80::/10
  bool isLinkLocalMulticast() const;   // 224.0.0.0/24, ff02::/16
  bool isMulticast() const;            // 224/4, ff00::/8
  bool isUnspecified() const;          // exactly 0.0.0.0 or ::
  // Any valid unicast address except unspecified, broadcast, loopback and
  // link-local; private addresses count.
  bool isGlobalUnicast() const;

  // "invalid IP" for the invalid address.
  std::string toString() const;

  // Invalid before IPv4 before IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);
  friend bool operator==(const Addr& a, const Addr& b) = default;

 private:
  enum class Family : uint8_t { Invalid, V4, V6 };

  // IPv4 is held in its IPv4-mapped form, so both families share one layout.
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::Invalid;
  std::string zone_;
};

// An address with a prefix length ("10.42.0.0/16"). The default value is
// invalid.
class Prefix {
 public:
  Prefix() = default;
  // Invalid unless addr is valid and 0 <= bits <= addr.bitLen(); the
  // address loses its zone.
  Prefix(Addr addr, int bits);
  // "addr/bits": no zone, bits in decimal without sign or leading zeros.
  static Result<Prefix> parse(std::string_view text);

  bool isValid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The same prefix with every bit beyond its length cleared.
  Prefix masked() const;
  // Same family only: an IPv4 prefix never contains an IPv4-mapped IPv6
  // address. Zoned addresses are never contained.
  bool contains(const Addr& addr) const;
  bool overlaps(const Prefix& other) const;

  // "invalid Prefix" for an invalid prefix.
  std::string toString() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[ipv6]:port" or ":port" into host (without brackets) and
// port; neither is checked further.
Result<HostPort> splitHostPort(std::string_view hostPort);
// Brackets the host when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace base::netip
