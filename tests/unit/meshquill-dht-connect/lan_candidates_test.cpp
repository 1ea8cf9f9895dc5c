// The direct dial target and the LAN dial's candidates: address classes, subnet and dotted-prefix
// matches against this machine's interfaces.

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

#include "meshquill-dht/ip_text.hpp"
#include "meshquill-dht/peerdht/lan_candidates.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;

std::array<uint8_t, 4> ip(std::string_view text) { return *ip_text::parse_ipv4(text); }
Ipv4Peer at(std::string host, uint16_t port = 5000) { return Ipv4Peer{std::move(host), port}; }
LocalIpv4Interface iface(std::string_view text, uint8_t prefix) { return LocalIpv4Interface{ip(text), prefix}; }

TEST(LanCandidates, AddressClasses) {
  struct Case {
    const char* address;
    bool lan;
    bool is_public;
  };
  const Case cases[] = {
      {"10.0.0.7", true, false},       {"127.0.0.1", true, false},      {"100.64.0.1", true, false},
      {"100.127.255.255", true, false}, {"100.128.0.1", false, true},    {"100.63.0.1", false, true},
      {"169.254.1.1", true, false},    {"169.253.1.1", false, true},    {"172.16.0.1", true, false},
      {"172.31.9.9", true, false},     {"172.32.0.1", false, true},     {"172.15.0.1", false, true},
      {"192.168.1.1", true, false},    {"192.169.1.1", false, true},    {"0.1.2.3", false, false},
      {"224.0.0.1", false, false},     {"255.255.255.255", false, false}, {"192.0.0.8", false, false},
      {"192.0.2.2", false, false},     {"192.0.1.1", false, true},      {"198.18.0.1", false, false},
      {"198.19.200.1", false, false},  {"198.20.0.1", false, true},     {"198.51.100.9", false, false},
      {"203.0.113.5", false, false},   {"203.0.114.5", false, true},    {"5.6.7.8", false, true},
      {"223.255.255.255", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lan_ipv4(ip(c.address)), c.lan) << c.address;
    EXPECT_EQ(is_public_ipv4(ip(c.address)), c.is_public) << c.address;
  }
}

TEST(LanCandidates, SubnetMatchIsTheDialTargetAndLeadsTheCandidates) {
  const std::vector<Ipv4Peer> advertised{at("192.168.1.20"), at("10.0.0.7")};
  const std::vector<LocalIpv4Interface> interfaces{iface("192.168.1.5", 24)};
  EXPECT_EQ(same_subnet_candidate(advertised, interfaces), at("192.168.1.20"));
  EXPECT_EQ(select_dial_target(true, advertised, at("1.2.3.4", 9), interfaces), at("192.168.1.20"));
  EXPECT_EQ(local_candidates_over(advertised, interfaces), (std::vector<Ipv4Peer>{at("192.168.1.20"), at("10.0.0.7")}));
}

TEST(LanCandidates, OwnAddressesAndLoopback) {
  const std::vector<LocalIpv4Interface> interfaces{iface("127.0.0.1", 8), iface("192.168.1.5", 24)};
  // An address of this machine is never a match, yet still a LAN candidate.
  const std::vector<Ipv4Peer> own{at("192.168.1.5")};
  EXPECT_EQ(same_subnet_candidate(own, interfaces), std::nullopt);
  EXPECT_EQ(prefix_match_candidate(own, interfaces), std::nullopt);
  EXPECT_EQ(local_candidates_over(own, interfaces), own);
  // Loopback matches a loopback interface's subnet, never the text comparison.
  const std::vector<Ipv4Peer> loop{at("127.0.0.1")};
  EXPECT_EQ(same_subnet_candidate(loop, interfaces), at("127.0.0.1"));
  EXPECT_EQ(prefix_match_candidate(loop, {iface("127.0.0.1", 8)}), std::nullopt);
  // Prefix lengths 0 and above 32 never match.
  EXPECT_EQ(same_subnet_candidate({at("10.1.1.1")}, {iface("10.9.9.9", 0), iface("10.1.1.2", 33)}), std::nullopt);
  EXPECT_EQ(same_subnet_candidate({at("10.1.1.1")}, {iface("10.1.1.1", 32)}), std::nullopt);  // own
  EXPECT_EQ(same_subnet_candidate({at("10.1.1.1")}, {iface("10.1.1.0", 31)}), at("10.1.1.1"));
}

TEST(LanCandidates, PrefixMatchPrefersThreeThenTwoThenOneParts) {
  const std::vector<LocalIpv4Interface> mine{iface("192.168.1.5", 32)};
  EXPECT_EQ(prefix_match_candidate({at("192.168.7.9"), at("192.168.1.77")}, mine), at("192.168.1.77"));
  EXPECT_EQ(prefix_match_candidate({at("192.168.7.9"), at("192.168.8.9")}, mine), at("192.168.7.9"));
  EXPECT_EQ(prefix_match_candidate({at("10.0.0.1")}, mine), std::nullopt);
  const std::vector<LocalIpv4Interface> ten{iface("10.1.2.3", 32)};
  EXPECT_EQ(prefix_match_candidate({at("10.9.9.9"), at("172.16.0.1")}, ten), at("10.9.9.9"));
  // A two-part match anywhere in the scan beats an earlier one-part match.
  const std::vector<LocalIpv4Interface> two{iface("10.1.2.3", 32), iface("172.16.5.5", 32)};
  EXPECT_EQ(prefix_match_candidate({at("10.9.9.9"), at("172.16.0.1")}, two), at("172.16.0.1"));
}

