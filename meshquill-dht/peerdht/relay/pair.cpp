#include "meshquill-dht/peerdht/relay/pair.hpp"

#include <string>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::relay {

namespace {

constexpr const char* PAIR_TARGET = "meshquill_dht::peerdht::relay::pair";
constexpr const char* CLIENT_TARGET = "meshquill_dht::pair_relay::client";

void report_unpair_failed(const ChanmuxError& e) {
  DIAG_DEBUG(PAIR_TARGET, "relay: unpair failed", diag::f("err", e.message()));
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

struct RelayPairClient::Parts {
  std::optional<chanmux::Channel> channel;
  std::optional<ChanmuxHandle> session;
  Bytes32 token{};
  rt::TaskHandle<void> task;
  std::optional<driftsock::StreamControl> relay_stream;
  std::shared_ptr<void> lease;
  rt::WatchReceiver<bool> session_end;

  // Unpair, then the channel's close; what can no longer be sent is only reported.
  void withdraw() {
    if (auto sent = pair_relay::send_unpair(*channel, token); !sent) report_unpair_failed(sent.error());
    channel->close();
  }
  // The session's handles, the stream handle and the socket lease; the last handle ends the
  // session.
  void release() {
    channel.reset();
    session.reset();
    relay_stream.reset();
    lease.reset();
  }
};

RelayPairClient::RelayPairClient(chanmux::Channel channel, ChanmuxHandle session, Bytes32 token,
                                 rt::TaskHandle<void> task, driftsock::StreamControl relay_stream,
                                 std::shared_ptr<void> lease, rt::WatchReceiver<bool> session_end)
    : parts_(std::make_unique<Parts>(Parts{std::move(channel), std::move(session), token, std::move(task),
                                           std::move(relay_stream), std::move(lease), std::move(session_end)})) {}

RelayPairClient::RelayPairClient(RelayPairClient&&) noexcept = default;

RelayPairClient& RelayPairClient::operator=(RelayPairClient&& other) noexcept {
  if (this != &other) {
    wind_down_now();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

RelayPairClient::~RelayPairClient() { wind_down_now(); }

void RelayPairClient::wind_down_now() noexcept {
  if (!parts_) return;
  auto parts = std::move(parts_);
  parts->withdraw();
  // Aborted before its handles go, so that it cannot end by itself in between.
  parts->task.abort();
  parts->release();
}

rt::WatchReceiver<bool>& RelayPairClient::session_end() { return parts_->session_end; }
const Bytes32& RelayPairClient::token() const { return parts_->token; }
const driftsock::StreamControl& RelayPairClient::relay_stream() const { return *parts_->relay_stream; }

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::pair {

namespace {

PeerDhtError client_error(RelayPairClientError e) { return PeerDhtError(std::move(e)); }
PeerDhtError chanmux_error(ChanmuxError e) { return client_error(RelayPairClientError(std::move(e))); }
PeerDhtError establishment(std::string text) {
  return PeerDhtError(PeerDhtError::StreamEstablishment{std::move(text)});
}

// The first four bytes of a token, for the events: [0a, 1b, 2c, 3d].
std::string token_prefix(const Bytes32& t) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", t[0], t[1], t[2], t[3]);
}

// Waits for the relay's answer to our request: a Pair with our token and our role.
asio::awaitable<std::expected<pair_relay::PairMessage, PeerDhtError>> wait_answer(chanmux::Channel& channel,
                                                                                 const PairArgs& args) {
  for (;;) {
    auto event = co_await channel.next_event();
    if (!event || event->get_if<chanmux::ChannelEvent::Closed>()) {
      co_return std::unexpected(client_error(RelayPairClientError::ChannelClosedBeforePairResponse{}));
    }
    const auto* message = event->get_if<chanmux::ChannelEvent::Message>();
    if (!message || message->type != pair_relay::PAIR) continue;
    auto pair = pair_relay::decode_pair(message->payload);
    if (!pair) co_return std::unexpected(client_error(RelayPairClientError(std::move(pair.error()))));
    if (pair->token == args.token && pair->is_initiator == args.is_initiator) co_return std::move(*pair);
  }
}

// The pairing itself; the deadline and the report are the caller's.
asio::awaitable<std::expected<RelayPairing, PeerDhtError>> attempt(PairArgs& args) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await args.connect(args.relay_key, args.relay_addresses);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  RelayConnection& conn = *connected;
  if (!conn.remote_addr) co_return std::unexpected(establishment("relay connection has no remote_addr"));
  const driftsock::SocketAddr relay_address = *conn.remote_addr;
  if (args.relay_keepalive != rt::Duration::zero()) {
    secret_stream::timers::set_timer(conn.stream, SecretStream::Slot::Keepalive, args.relay_keepalive);
  }

  // From here the connection belongs to the relay connection task; a failure below aborts it
  // (its handle goes with this frame).
  auto [session, commands] = chanmux::session();
  auto [end_tx, end_rx] = rt::watch_channel<bool>(false);
  rt::TaskHandle<void> task =
      rt::spawn(ex, relay_connection_task(std::make_shared<SecretStream>(std::move(conn.stream)), std::move(commands),
                                          driftsock::subscribe(conn.drift), std::move(end_tx)));

  auto channel = co_await session.open_channel(std::string(pair_relay::PROTOCOL),
                                               chanmux::Bytes(args.public_key.begin(), args.public_key.end()));
  if (!channel) co_return std::unexpected(chanmux_error(std::move(channel.error())));
  auto opened = co_await channel->wait_opened();
  if (!opened) co_return std::unexpected(chanmux_error(std::move(opened.error())));
  const pair_relay::PairMessage request{args.is_initiator, args.token, args.stream_id, 0};
  auto sent = co_await channel->send(pair_relay::PAIR, pair_relay::encode_pair(request));
  if (!sent) co_return std::unexpected(chanmux_error(std::move(sent.error())));
  DIAG_DEBUG(CLIENT_TARGET, "sent pair request", diag::f("is_initiator", args.is_initiator),
             diag::f("token", token_prefix(args.token)), diag::f("stream_id", args.stream_id));

  auto answer = co_await wait_answer(*channel, args);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  DIAG_DEBUG(CLIENT_TARGET, "pair response received", diag::f("remote_id", answer->stream_id));
  if (answer->stream_id > UINT32_MAX) co_return std::unexpected(establishment("relay remote_id out of u32 range"));

  co_return RelayPairing{
      RelayPairClient(std::move(*channel), std::move(session), args.token, std::move(task), conn.drift,
                      std::move(conn.lease), std::move(end_rx)),
      relay_address, conn.socket, static_cast<std::uint32_t>(answer->stream_id)};
}

}  // namespace

asio::awaitable<std::expected<RelayPairing, PeerDhtError>> pair_through_relay(PairArgs args) {
  auto outcome = co_await rt::timeout(PAIR_TIMEOUT, attempt(args));
  if (outcome && *outcome) co_return std::move(**outcome);
  // A caller that gave the pairing up hears nothing of it.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (!cancelled(state)) {
    if (!outcome) {
      DIAG_DEBUG(PAIR_TARGET, "relay: pairing timed out");
    } else {
      DIAG_DEBUG(PAIR_TARGET, "relay: pairing failed", diag::f("err", outcome->error().message()));
    }
  }
  co_return std::unexpected(PeerDhtError(PeerDhtError::RelayAborted{}));
}

asio::awaitable<void> unpair(std::optional<RelayPairClient> client) {
  if (!client || !client->parts_) co_return;
  auto parts = std::move(client->parts_);
  client.reset();
  parts->withdraw();
  parts->release();
  rt::TaskHandle<void> task = std::move(parts->task);
  // The watch stays until the task is done with, as the other receivers see it end.
  (void)co_await rt::timeout(UNPAIR_WAIT, task.join());
  task.abort();
}

asio::awaitable<void> relay_connection_task(std::shared_ptr<SecretStream> stream,
                                            rt::UnboundedReceiver<ChanmuxCommand> commands,
                                            driftsock::ControlWatch close_watch, rt::WatchSender<bool> session_end) {
  // The transport sets the watch once the stream has closed; a watch whose sender is gone
  // counts the same.
  const auto wait_closed = [](driftsock::ControlWatch watch) -> asio::awaitable<void> {
    (void)co_await watch.wait_for([](bool closed) { return closed; });
  };
  // Whichever ends first wins and the other is dropped where it stands: a session cut off by
  // the stream's close sends no Closed events and reports nothing.
  auto session = chanmux::run(std::move(stream), std::move(commands));
  auto closed = wait_closed(std::move(close_watch));
  std::optional<chanmux::RunEnd> how;
  (void)co_await rt::race(rt::into(std::move(session), &how), std::move(closed));
  const auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return;
  if (session_end.receiver_count() > 0) session_end.send(true);
}

}  // namespace meshquill_dht::peerdht::relay::pair
