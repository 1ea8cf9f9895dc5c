#pragma once
// The connection piper: joins a stream that is open now (the ready stream) with one that a
// connect operation is still opening (the connected stream). While the connect runs, up to
// 64 KiB of the ready stream are kept; then they are written to the connected stream and two
// pumps copy bytes both ways until both directions have ended (each end is passed on as a
// half-close) or one fails. The same piper serves the client (a local TCP connection and the
// tunnel being opened for it) and the server (the tunnel stream and the local service).
//
// The pumps run where the tunnel's Drift stream is served (its socket's loop), with the local TCP
// socket moved there, so that bytes pass between the two without waking another thread; when
// other pipers pump on that loop already, on a less busy lane instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "console/console.hpp"
#include "dht/duplex.hpp"

namespace pipes {

using dht::BoxedDuplex;
using dht::Duplex;
using driftsock::IoError;

// The local service that a served tunnel stream goes to on the server.
struct LocalTarget {
  std::string host;
  std::uint16_t port = 0;
};

// A connect operation: awaited once; dropping it abandons the attempt. Its error's text is
// printed as it is.
using ConnectOp = asio::awaitable<Duplex::Result<BoxedDuplex>>;

// A TCP connection as a duplex stream. Delivery needs no flush.
BoxedDuplex tcp_duplex(asio::ip::tcp::socket socket);

// The addresses of a host text: an address literal as it is, a name through the system resolver
// (on the blocking pool), in the resolver's order. A failed look-up is the resolver's own error.
asio::awaitable<Duplex::Result<std::vector<asio::ip::address>>> resolve_host(std::string host);
// The error of a failed system look-up: getaddrinfo's code, and errno where that code says the
// system failed.
driftsock::IoError lookup_error(int code, int os_error);

namespace piper {

inline constexpr std::size_t CHUNK_BYTES = 8192;
inline constexpr std::size_t PENDING_LIMIT = 65536;

// Serves the connection to its end; every outcome is reported by the final status line.
asio::awaitable<void> run(cli::Logger logger, BoxedDuplex ready, ConnectOp connect);

// The final line: "Destroying connection piper", with " due to error: {}" for an error.
void destroy(const cli::Logger& logger, const Duplex::Result<void>& outcome);

}  // namespace piper

namespace pump {

inline constexpr std::size_t BUFFER_BYTES = 16384;
// What the buffer grows to once a read fills it: a bulk transfer then moves 64 KiB per read,
// per sealed message and per send, where 16 KiB steps cost the tunnel 1.6 times the processor time
// per byte (the system calls and wake-ups come per step, not per byte). A connection that never
// fills a read keeps 16 KiB.
inline constexpr std::size_t BULK_BUFFER_BYTES = 65536;

// Copies from `reader` to `writer` until the reader ends (then shuts the writer's sending
// direction down) or a step fails. `first`, when given, is taken as the outcome of the first read
// (an end or an error that a read met before the pump started).
asio::awaitable<Duplex::Result<void>> run(Duplex& reader, Duplex& writer, const cli::Logger& logger,
                                          std::string_view label, std::string_view end_text,
                                          std::optional<Duplex::Result<std::size_t>> first = std::nullopt);

}  // namespace pump

namespace tcp_server {

// A TCP connection to the local service: each resolved address in turn, the first that accepts
// wins; "could not resolve to any address" when the name gives none. Logs "Connected".
ConnectOp connect_target(cli::Logger logger, std::string host, std::uint16_t port);

// The server's side of a TCP tunnel: the served stream piped to a new connection to `target`.
asio::awaitable<void> run(cli::Logger logger, LocalTarget target, BoxedDuplex served);

}  // namespace tcp_server

}  // namespace pipes
