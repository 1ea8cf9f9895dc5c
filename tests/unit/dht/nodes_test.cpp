// Node lists between IPv4 socket addresses and the package's host-and-port entries.

#include <gtest/gtest.h>

#include "dht/nodes.hpp"
#include "dht/opts_map.hpp"

namespace {

using dht::SocketAddrV4;

TEST(NodeLists, PackingKeepsDottedIpv4HostsInOrder) {
  // Three of the eight entries survive. Dropped are the IPv6 address, the host name, the octet
  // above 255, the octet with a leading zero and the host with a trailing space. Ports 0 and 65535
  // are both kept.
  std::vector<std::pair<std::string, uint16_t>> entries = {
      {"::1", 1},       {"10.0.0.1", 7}, {"example.org", 2}, {"10.0.0.256", 3},
      {"010.0.0.1", 4}, {"1.2.3.4 ", 5}, {"9.9.9.9", 0},     {"255.255.255.255", 65535},
  };
  const auto packed = nodes::pack_ipv4_nodes(entries);
  EXPECT_EQ(packed, (std::vector<SocketAddrV4>{{{10, 0, 0, 1}, 7}, {{9, 9, 9, 9}, 0}, {{255, 255, 255, 255}, 65535}}));
  EXPECT_EQ(nodes::copy_and_pack(entries), packed);
  // A list with nothing to pack gives an empty result, not an error.
  EXPECT_TRUE(nodes::pack_ipv4_nodes({{"host", 1}}).empty());
}

TEST(NodeLists, AddressesBecomeHostAndPort) {
  const std::vector<SocketAddrV4> addresses = {{{10, 0, 0, 1}, 7}, {{0, 0, 0, 0}, 65535}};
  EXPECT_EQ(dht::opts_map::ipv4_to_host_port(addresses),
            (std::vector<std::pair<std::string, uint16_t>>{{"10.0.0.1", 7}, {"0.0.0.0", 65535}}));
  std::array<uint8_t, 32> key{};
  key[0] = 0xab;
  const std::vector<dht::KeyAddress> keyed = {{key, {{192, 168, 1, 2}, 80}}};
  // The key comes first in a KeyAddress but last in a KeyedHostPort, after host and port.
  EXPECT_EQ(dht::opts_map::map_key_addresses(keyed), (std::vector<dht::KeyedHostPort>{{"192.168.1.2", 80, key}}));
}

}  // namespace
