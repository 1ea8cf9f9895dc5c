#pragma once
// HostInfo: the JSON record a tunnel server stores under its key, telling key holders what it
// forwards to: {"host":..., "udp":... (when set), "port":..., "tagged":true (only for "both")}.
// Peers that share the key read it, so its form is fixed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "jsval/value.hpp"

namespace dht::host_info {

// The JSON text; empty when the writer fails.
std::string record_text(const jsval::Value& host, const std::optional<jsval::Value>& udp, const jsval::Value& port);

// The record's bytes as text (invalid UTF-8 replaced) parsed as JSON.
std::expected<jsval::Value, jsval::JsError> parse_record(std::span<const std::uint8_t> bytes);

enum class Protocol { Tcp, Udp, TcpUdp };

// Both only for "udp": "both" with "tagged": true; UDP when "udp" is truthy; TCP otherwise.
// The first entry of each key counts. A value that is not an object reads as TCP.
Protocol protocol_of(const jsval::Value& record);

}  // namespace dht::host_info
