#pragma once
// Reading what a tunnel server has published under its key, without connecting to it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/error.hpp"
#include "jsval/value.hpp"

namespace server::ping {

// The parsed host record, with a "protocol" entry ("tcp", "udp" or "tcp+udp") when it is an
// object; nothing when no record is stored or it is not JSON; the DHT's error when the read fails.
asio::awaitable<std::expected<std::optional<jsval::Value>, dht::DhtError>> lookup_server(
    dht::Dht dht, std::array<std::uint8_t, 32> public_key);

// The record with its "protocol" entry set (replaced in place when there is one); other values
// come back unchanged.
jsval::Value with_protocol(jsval::Value record);

}  // namespace server::ping
