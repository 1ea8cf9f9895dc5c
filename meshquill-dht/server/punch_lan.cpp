/*
 * Sends one probe per private host of the client through the puncher's first socket, pairing each
 * host with the port the caller passes in.
 */
#include "meshquill-dht/server/punch_lan.hpp"

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/lan_probe.hpp"

namespace meshquill_dht::server::punch_lan {

namespace {
constexpr const char* kTarget = "meshquill_dht::server::punch_lan";
}

void lan_ping(const PunchState& punch, uint16_t port, uint64_t round) {
  // The socket check also protects `front()` below, which is undefined on an empty list.
  if (punch.lan_hosts.empty() || !punch.puncher || punch.puncher->sockets.empty()) return;
  const driftsock::DriftSocket& socket = punch.puncher->sockets.front().socket;
  std::vector<std::string> targets;
  targets.reserve(punch.lan_hosts.size());
  for (const std::string& host : punch.lan_hosts) {
    std::string to = fmt::format("{}:{}", host, port);
    auto sent = peerdht::send_probe_datagram(socket, host, port, false);
    if (!sent) DIAG_DEBUG(kTarget, "server: lan ping failed", diag::f("to", to), diag::f("err", sent.error().message()));
    // Failed targets are listed too, so the final log line shows what was tried, not what was
    // sent.
    targets.push_back(std::move(to));
  }
  DIAG_DEBUG(kTarget, "server: lan ping sent", diag::f("targets", fmt::format("{}", fmt::join(targets, ","))),
             diag::f("round", round));
}

}  // namespace meshquill_dht::server::punch_lan