TEST(LanCandidates, DialTargetWithoutLanPreference) {
  const std::vector<LocalIpv4Interface> none;
  const Ipv4Peer server = at("9.9.9.9", 7);
  struct Case {
    std::vector<Ipv4Peer> advertised;
    Ipv4Peer expected;
  };
  const Case cases[] = {
      {{at("10.0.0.7"), at("5.6.7.8"), at("11.2.3.4")}, at("5.6.7.8")},
      {{at("10.0.0.7")}, server},
      {{at("198.51.100.9")}, server},
      {{}, server},
      {{at("5.6.7.8.9"), at("1111.2.3.4"), at("not an address"), at("0005.006.007.008")}, server},
  };
  for (const auto& c : cases) EXPECT_EQ(select_dial_target(false, c.advertised, server, none), c.expected);
  // With the preference but no interfaces (enumeration failed): the first advertised LAN address.
  EXPECT_EQ(select_dial_target(true, {at("5.6.7.8"), at("172.20.0.3"), at("10.0.0.7")}, server, none), at("172.20.0.3"));
  EXPECT_EQ(local_candidates_over({at("5.6.7.8"), at("172.20.0.3"), at("10.0.0.7")}, none),
            (std::vector<Ipv4Peer>{at("172.20.0.3"), at("10.0.0.7")}));
  EXPECT_TRUE(connect_finish_local_candidates(false, {at("10.0.0.7")}).empty());
  EXPECT_TRUE(connect_finish_local_candidates(true, {}).empty());
}

TEST(LanCandidates, AddressesForKey) {
  const Bytes32 a{1}, b{2};
  const std::vector<KeyedAddress> entries{{at("1.1.1.1"), a}, {at("2.2.2.2"), b}, {at("3.3.3.3"), a}};
  EXPECT_EQ(addresses_for_key(entries, a), (std::vector<Ipv4Peer>{at("1.1.1.1"), at("3.3.3.3")}));
  EXPECT_TRUE(addresses_for_key(entries, Bytes32{3}).empty());
}

}  // namespace

namespace {

LocalIpv4Interface cached_iface(std::string_view text, uint8_t prefix) {
  return LocalIpv4Interface{*ip_text::parse_ipv4(text), prefix};
}

// An enumeration that counts its calls and answers from a script; a watch that reports what the
// test sets.
struct FakeSystem {
  int listings = 0;
  bool change_pending = false;
  std::optional<int> fail_with;
  std::vector<LocalIpv4Interface> current{cached_iface("192.168.1.5", 24)};

  InterfaceCache cache() {
    return InterfaceCache(
        [this]() -> InterfaceCache::Listing {
          ++listings;
          if (fail_with) return std::unexpected(*fail_with);
          return current;
        },
        [this] { return std::exchange(change_pending, false); });
  }
};

}  // namespace

TEST(InterfaceCache, ListsAgainOnlyAfterAChangeOrAFailure) {
  FakeSystem sys;
  auto cache = sys.cache();
  EXPECT_EQ(cache.get().value(), sys.current);
  EXPECT_EQ(cache.get().value(), sys.current);
  EXPECT_EQ(sys.listings, 1);

  // An address change reported by the system: the next answer is the new listing.
  sys.current = {cached_iface("10.1.2.3", 8), cached_iface("192.168.1.5", 24)};
  EXPECT_EQ(cache.get().value().size(), 1u);  // no event yet: the kept answer
  sys.change_pending = true;
  EXPECT_EQ(cache.get().value(), sys.current);
  EXPECT_EQ(sys.listings, 2);

  // A failed listing is reported and not kept: the next question lists again.
  sys.change_pending = true;
  sys.fail_with = EMFILE;
  auto failed = cache.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EMFILE);
  sys.fail_with.reset();
  EXPECT_EQ(cache.get().value(), sys.current);
  EXPECT_EQ(sys.listings, 4);
}

TEST(InterfaceCache, WithoutAWatchEveryQuestionLists) {
  int listings = 0;
  InterfaceCache cache([&]() -> InterfaceCache::Listing { return std::vector<LocalIpv4Interface>(++listings); },
                       [] { return true; });
  EXPECT_EQ(cache.get().value().size(), 1u);
  EXPECT_EQ(cache.get().value().size(), 2u);
}

// The machine's IPv4 interfaces as the system lists them right now, read here and not through
// the code under test.
std::vector<LocalIpv4Interface> system_ipv4_listing() {
  std::vector<LocalIpv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    LocalIpv4Interface entry;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    std::memcpy(entry.address.data(), &sin->sin_addr.s_addr, 4);
    if (it->ifa_netmask) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      entry.prefix_length = static_cast<uint8_t>(std::popcount(mask->sin_addr.s_addr));
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(InterfaceCache, TheProcessListingMatchesTheSystem) {
  // Whatever the cache serves, on its first question and from its keeping after, is what the
  // system lists now (no address changes during a test).
  const auto first = local_ipv4_interfaces();
  const auto second = local_ipv4_interfaces();
  const auto system = system_ipv4_listing();
  EXPECT_EQ(first, system);
  EXPECT_EQ(second, system);
  EXPECT_TRUE(std::any_of(system.begin(), system.end(), [](const LocalIpv4Interface& i) { return i.address[0] == 127; }));
}
