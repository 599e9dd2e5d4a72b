/*
 * Parses, classifies, compares and prints IP addresses and prefixes, and splits and joins
 * host:port text. Addr::parse picks the IPv4 or IPv6 parser, and both lead to the 16-byte form
 * that the rest of the address code works on. Because an IPv4 address and its IPv4-mapped IPv6
 * twin hold the same bytes there, the family has to be checked wherever the two must differ.
 * Prefix builds on that form by masking the bits beyond its length and comparing what is left.
 * Parse failures come back as error results that quote or name the input.
 */
#include "base/netip.h"

#include <algorithm>
#include <charconv>

namespace base::netip {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error addrError(std::string_view text, std::string_view why) {
  return errorf("invalid IP address {}: {}", quote(text), why);
}

// Four dotted decimal octets into out[0..3]; `whole` is the full input, for
// error texts.
Status parseIPv4Fields(std::string_view whole, std::string_view text, uint8_t* out) {
  // value and digits describe the octet being read, field counts the octets already stored. On
  // failure out may hold some octets, so callers must drop it.
  int value = 0;
  int digits = 0;
  int field = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return fail(addrError(whole, "IPv4 field has octet with leading zero"));
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so value cannot pass 2559 before the text is refused, and a long
      // run of digits cannot overflow it.
      if (value > 255) return fail(addrError(whole, "IPv4 field has value >255"));
    } else if (c == '.') {
      if (i == 0 || i == text.size() - 1 || text[i - 1] == '.') {
        return fail(addrError(whole, "IPv4 field must have at least one digit"));
      }
      if (field == 3) return fail(addrError(whole, "IPv4 address too long"));
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return fail(addrError(whole, "unexpected character"));
    }
  }
  if (field < 3) return fail(addrError(whole, "IPv4 address too short"));
  out[3] = static_cast<uint8_t>(value);
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> parseIPv6(std::string_view whole) {
  std::string_view text = whole;
  std::string_view zone;
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty()) return fail(addrError(whole, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int filled = 0;      // bytes written
  int ellipsis = -1;   // byte position of "::"
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return Addr::from16(ip).withZone(zone);
  }
  while (filled < 16) {
    size_t digits = 0;
    uint32_t group = 0;
    for (; digits < text.size(); ++digits) {
      int value = hexDigit(text[digits]);
      if (value < 0) break;
      // A fifth digit is refused before it is shifted in, so group fits in 16 bits.
      if (digits == 4) return fail(addrError(whole, "each colon-separated field must have at most 4 hex digits"));
      group = group << 4 | static_cast<uint32_t>(value);
    }
    if (digits == 0) return fail(addrError(whole, "each colon-separated field must have at least one digit"));

    // The digits just read as hex belong to a dotted tail, so group is ignored and the text is
    // parsed again as decimal from the start of this field.
    if (digits < text.size() && text[digits] == '.') {
      // Without a "::" the tail must fill bytes 12 to 15. With one, its final place is settled
      // after the loop, and the next check keeps the four bytes inside ip.
      if (ellipsis < 0 && filled != 12) {
        return fail(addrError(whole, "embedded IPv4 address must replace the final 2 fields of the address"));
      }
      if (filled + 4 > 16) {
        return fail(addrError(whole, "too many hex fields to fit an embedded IPv4 at the end of the address"));
      }
      if (auto ok = parseIPv4Fields(whole, text, ip.data() + filled); !ok) return fail(ok.error());
      text = {};
      filled += 4;
      break;
    }

    ip[filled] = static_cast<uint8_t>(group >> 8);
    ip[filled + 1] = static_cast<uint8_t>(group);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text[0] != ':') return fail(addrError(whole, "unexpected character, want colon"));
    if (text.size() == 1) return fail(addrError(whole, "colon must be followed by more characters"));
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (ellipsis >= 0) return fail(addrError(whole, "multiple :: in address"));
      ellipsis = filled;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  // Text is left here when the 16 bytes are full but more follows: in 1:2:3:4:5:6:7:8:9 the 9
  // remains.
  if (!text.empty()) return fail(addrError(whole, "trailing garbage after address"));

  if (filled < 16) {
    if (ellipsis < 0) return fail(addrError(whole, "address string too short"));
    int gap = 16 - filled;
    // Moves the groups read after "::" to the end and zeroes the hole. For 1::2, ellipsis is 2 and
    // filled is 4, so bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 are cleared. Copying
    // backward matters because the two ranges overlap when the tail is longer than the gap.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + filled, ip.begin() + 16);
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return fail(addrError(whole, "the :: must expand to at least one field of zeros"));
  }
  return Addr::from16(ip).withZone(zone);
}

