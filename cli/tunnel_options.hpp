#pragma once
// What the run modes hand to the tunnel facade.

#include <cstdint>
#include <optional>

#include "jsval/value.hpp"

namespace cli {

struct TunnelOptions {
  // The port value: the "live" option for a server, the local port for a client.
  std::optional<jsval::Value> port;
  std::optional<jsval::Value> host;
  std::optional<jsval::Value> key;
  // Absent, the "udp" option as given, or the text "both" for TCP and UDP together.
  std::optional<jsval::Value> udp;
  // Set for a server, clear for a client.
  std::uint8_t server = 0;
  // The mode used when a key text carries no mode mark: private unless --public.
  bool secure = true;
};

}  // namespace cli
