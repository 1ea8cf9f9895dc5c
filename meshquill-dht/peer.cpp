/*
 * Hashes a node's IPv4 address and port into its 32-byte id, so equal addresses give equal ids.
 */
#include "meshquill-dht/peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sodium.h>

#include "meshquill-dht/ip_text.hpp"

namespace meshquill_dht::peer {

Bytes32 node_id(std::string_view host, uint16_t port) {
  const auto octets = ip_text::parse_ipv4(host);
  if (!octets) {
    std::fprintf(stderr, "peer::node_id: host is not dotted IPv4 text: %s\n",
                 std::string(host).c_str());
    std::abort();
  }
  // Shifting fixes the port's byte order on any host: 8080 is 0x1F90, giving 0x90 and then 0x1F.
  const uint8_t wire[6] = {(*octets)[0], (*octets)[1], (*octets)[2],
                           (*octets)[3], uint8_t(port), uint8_t(port >> 8)};
  Bytes32 id;
  crypto_generichash(id.data(), id.size(), wire, sizeof wire, nullptr, 0);
  return id;
}

}  // namespace meshquill_dht::peer
