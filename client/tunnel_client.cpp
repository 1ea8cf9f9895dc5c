/*
 * Builds a client around its own DHT node, then turns the server's published record into running
 * local listeners. Creation must come first, since it supplies the node and the server key that
 * the start looks up. The start merges the client's options, the record and the defaults, in that
 * order of preference for host and port, while the protocol has its own merge rules. That protocol
 * choice decides which listeners open and whether their streams are tagged. The shared status
 * follows along, from "waiting" once the values are settled to "listening" once every needed
 * listener is up.
 */
#include "client/tunnel_client.hpp"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "dht/factory.hpp"
#include "dht/host_info.hpp"
#include "dht/key_error.hpp"
#include "dht/records.hpp"
#include "jsval/json_parse.hpp"
#include "jsval/string_number.hpp"
#include "jsval/utf8.hpp"
#include "pipe/mux.hpp"
#include "pipe/udp_proxy.hpp"
#include "server/start.hpp"

namespace client {

using cli::LogLevel;
using cli::log::write_line;
using jsval::Value;

// The index comes from protocol_mode; 2 and anything above it share the last text.
const char* protocol_warning(std::uint8_t index) {
  switch (index) {
    case 0: return "the server forwards TCP only; the client ignores --tcp --udp";
    case 1: return "the server forwards UDP only; the client ignores --tcp --udp";
    default: return "the server forwards TCP and UDP; the client ignores its --udp flag and uses both";
  }
}

namespace {

bool is_both(const Value* v) { return v && v->is_string() && v->as_string() == "both"; }

// A null option is treated like one that was not given.
bool counts(const std::optional<Value>& v) { return v && !v->is_null(); }

}  // namespace

namespace connect {

// A tagged "both" record wins over the client's value. Otherwise a single-protocol client value
// wins over the record, and a client's "both" gives way only to a record that names a port. For
// example, local "both" with the record {port: 3000} gives MODE_TCP and warning 0, while local
// true with the same record gives MODE_UDP and no warning.
ProtocolChoice protocol_mode(const Value* local, const Value* record_udp, const Value* record_tagged,
                             bool record_names_port) {
  const bool tagged = record_tagged && record_tagged->is_bool() && record_tagged->as_bool();
  if (is_both(record_udp) && tagged) {
    if (!local || is_both(local)) return {MODE_TCP_UDP, std::nullopt};
    // Any counted value other than "both" lands here, so a local false is overridden with a
    // warning too.
    return {MODE_TCP_UDP, 2};
  }
  // Only truthiness matters here, so a record with "both" but without a true "tagged" gives UDP.
  if (!local) return {jsval::value::is_truthy(record_udp) ? MODE_UDP : MODE_TCP, std::nullopt};
  if (!is_both(local)) return {jsval::value::is_truthy(*local) ? MODE_UDP : MODE_TCP, std::nullopt};
  if (!record_names_port) return {MODE_TCP_UDP, std::nullopt};
  const std::uint8_t own = !jsval::value::is_truthy(record_udp) ? MODE_TCP : (is_both(record_udp) ? MODE_TCP_UDP : MODE_UDP);
  if (own == MODE_TCP) return {MODE_TCP, 0};
  if (own == MODE_UDP) return {MODE_UDP, 1};
  // Reached when the record says "both" without a true "tagged"; the tagged case returned at the
  // top.
  return {MODE_TCP_UDP, std::nullopt};
}

asio::awaitable<void> close_client(std::vector<Listener>& listeners) {
  for (auto& l : listeners) (void)co_await l.task.abort_and_wait();
}

std::string listen_error_text(const driftsock::IoError& error, const std::string& host, std::uint16_t port) {
  if (error.kind() == driftsock::IoKind::AddrInUse) {
    return fmt::format("listen {}: {} {}:{}", "EADDRINUSE", "address already in use", host, port);
  }
  if (error.kind() == driftsock::IoKind::AddrNotAvailable) {
    return fmt::format("listen {}: {} {}:{}", "EADDRNOTAVAIL", "address not available", host, port);
  }
  return error.message();
}

}  // namespace connect

std::string record_bind_host(const Value& record_host, bool& refused) {
  refused = false;
  const std::string text = jsval::value::to_js_string(record_host);
  std::error_code ec;
  const auto ip = asio::ip::make_address(text, ec);
  if ((!ec && ip.is_loopback()) || text == "localhost") return text;
  refused = true;
  return DEFAULT_HOST;
}

asio::awaitable<std::expected<std::shared_ptr<TunnelClient>, ClientError>> TunnelClient::create(
    std::shared_ptr<const dht::DhtOptions> dht_options, cli::Logger logger, rt::UnboundedSender<std::string> fatal_tx,
    const ClientKeys& keys) {
  auto decoded = dht::decode_key(keys.lookup_key);
  if (!decoded) co_return std::unexpected(ClientError(std::move(decoded.error())));
  std::optional<meshquill_dht::KeyPair> key_pair;
  // In public mode the decoded bytes are the server key itself. In private mode they are a seed,
  // and the public half of the derived pair replaces them; it must be copied out before key_pair
  // is moved into create_dht.
  std::array<std::uint8_t, 32> server_key = *decoded;
  if (keys.is_private) {
    key_pair = meshquill_dht::KeyPair::from_seed(*decoded);
    server_key = key_pair->public_key;
  }
  auto made = co_await dht::factory::create_dht(std::move(dht_options), std::move(key_pair));
  if (!made) co_return std::unexpected(ClientError(std::move(made.error())));
  auto role = std::make_shared<TunnelClient>();
  role->dht = std::move(*made);
  role->logger = std::move(logger);
  role->fatal_tx = std::move(fatal_tx);
  role->lookup_key = keys.lookup_key;
  role->is_private = keys.is_private;
  role->server_key = server_key;
  co_return role;
}

asio::awaitable<std::expected<void, ClientError>> TunnelClient::start(LocalOptions options) {
  // In private mode lookup_key is the seed of the key pair, so whoever reads it in a log could
  // rebuild the secret key. A public key is shown whole.
  const std::string shown_key = is_private ? server::start::mask_secret(lookup_key) : lookup_key;
  write_line(logger, LogLevel::Info,
             fmt::format("Connecting to key: {}, secure: {}", shown_key, is_private ? "true" : "false"));
  write_line(logger, LogLevel::Debug, "Getting DHT record");
  auto stored = co_await dht::mutable_get(dht, server_key);
  if (!stored) co_return std::unexpected(ClientError(std::move(stored.error())));

  Value data = Value::object();
  if (!*stored) {
    write_line(logger, LogLevel::Warn, "DHT get: no record found");
    write_line(logger, LogLevel::Warn, "No DHT data retrieved");
  } else {
    const auto& bytes = (*stored)->value;
    const std::string text = jsval::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    write_line(logger, LogLevel::Debug, fmt::format("DHT get completed: seq={}, value={}", (*stored)->seq, text));
    auto parsed = jsval::json_parse::parse(text);
    if (!parsed) co_return std::unexpected(ClientError(std::move(parsed.error())));
    data = std::move(*parsed);
  }
  // Also without a record: the line then shows the empty data the start goes on with.
  write_line(logger, LogLevel::Debug, fmt::format("Retrieved DHT data: {}", jsval::value::to_json_string(data)));
  if (data.is_null()) {
    co_return std::unexpected(ClientError(ClientError::PropertyRead{"Cannot read properties of null (reading 'port')"}));
  }
  // These pointers reach into `data`, which must stay unchanged while they are used. JSON that is
  // neither null nor an object, such as 5, has none of the three fields and falls back to the
  // defaults.
  const Value* rec_port = data.is_object() ? data.find("port") : nullptr;
  const Value* rec_host = data.is_object() ? data.find("host") : nullptr;
  const Value* rec_udp = data.is_object() ? data.find("udp") : nullptr;
  auto tagged = jsval::value::get_property(data, "tagged");
  if (!tagged) co_return std::unexpected(ClientError(std::move(tagged.error())));
  const bool names_port = rec_port && !rec_port->is_null();

  const auto choice =
      connect::protocol_mode(counts(options.udp) ? &*options.udp : nullptr, rec_udp, *tagged, names_port);

  // Only an absent record port gives 8989; an explicit null is passed on to validate_port as it
  // is.
  Value port = counts(options.port) ? *options.port : (rec_port ? *rec_port : Value(double(DEFAULT_PORT)));
  Value host = Value(DEFAULT_HOST);
  // The loopback rule covers the record's host alone; a host the user gave is bound as asked.
  if (counts(options.host)) {
    host = *options.host;
  } else if (rec_host) {
    bool refused = false;
    host = Value(record_bind_host(*rec_host, refused));
    if (refused) {
      write_line(logger, LogLevel::Warn,
                 fmt::format("the server's record names host {}; the client listens on {} instead",
                             jsval::value::to_js_string(*rec_host), DEFAULT_HOST));
    }
  }
  if (choice.warning) write_line(logger, LogLevel::Warn, protocol_warning(*choice.warning));

  // Filled before the port is validated, so a start that fails there leaves the status at
  // "waiting".
  status.port = port;
  status.host = host;
  status.warning = choice.warning;
  status.mode = choice.mode;
  status.status = "waiting";

  const std::string host_text = jsval::value::to_js_string(host);
  auto bind_port = jsval::string_number::validate_port(port);
  if (!bind_port) co_return std::unexpected(ClientError(std::move(bind_port.error())));

  pipes::ClientContext ctx{logger, dht, server_key, std::nullopt};
  std::vector<Listener> started;
  std::optional<driftsock::IoError> failure;
  if (choice.mode == MODE_TCP || choice.mode == MODE_TCP_UDP) {
    // One ctx serves both starts, so the tag is set anew before each; with a single protocol it
    // stays unset.
    if (choice.mode == MODE_TCP_UDP) ctx.stream_tag = pipes::mux::TAG_TCP;
    auto tcp = co_await pipes::tcp_proxy::run(ctx, host_text, *bind_port);
    if (tcp) {
      started.push_back(std::move(*tcp));
    } else {
      failure = std::move(tcp.error());
    }
  }
  // Holds the port tried last, because the failure text quotes it. If port 0 gives TCP 50123, UDP
  // asks for 50123 too, and a clash is reported with that number, not 0.
  std::uint16_t listen_port = *bind_port;
  if (!failure && (choice.mode == MODE_UDP || choice.mode == MODE_TCP_UDP)) {
    ctx.stream_tag = choice.mode == MODE_TCP_UDP ? dht::connect::TagChoice(pipes::mux::TAG_UDP) : std::nullopt;
    // Both listeners share one address: when any port was asked for, UDP takes the one TCP got.
    if (!started.empty() && listen_port == 0) listen_port = started.front().bound.port;
    auto udp = co_await pipes::udp_proxy::run(ctx, host_text, listen_port);
    if (udp) {
      started.push_back(std::move(*udp));
    } else {
      failure = std::move(udp.error());
    }
  }
  if (failure) {
    // A TCP listener that is already up is stopped when UDP fails, so the client never runs with
    // half of what was chosen. `started` has not reached the status yet, which keeps "waiting" and
    // no listeners.
    co_await connect::close_client(started);
    fatal_tx.send(connect::listen_error_text(*failure, host_text, listen_port));
    co_return std::expected<void, ClientError>{};
  }
  // The port actually bound: it differs from the request when port 0 was asked for.
  const std::uint16_t bound = started.front().bound.port;
  // The bound port is read before this move empties `started`. front() is valid there because each
  // of the three modes opens at least one listener and a failure has already returned.
  status.listeners = std::move(started);
  status.status = "listening";
  const char* suffix = choice.mode == MODE_TCP ? "" : (choice.mode == MODE_UDP ? " for UDP" : " for TCP and UDP");
  write_line(logger, LogLevel::Info, fmt::format("Proxy listening on {}:{}{}", host_text, bound, suffix));
  if (choice.mode == MODE_TCP_UDP) {
    write_line(logger, LogLevel::Warn,
               "TCP+UDP mode (--tcp --udp) works only between pondrake peers; Tidewisp clients and servers cannot use it");
  }
  co_return std::expected<void, ClientError>{};
}

}  // namespace client