void appendIPv4(std::string& out, const std::array<uint8_t, 4>& v4) {
  out.append(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
}

uint16_t group16(const std::array<uint8_t, 16>& bytes, int index) {
  return static_cast<uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
}

// RFC 5952: lowercase, no leading zeros, the longest run (the first of equal
// runs) of two or more zero groups as "::".
void appendIPv6(std::string& out, const std::array<uint8_t, 16>& bytes) {
  int zeroStart = -1;
  int zeroEnd = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group16(bytes, j) == 0) ++j;
    // The strict comparison keeps the first of equal runs, and starting from -1 and -1 gives a
    // best length of 0. The shorter tails of a run, tried as i moves through it, cannot win
    // either.
    if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
      zeroStart = i;
      zeroEnd = j;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out.append("::");
      // Continues with the group after the run, which needs no colon of its own as "::" already
      // ends in one. A run that reaches the last group ends the text, as in 1::.
      i = zeroEnd;
      if (i >= 8) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    out.append(fmt::format("{:x}", group16(bytes, i)));
  }
}

// Clears every bit of the 16-byte form beyond `bits`.
std::array<uint8_t, 16> maskBytes(std::array<uint8_t, 16> bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    // For 12 bits, byte 0 keeps 8 bits (0xff), byte 1 keeps 4 (0xff00 >> 4, cut to 0xf0) and the
    // bytes from 2 on keep none (0x00).
    int keep = std::clamp(bits - 8 * i, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return bytes;
}

// Prefix lengths count from the start of the address; IPv4 sits after the
// 96-bit IPv4-mapped header in the 16-byte form.
int bitsIn16(const Addr& addr, int bits) { return addr.is4() ? bits + 96 : bits; }

Error prefixError(std::string_view text, std::string_view why) {
  return errorf("invalid prefix {}: {}", quote(text), why);
}

Error hostPortError(std::string_view hostPort, std::string_view why) {
  return errorf("address {}: {}", hostPort, why);
}

}  // namespace

// ---- Addr

Addr Addr::from4(const std::array<uint8_t, 4>& bytes) {
  Addr addr;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), addr.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin() + 12);
  addr.family_ = Family::V4;
  return addr;
}

Addr Addr::from16(const std::array<uint8_t, 16>& bytes) {
  Addr addr;
  addr.bytes_ = bytes;
  addr.family_ = Family::V6;
  return addr;
}

Addr Addr::fromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return from4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() != 16) return Addr();
  std::array<uint8_t, 16> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return from16(copy);
}

Result<Addr> Addr::parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> v4;
      if (auto ok = parseIPv4Fields(text, text, v4.data()); !ok) return fail(ok.error());
      return from4(v4);
    }
    if (c == ':') return parseIPv6(text);
    if (c == '%') return fail(addrError(text, "missing IPv6 address"));
  }
  return fail(addrError(text, "unable to parse IP"));
}

