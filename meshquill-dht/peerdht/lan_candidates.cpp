/*
 * Chooses which of a server's advertised addresses to dial by comparing them with this machine's
 * IPv4 interfaces. Interface lists come from a process-wide InterfaceCache, which lists again when
 * a netlink watch reports a change or cannot tell. The selection functions take the list as a
 * parameter and keep no state, so they give the same answer for the same input. Subnet matches
 * rank first, then shared dotted prefixes, then other LAN addresses; select_dial_target can also
 * fall back to public addresses and the server's own address.
 */
#include "meshquill-dht/peerdht/lan_candidates.hpp"

#include <ifaddrs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <string>

#include "meshquill-dht/ip_text.hpp"

namespace meshquill_dht::peerdht {

namespace {

using Octets = std::array<uint8_t, 4>;

uint32_t as_u32(const Octets& a) {
  return (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | uint32_t(a[3]);
}

bool is_own(const Octets& a, const std::vector<LocalIpv4Interface>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const LocalIpv4Interface& i) { return i.address == a; });
}

// Prefix 0 is refused because its mask would match every address, and it is also what an interface
// without a netmask carries. Prefix 32 has its own case because shifting a 32-bit value by 32 is
// undefined. For 24 the shift leaves 0xFF, and the inverse is the mask 0xFFFFFF00.
bool in_subnet(const Octets& a, const LocalIpv4Interface& i) {
  if (i.prefix_length == 0 || i.prefix_length > 32) return false;
  const uint32_t mask = i.prefix_length == 32 ? ~uint32_t{0} : ~(~uint32_t{0} >> i.prefix_length);
  return (as_u32(a) & mask) == (as_u32(i.address) & mask);
}

// A LAN address of the server that is not this machine's own (loopback addresses may be).
std::optional<Octets> foreign_lan(const Ipv4Peer& p, const std::vector<LocalIpv4Interface>& interfaces) {
  auto a = candidate_ipv4(p.host);
  if (!a || !is_lan_ipv4(*a)) return std::nullopt;
  if ((*a)[0] != 127 && is_own(*a, interfaces)) return std::nullopt;
  return a;
}

// Unlike foreign_lan, this accepts addresses that this machine holds itself.
bool is_lan_text(const Ipv4Peer& p) {
  auto a = candidate_ipv4(p.host);
  return a && is_lan_ipv4(*a);
}

// The parts are views into text, which must outlive them. Empty parts are kept, so "10..1" gives
// three parts and an empty text gives one.
std::vector<std::string_view> dotted_parts(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    out.push_back(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

// Both lists must have at least n parts; prefix_match_candidate ensures this by skipping texts
// without exactly four.
bool leading_equal(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, size_t n) {
  return std::equal(a.begin(), a.begin() + n, b.begin());
}

void add_once(std::vector<Ipv4Peer>& list, const Ipv4Peer& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

std::optional<Octets> candidate_ipv4(std::string_view host) {
  if (host.size() > 15) return std::nullopt;
  return ip_text::parse_ipv4(host);
}

bool is_lan_ipv4(const Octets& a) {
  // The 100.64/10 block spans second octets 64 to 127, and 172.16/12 spans 16 to 31, hence the
  // range tests.
  return a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool is_public_ipv4(const Octets& a) {
  if (is_lan_ipv4(a) || a[0] == 0 || a[0] >= 224) return false;
  if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return false;
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
  return true;
}

InterfaceCache::InterfaceCache(Enumerate enumerate, Changed changed)
    : enumerate_(std::move(enumerate)), changed_(std::move(changed)) {}

// The lock is held through the change check and the listing, so concurrent callers wait and then
// share one result. Callers receive a copy.
InterfaceCache::Listing InterfaceCache::get() {
  std::lock_guard guard(lock_);
  // Changes are drained before the listing, so one that comes during it is seen next time.
  if (changed_() || !cached_) {
    auto listed = enumerate_();
    if (!listed) {
      // The events are already drained, so keeping the old list would hide the change. Clearing it
      // makes the next call list again.
      cached_.reset();
      return listed;
    }
    cached_ = std::move(*listed);
  }
  return *cached_;
}

namespace {

InterfaceCache::Listing enumerate_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno);
  std::vector<LocalIpv4Interface> out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may return entries without an address, and entries of other families as well.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    LocalIpv4Interface entry;
    // s_addr is in network order, so its bytes can be copied directly with the first octet first.
    std::memcpy(entry.address.data(), &sin.sin_addr.s_addr, 4);
    if (it->ifa_netmask) {
      sockaddr_in mask{};
      std::memcpy(&mask, it->ifa_netmask, sizeof mask);
      Octets m{};
      std::memcpy(m.data(), &mask.sin_addr.s_addr, 4);
      entry.prefix_length = uint8_t(std::countl_one(as_u32(m)));
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

// A netlink socket subscribed to the kernel's IPv4 address events: anything queued on it means
// an address came, went or changed. Where it cannot be opened every question re-lists.
class AddressWatch {
 public:
  AddressWatch() {
#ifdef __linux__
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    // A negative descriptor makes changed() return true each time, so the cache lists again on
    // every call.
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
#endif
  }
  ~AddressWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Drains the queued events; true when there were any, or when nothing can be known.
  bool changed() {
    if (fd_ < 0) return true;
    bool any = false;
    std::array<std::uint8_t, 8192> buf;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      // The arrival alone matters, so the message is not parsed and a truncated one does no harm.
      // The loop goes on until the queue is empty, so a burst of events causes one new listing.
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: drained. ENOBUFS: events were lost, so something changed. Anything else: unknown.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return true;
    }
  }

 private:
  int fd_ = -1;
};

InterfaceCache& process_interfaces() {
  // The watch is constructed before the cache, so the subscription is attempted before the first
  // listing. Its changed() runs under the cache's lock.
  static AddressWatch watch;
  static InterfaceCache cache(enumerate_interfaces, [] { return watch.changed(); });
  return cache;
}

}  // namespace

std::expected<std::vector<LocalIpv4Interface>, int> try_local_ipv4_interfaces() { return process_interfaces().get(); }

std::vector<LocalIpv4Interface> local_ipv4_interfaces() {
  auto listed = try_local_ipv4_interfaces();
  if (!listed) return {};
  return std::move(*listed);
}

std::optional<Ipv4Peer> same_subnet_candidate(const std::vector<Ipv4Peer>& advertised,
                                              const std::vector<LocalIpv4Interface>& interfaces) {
  // The outer loop follows the server's list, so its order decides between several matches, not
  // the order of the interfaces.
  for (const auto& p : advertised) {
    auto a = foreign_lan(p, interfaces);
    if (!a) continue;
    if (std::any_of(interfaces.begin(), interfaces.end(), [&](const LocalIpv4Interface& i) { return in_subnet(*a, i); })) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<Ipv4Peer> prefix_match_candidate(const std::vector<Ipv4Peer>& advertised,
                                               const std::vector<LocalIpv4Interface>& interfaces) {
  std::vector<std::string> own;
  for (const auto& i : interfaces) {
    if (i.address[0] != 127) own.push_back(ip_text::format_ipv4(i.address));
  }
  if (own.empty()) return std::nullopt;
  // These pointers refer to elements of advertised, which outlives them; the match is copied on
  // return.
  std::vector<const Ipv4Peer*> candidates;
  for (const auto& p : advertised) {
    if (foreign_lan(p, interfaces)) candidates.push_back(&p);
  }
  if (candidates.empty()) return std::nullopt;

  const Ipv4Peer* two = nullptr;
  const Ipv4Peer* one = nullptr;
  for (const auto& text : own) {
    const auto mine = dotted_parts(text);
    if (mine.size() != 4) continue;
    for (const Ipv4Peer* c : candidates) {
      const auto theirs = dotted_parts(c->host);
      if (theirs.size() != 4) continue;
      if (leading_equal(mine, theirs, 3)) return *c;
      if (!two && leading_equal(mine, theirs, 2)) two = c;
      if (!two && !one && leading_equal(mine, theirs, 1)) one = c;
    }
  }
  if (two) return *two;
  if (one) return *one;
  return std::nullopt;
}

Ipv4Peer select_dial_target(bool prefer_lan, const std::vector<Ipv4Peer>& advertised, const Ipv4Peer& server_address,
                            const std::vector<LocalIpv4Interface>& interfaces) {
  if (prefer_lan) {
    if (auto c = same_subnet_candidate(advertised, interfaces)) return *c;
    if (auto c = prefix_match_candidate(advertised, interfaces)) return *c;
    // The last LAN choice needs no relation to the interfaces and may even be an address of this
    // machine.
    for (const auto& p : advertised) {
      if (is_lan_text(p)) return p;
    }
  }
  // Also reached with prefer_lan when no LAN address was advertised. Host texts that do not parse
  // are passed over, and server_address ensures there is a result.
  for (const auto& p : advertised) {
    auto a = candidate_ipv4(p.host);
    if (a && is_public_ipv4(*a)) return p;
  }
  return server_address;
}

std::vector<Ipv4Peer> local_candidates_over(const std::vector<Ipv4Peer>& advertised,
                                            const std::vector<LocalIpv4Interface>& interfaces) {
  std::vector<Ipv4Peer> out;
  if (auto c = same_subnet_candidate(advertised, interfaces)) out.push_back(*c);
  if (auto c = prefix_match_candidate(advertised, interfaces)) add_once(out, *c);
  for (const auto& p : advertised) {
    if (is_lan_text(p)) add_once(out, p);
  }
  return out;
}

std::vector<Ipv4Peer> connect_finish_local_candidates(bool enabled, const std::vector<Ipv4Peer>& advertised) {
  // Returns before the interfaces are asked for, so a disabled LAN dial costs no listing.
  if (!enabled) return {};
  return local_candidates_over(advertised, local_ipv4_interfaces());
}

// Repeated addresses under the key are kept, and an unknown key gives an empty list.
std::vector<Ipv4Peer> addresses_for_key(const std::vector<KeyedAddress>& entries, const Bytes32& key) {
  std::vector<Ipv4Peer> out;
  for (const auto& e : entries) {
    if (e.key == key) out.push_back(e.address);
  }
  return out;
}

}  // namespace meshquill_dht::peerdht
