#include "meshquill-dht/peerdht/lan_probe.hpp"

#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::peerdht {

std::expected<void, DhtIoError> send_probe_datagram(const driftsock::DriftSocket& socket, std::string_view host,
                                                    uint16_t port, bool low_ttl) {
  auto to = io::parse_socket_addr(host, port);
  if (!to) return std::unexpected(DhtIoError(to.error()));
  static constexpr uint8_t kProbe[1] = {0x00};
  auto sent = low_ttl ? driftsock::send_ttl_probe(socket, *to) : driftsock::send_datagram(socket, kProbe, *to);
  if (!sent) return std::unexpected(DhtIoError(DriftError(std::move(sent.error()))));
  return {};
}

namespace lan_probe {

asio::awaitable<std::optional<driftsock::SocketAddr>> probe_round(PeerDhtHandle dht, Ipv4Peer candidate) {
  auto addr = io::parse_socket_addr(candidate.host, candidate.port);
  if (!addr) co_return std::nullopt;
  auto answer = co_await rpc::handle::send_request(dht.rpc, candidate);
  if (!answer) co_return std::nullopt;
  co_return *addr;
}

}  // namespace lan_probe
}  // namespace meshquill_dht::peerdht