// The is6 test is needed because a plain IPv4 address holds the same prefix bytes.
bool Addr::is4In6() const {
  return is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

int Addr::bitLen() const {
  switch (family_) {
    case Family::V4:
      return 32;
    case Family::V6:
      return 128;
    case Family::Invalid:
      break;
  }
  return 0;
}

Addr Addr::unmap() const { return is4In6() ? from4(as4()) : *this; }

Addr Addr::withZone(std::string_view zone) const {
  if (!is6()) return *this;
  Addr addr = *this;
  addr.zone_ = std::string(zone);
  return addr;
}

std::array<uint8_t, 4> Addr::as4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool Addr::isLoopback() const {
  Addr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 127;
  if (ip.is6()) return ip.bytes_ == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool Addr::isPrivate() const {
  Addr ip = unmap();
  if (ip.is4()) {
    auto v4 = ip.as4();
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
  }
  if (ip.is6()) return (ip.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::isLinkLocalUnicast() const {
  Addr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  // The top two bits of the second byte must be 10, which takes in fe80 to febf and leaves out
  // fec0.
  if (ip.is6()) return ip.bytes_[0] == 0xfe && (ip.bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::isLinkLocalMulticast() const {
  Addr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  // Just the low half of the second byte is compared, so ff12::1 counts as well as ff02::1.
  if (ip.is6()) return ip.bytes_[0] == 0xff && (ip.bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::isMulticast() const {
  Addr ip = unmap();
  if (ip.is4()) return (ip.bytes_[12] & 0xf0) == 0xe0;
  if (ip.is6()) return ip.bytes_[0] == 0xff;
  return false;
}

bool Addr::isUnspecified() const {
  return *this == from4({0, 0, 0, 0}) || *this == from16({});
}

bool Addr::isGlobalUnicast() const {
  if (!isValid()) return false;
  Addr ip = unmap();
  if (ip.is4() && (ip == from4({0, 0, 0, 0}) || ip == from4({255, 255, 255, 255}))) return false;
  return ip != from16({}) && !ip.isLoopback() && !ip.isMulticast() && !ip.isLinkLocalUnicast();
}

std::string Addr::toString() const {
  std::string out;
  switch (family_) {
    case Family::Invalid:
      return "invalid IP";
    case Family::V4:
      appendIPv4(out, as4());
      return out;
    case Family::V6:
      if (is4In6()) {
        out.append("::ffff:");
        appendIPv4(out, as4());
      } else {
        appendIPv6(out, bytes_);
      }
      if (!zone_.empty()) out.append("%").append(zone_);
      return out;
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto order = a.bitLen() <=> b.bitLen(); order != 0) return order;
  if (auto order = a.bytes_ <=> b.bytes_; order != 0) return order;
  return a.zone_ <=> b.zone_;
}

// ---- Prefix

Prefix::Prefix(Addr addr, int bits) {
  // An early return leaves bits_ at -1, which is what isValid tests. The address check is needed
  // for Prefix(Addr(), 0), whose 0 bits would pass the range test.
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return;
  addr_ = addr.withZone("");
  bits_ = bits;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail(prefixError(text, "no '/'"));
  auto addr = Addr::parse(text.substr(0, slash));
  if (!addr) return fail(prefixError(text, addr.error().message()));
  // Refused here because the constructor would drop the zone without reporting it.
  if (!addr->zone().empty()) return fail(prefixError(text, "IPv6 zones cannot be present in a prefix"));

  std::string_view bitsText = text.substr(slash + 1);
  int bits = 0;
  // from_chars accepts a minus sign and leading zeros, so the first character is checked as well;
  // a lone "0" is exempt and stays valid.
  bool leadingZeroOrSign = bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9');
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || leadingZeroOrSign || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bits < 0) {
    return fail(prefixError(text, fmt::format("bad bits after slash: {}", quote(bitsText))));
  }
  if (bits > addr->bitLen()) return fail(prefixError(text, "prefix length out of range"));
  return Prefix(*addr, bits);
}

Prefix Prefix::masked() const {
  if (!isValid()) return Prefix();
  // For IPv4 the length grows by 96, so the mapped header stays whole and the mask touches just
  // the four address bytes.
  auto bytes = maskBytes(addr_.as16(), bitsIn16(addr_, bits_));
  Addr base = addr_.is4() ? Addr::from4({bytes[12], bytes[13], bytes[14], bytes[15]}) : Addr::from16(bytes);
  return Prefix(base, bits_);
}

bool Prefix::contains(const Addr& addr) const {
  if (!isValid() || !addr.zone().empty() || addr.bitLen() != addr_.bitLen()) return false;
  int bits = bitsIn16(addr_, bits_);
  return maskBytes(addr.as16(), bits) == maskBytes(addr_.as16(), bits);
}

bool Prefix::overlaps(const Prefix& other) const {
  if (!isValid() || !other.isValid() || addr_.bitLen() != other.addr_.bitLen()) return false;
  int bits = bitsIn16(addr_, std::min(bits_, other.bits_));
  return maskBytes(addr_.as16(), bits) == maskBytes(other.addr_.as16(), bits);
}

std::string Prefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.toString(), bits_);
}

// ---- host:port

Result<HostPort> splitHostPort(std::string_view hostPort) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t lastColon = hostPort.rfind(':');
  if (lastColon == std::string_view::npos) return fail(hostPortError(hostPort, kMissingPort));

  std::string_view host;
  size_t noOpenFrom = 0;   // no "[" may appear from here on
  size_t noCloseFrom = 0;  // no "]" may appear from here on
  if (hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail(hostPortError(hostPort, "missing ']' in address"));
    if (close + 1 == hostPort.size()) return fail(hostPortError(hostPort, kMissingPort));
    // The first "]" must stand right before the last colon. In [::1]80 the last colon lies inside
    // the brackets and an 8 follows them, so the port is missing; in [::1]::80 a colon follows, so
    // there are too many.
    if (close + 1 != lastColon) {
      // "]" followed by something other than the last colon.
      return fail(hostPortError(hostPort, hostPort[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostPort.substr(1, close - 1);
    // The two searches below skip the bracket pair around the host, so they find just stray ones.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = hostPort.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail(hostPortError(hostPort, kTooManyColons));
  }
  if (hostPort.find('[', noOpenFrom) != std::string_view::npos) {
    return fail(hostPortError(hostPort, "unexpected '[' in address"));
  }
  if (hostPort.find(']', noCloseFrom) != std::string_view::npos) {
    return fail(hostPortError(hostPort, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostPort.substr(lastColon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // The host is expected bare, as splitHostPort returns it: brackets already around ::1 would be
  // added a second time.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace base::netip
