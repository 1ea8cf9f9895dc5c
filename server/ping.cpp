/*
 * Fetches the record stored under a public key, parses it and stamps it with its protocol. Only a
 * failed read is an error; a missing or unparsable record is an empty success.
 */
#include "server/ping.hpp"

#include "dht/host_info.hpp"
#include "dht/records.hpp"

namespace server::ping {

using jsval::Value;

Value with_protocol(Value record) {
  if (!record.is_object()) return record;
  std::string_view protocol = "tcp";
  // The protocol is worked out from the record as it arrived, before the entry is overwritten.
  switch (dht::host_info::protocol_of(record)) {
    case dht::host_info::Protocol::Tcp: protocol = "tcp"; break;
    case dht::host_info::Protocol::Udp: protocol = "udp"; break;
    case dht::host_info::Protocol::TcpUdp: protocol = "tcp+udp"; break;
  }
  record.set("protocol", Value(protocol));
  return record;
}

asio::awaitable<std::expected<std::optional<Value>, dht::DhtError>> lookup_server(dht::Dht dht,
                                                                                 std::array<std::uint8_t, 32> public_key) {
  auto stored = co_await dht::mutable_get(std::move(dht), public_key);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The outer layer says whether the read worked, the inner one whether a record exists.
  if (!*stored) co_return std::optional<Value>{};
  auto parsed = dht::host_info::parse_record((*stored)->value);
  if (!parsed) co_return std::optional<Value>{};
  co_return std::optional<Value>(with_protocol(std::move(*parsed)));
}

}  // namespace server::ping
