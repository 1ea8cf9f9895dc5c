#pragma once
// A UDP socket address (IPv4 or IPv6 with port, and for IPv6 the flow information and scope id)
// as a small value type, so that stream state and packet messages need no Asio. Equality is
// exact: family, address and port, and for IPv6 also flow information and scope id.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace driftsock::native {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  bool is_unspecified() const noexcept {
    for (int i = 0; i < (v6 ? 16 : 4); ++i)
      if (bytes[static_cast<std::size_t>(i)] != 0) return false;
    return true;
  }
  std::string to_string() const;
  friend bool operator==(const IpAddr& a, const IpAddr& b) noexcept {
    if (a.v6 != b.v6) return false;
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.v6 ? 16 : 4) == 0;
  }
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddr{IpAddr::v4_from(a, b, c, d), port, 0, 0};
  }
  // 0.0.0.0 port 0: the destination of packets queued before the stream knew its peer.
  static SocketAddr unspecified_v4() { return SocketAddr{}; }

  bool is_v4() const noexcept { return !ip.v6; }
  bool is_v6() const noexcept { return ip.v6; }
  bool is_unspecified_v4_zero() const noexcept { return !ip.v6 && port == 0 && ip.is_unspecified(); }

  // "1.2.3.4:5" or "[::1]:5" (with "%scope" when the scope id is set).
  std::string to_string() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (!(a.ip == b.ip) || a.port != b.port) return false;
    return !a.ip.v6 || (a.flowinfo == b.flowinfo && a.scope_id == b.scope_id);
  }
};

// IP + UDP + transport header bytes that come on top of a packet's payload.
inline constexpr std::uint32_t kOverheadV4 = 48;
inline constexpr std::uint32_t kOverheadV6 = 68;

}  // namespace driftsock::native

template <>
struct fmt::formatter<driftsock::native::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const driftsock::native::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<driftsock::native::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const driftsock::native::IpAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
