/*
 * Runs a pairing relay for tests: clients open an encrypted channel to it, either set up inside
 * the process or by a hello and answer over UDP, and ask to be paired under a token. When two
 * sessions ask with the same token and opposite roles, each is told a relay stream id, and packets
 * sent to that id are readdressed to the other client. The channel tasks and the forwarding task
 * meet in one State, whose mutex guards the tables. The rest is the client side: connecting over
 * the network, and connector sources that wrap it.
 */
#include "support/pair_relay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/this_coro.hpp>

#include "driftsock/native/header.hpp"
#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace tw_test {

namespace md = meshquill_dht;
namespace pr = meshquill_dht::pair_relay;
using driftsock::SocketAddr;

namespace {

// A pairing request without a partner so far. `from` is kept because the partner's packets will be
// sent to that address.
struct Request {
  std::uint64_t session = 0;
  pr::PairMessage pair;
  SocketAddr from;
};

// Where packets that arrive for one relay stream id go.
struct Route {
  // The target's address; `stream_id` is the id the target itself chose, written over the relay's
  // id before the packet goes out.
  SocketAddr to;
  std::uint32_t stream_id = 0;
};

// Index 0 is the side whose request completed the pair, index 1 the side that was waiting.
// relay_ids[i] is the id told to sessions[i], so packets that carry it go to the other side.
struct Pairing {
  md::Bytes32 token{};
  std::uint64_t sessions[2] = {0, 0};
  std::uint32_t relay_ids[2] = {0, 0};
};

// The two datagrams that open a connection over the network (see connect_over_network): the
// client's hello (magic, its stream id, the first Noise message) and the relay's answer (magic,
// the client's stream id, the relay's stream id, the second Noise message). Neither begins with
// the transport's magic byte, so the sockets hand them to their datagram subscribers.
constexpr std::array<std::uint8_t, 4> kHello{'t', 'w', 'r', 'h'};
constexpr std::array<std::uint8_t, 4> kAnswer{'t', 'w', 'r', 'a'};

// Needs at least 4 bytes, which the callers check first. Each byte is widened before its shift, so
// the top one cannot run into a sign bit: 01 02 00 00 gives 1 + 2 * 256 = 513.
std::uint32_t load_le32(std::span<const std::uint8_t> b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Sent in both handshake messages; the readers here look at whether reading succeeded, not at the
// payload.
constexpr std::uint8_t kNoisePayload[] = {1};

using ConnectResult = std::expected<md::peerdht::relay::RelayConnection, md::PeerDhtError>;

ConnectResult failed(std::string text) {
  return std::unexpected(md::PeerDhtError(md::PeerDhtError::StreamEstablishment{std::move(text)}));
}

}  // namespace

// The relay's tasks hold this by shared_ptr, so it can outlive the TestPairRelay object until they
// have ended.
struct TestPairRelay::State {
  Options options;
  md::KeyPair keys = md::KeyPair::generate();
  asio::any_io_executor ex;
  // Answers already given to hellos over the network, by the client's address and stream id: a
  // hello sent again gets the same answer.
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> answered;
  driftsock::DriftSocket socket;
  SocketAddr address;
  rt::TaskGroup tasks;

  // Guards the tables and counters below and also `answered` above. The keys, executor and address
  // are set before the first task is spawned and only read after that.
  mutable std::mutex m;
  Counts counts;
  std::uint64_t next_session = 1;
  std::size_t remote_clients = 0;
  // The pointers lead into the frames of serve(), so an entry has to be erased before its channel
  // is destroyed.
  std::map<std::uint64_t, md::chanmux::Channel*> channels;  // live sessions' channels
  std::vector<Request> waiting;
  std::vector<Pairing> pairs;
  std::map<std::uint32_t, Route> routes;
  std::vector<Heard> heard;
  // The number itself means nothing to waiters; raising it wakes them to read the counts again.
  rt::WatchSender<std::uint64_t> changes = rt::watch_channel<std::uint64_t>(0).tx;

  // Under the lock.
  void changed() {
    // These two counts are copied from the list sizes, so call this after the lists have been
    // altered, not before.
    counts.waiting = waiting.size();
    counts.pairs = pairs.size();
    changes.send_modify([](std::uint64_t& v) { ++v; });
  }
  // Call under the lock. `pred` runs twice over the pairings, once to drop the routes and once to
  // drop the entries, so it must give the same result both times. Packets for the removed ids then
  // find no route and are discarded.
  void end_pairs_if(const std::function<bool(const Pairing&)>& pred) {
    for (const Pairing& p : pairs) {
      if (pred(p)) {
        routes.erase(p.relay_ids[0]);
        routes.erase(p.relay_ids[1]);
      }
    }
    std::erase_if(pairs, pred);
  }

  // Runs under the lock, hence try_send, which does not wait. The reply repeats the client's own
  // token and role and carries the relay stream id it should send to.
  static void answer(md::chanmux::Channel* channel, const md::Bytes32& token, bool is_initiator, std::uint32_t id) {
    if (!channel) return;
    auto payload = pr::encode_pair(pr::PairMessage{is_initiator, token, id, 0});
    (void)channel->try_send(pr::PAIR, payload);
  }

  // Say session 1 waits as initiator with stream id 10, and session 2 asks with the same token as
  // the other role with id 20. If the new relay ids are 100 and 101, session 2 is told 100, which
  // routes to session 1 as id 10, and session 1 is told 101, which routes to session 2 as id 20.
  void on_pair(std::uint64_t session, const SocketAddr& from, const md::Bytes32& client, const pr::PairMessage& pair) {
    std::lock_guard lk(m);
    ++counts.requests;
    heard.push_back(Heard{client, pr::PAIR, pair.token, pair.is_initiator});
    // With answering switched off, requests are still counted and recorded, but they stay in the
    // waiting list.
    if (options.answer) {
      auto partner = std::find_if(waiting.begin(), waiting.end(), [&](const Request& r) {
        // A session cannot pair with itself, so a request it repeats just waits as a further
        // entry.
        return r.session != session && r.pair.token == pair.token && r.pair.is_initiator != pair.is_initiator;
      });
      if (partner != waiting.end()) {
        Pairing p{pair.token, {session, partner->session}, {driftsock::next_stream_id(), driftsock::next_stream_id()}};
        // Routes and answers are made under one lock, so a client that sends as soon as it has its
        // answer finds its route in place.
        routes[p.relay_ids[0]] = Route{partner->from, static_cast<std::uint32_t>(partner->pair.stream_id)};
        routes[p.relay_ids[1]] = Route{from, static_cast<std::uint32_t>(pair.stream_id)};
        answer(channels[session], pair.token, pair.is_initiator, p.relay_ids[0]);
        answer(channels[partner->session], pair.token, partner->pair.is_initiator, p.relay_ids[1]);
        // This ends the life of `partner`; whatever is needed from it has to be read above.
        waiting.erase(partner);
        pairs.push_back(p);
        changed();
        return;
      }
    }
    waiting.push_back(Request{session, pair, from});
    changed();
  }

  // Withdraws this session's waiting requests for the token and ends its pairing under it,
  // whichever side it was. Nothing is sent to the other client. The role is recorded as false
  // because only the token is handed in.
  void on_unpair(std::uint64_t session, const md::Bytes32& client, const md::Bytes32& token) {
    std::lock_guard lk(m);
    ++counts.unpairs;
    heard.push_back(Heard{client, pr::UNPAIR, token, false});
    std::erase_if(waiting, [&](const Request& r) { return r.session == session && r.pair.token == token; });
    end_pairs_if([&](const Pairing& p) {
      return p.token == token && (p.sessions[0] == session || p.sessions[1] == session);
    });
    changed();
  }

  void on_session_end(std::uint64_t session) {
    std::lock_guard lk(m);
    channels.erase(session);
    // Balances the increment made when the session number was given out, so this must run once for
    // a session, also when its channel never opened.
    --counts.sessions;
    std::erase_if(waiting, [&](const Request& r) { return r.session == session; });
    end_pairs_if([&](const Pairing& p) { return p.sessions[0] == session || p.sessions[1] == session; });
    changed();
  }
};

namespace {

// One client's connection: its pairing-relay channel, until it closes or the connection ends.
asio::awaitable<void> serve(std::shared_ptr<TestPairRelay::State> s, std::shared_ptr<md::SecretStream> stream,
                            std::uint64_t session, SocketAddr from) {
  auto ex = co_await asio::this_coro::executor;
  // Read now, because the stream is moved into the channel session below.
  const md::Bytes32 client_key = stream->remote_public_key();
  auto [handle, commands] = md::chanmux::session();
  auto runner = rt::spawn(ex, md::chanmux::run(std::move(stream), std::move(commands)));
  {
    // The channel lives in this inner block, so it is gone before the handle is dropped and the
    // runner joined. Its id is the client's public key.
    auto channel = co_await handle.open_channel(std::string(pr::PROTOCOL),
                                                md::chanmux::Bytes(client_key.begin(), client_key.end()));
    if (channel) {
      {
        std::lock_guard lk(s->m);
        s->channels[session] = &*channel;
      }
      for (;;) {
        auto event = co_await channel->next_event();
        // The end of the events and an explicit close are treated alike; other events that are not
        // messages are skipped.
        if (!event || event->get_if<md::chanmux::ChannelEvent::Closed>()) break;
        const auto* message = event->get_if<md::chanmux::ChannelEvent::Message>();
        if (!message) continue;
        if (message->type == pr::PAIR) {
          if (auto pair = pr::decode_pair(message->payload)) s->on_pair(session, from, client_key, *pair);
        } else if (message->type == pr::UNPAIR && message->payload.size() >= pr::UNPAIR_LEN) {
          // The token follows one leading byte, so UNPAIR_LEN has to cover that byte and the whole
          // token for the copy to stay inside the payload.
          md::Bytes32 token;
          std::copy_n(message->payload.begin() + 1, token.size(), token.begin());
          s->on_unpair(session, client_key, token);
        }
      }
    }
    s->on_session_end(session);  // (before the channel goes)
  }
  { auto drop = std::move(handle); }
  (void)co_await runner.join();
}

// A client that reached the relay over the network: its secret stream, then its channel.
asio::awaitable<void> accept_remote(std::shared_ptr<TestPairRelay::State> s, driftsock::DriftStream relay_end,
                                    md::HandshakeResult handshake, std::uint64_t session, SocketAddr from) {
  // The last argument is false on the relay's side and true on the client's. If this fails,
  // serve() never runs, so the session has to be ended here.
  auto stream = co_await md::SecretStream::establish(
      md::secret_stream::make_transport(driftsock::into_async(std::move(relay_end))), handshake, false);
  if (!stream) {
    s->on_session_end(session);
    co_return;
  }
  co_await serve(s, std::make_shared<md::SecretStream>(std::move(*stream)), session, from);
}

// A hello from a client over the network: the relay's end of the connection and the answer; a
// hello seen before gets its answer again.
void on_hello(const std::shared_ptr<TestPairRelay::State>& s, std::span<const std::uint8_t> bytes,
              const SocketAddr& from) {
  // Four bytes of magic and four of stream id come first; without anything after them there is no
  // Noise message to read.
  if (bytes.size() <= 8) return;
  const std::uint32_t client_id = load_le32(bytes.subspan(4));
  const auto key = std::pair(from.to_string(), client_id);
  {
    std::lock_guard lk(s->m);
    // The stored bytes are sent again rather than made anew: a second responder would bring
    // another relay stream id and a second session for the same client.
    if (auto it = s->answered.find(key); it != s->answered.end()) {
      (void)driftsock::send_datagram(s->socket, it->second, from);
      return;
    }
  }
  // A failure from here to the connect returns without an answer and stores nothing, so the
  // client's next hello starts afresh.
  auto responder = md::noise::HandshakeState::new_responder(s->keys);
  if (!responder.read_raw(bytes.subspan(8))) return;
  auto reply = responder.write_raw(kNoisePayload);
  if (!reply) return;
  auto handshake = responder.finalize();
  if (!handshake) return;
  const std::uint32_t relay_id = driftsock::next_stream_id();
  auto relay_end = driftsock::create_stream(relay_id);
  if (!driftsock::connect(relay_end, s->socket, client_id, from)) return;
  std::vector<std::uint8_t> answer(kAnswer.begin(), kAnswer.end());
  append_le32(answer, client_id);
  append_le32(answer, relay_id);
  answer.insert(answer.end(), reply->begin(), reply->end());
  std::uint64_t session = 0;
  {
    // The lock was released since the lookup, but only the forwarding task calls this function and
    // it does not suspend in between, so no second hello can slip in.
    std::lock_guard lk(s->m);
    s->answered[key] = answer;
    session = s->next_session++;
    ++s->remote_clients;
    ++s->counts.sessions;
    s->changed();
  }
  // The answer goes out last, when the relay's stream is connected and its task spawned, so the
  // client's first packets have a stream to arrive at.
  s->tasks.spawn(s->ex, accept_remote(s, std::move(relay_end), std::move(*handshake), session, from));
  (void)driftsock::send_datagram(s->socket, answer, from);
}

// Passes packets for a paired relay stream id on to the other side.
asio::awaitable<void> forward(std::shared_ptr<TestPairRelay::State> s, driftsock::DatagramReceiver datagrams) {
  namespace hdr = driftsock::native::header;
  for (;;) {
    auto datagram = co_await datagrams.recv();
    if (!datagram) co_return;
    std::span<std::uint8_t> bytes = datagram->bytes.bytes();
    if (starts_with(bytes, kHello)) {
      on_hello(s, bytes, datagram->from);
      continue;
    }
    const auto header = hdr::PacketHeader::parse(bytes);
    if (!header) continue;
    // The route is copied out under the lock, so the packet is rewritten and sent without holding
    // it.
    std::optional<Route> route;
    {
      std::lock_guard lk(s->m);
      if (auto it = s->routes.find(header->stream_id); it != s->routes.end()) {
        route = it->second;
        // This count rises without a call to changed(), so a wait_until predicate on it is tried
        // again only when something else changes.
        ++s->counts.forwarded;
      }
    }
    if (!route) continue;
    // Only the stream id in bytes 4 to 7 is replaced, in place; the rest of the packet passes
    // through as it came.
    hdr::store_le32(&bytes[4], route->stream_id);
    (void)driftsock::send_datagram(s->socket, bytes, route->to);
  }
}

}  // namespace

driftsock::DriftSocket bind_loopback_socket(const asio::any_io_executor& ex) {
  driftsock::DriftSocket s = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
  if (!driftsock::bind(s, SocketAddr::v4(127, 0, 0, 1, 0))) throw std::runtime_error("bind");
  return s;
}

TestPairRelay::TestPairRelay(const asio::any_io_executor& ex, Options options) : s_(std::make_shared<State>()) {
  s_->options = options;
  s_->ex = ex;
  if (options.keys) s_->keys = *options.keys;
  s_->socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
  if (!driftsock::bind(s_->socket, options.bind.value_or(SocketAddr::v4(127, 0, 0, 1, 0)))) {
    throw std::runtime_error("bind");
  }
  // Read back after binding, since the default asks for port 0 and the real port is known only
  // now.
  s_->address = *driftsock::local_addr(s_->socket);
  auto datagrams = driftsock::subscribe_datagrams(s_->socket);
  if (!datagrams) throw std::runtime_error("subscribe");
  s_->tasks.spawn(ex, forward(s_, std::move(*datagrams)));
}

// Aborts the tasks without waiting for them; stop() is the way to wait until they have ended.
TestPairRelay::~TestPairRelay() {
  s_->tasks.abort_all();
  driftsock::close(s_->socket);
}

const md::KeyPair& TestPairRelay::keys() const { return s_->keys; }
SocketAddr TestPairRelay::address() const { return s_->address; }

std::size_t TestPairRelay::remote_clients() const {
  std::lock_guard lk(s_->m);
  return s_->remote_clients;
}

TestPairRelay::Counts TestPairRelay::counts() const {
  std::lock_guard lk(s_->m);
  return s_->counts;
}

std::vector<TestPairRelay::Heard> TestPairRelay::heard() const {
  std::lock_guard lk(s_->m);
  return s_->heard;
}

asio::awaitable<TestPairRelay::Counts> TestPairRelay::wait_until(std::function<bool(const Counts&)> pred) {
  // Subscribed before the first look at the counts, so that a change between the look and the wait
  // is not missed.
  auto rx = s_->changes.subscribe();
  for (;;) {
    const Counts now = counts();
    if (pred(now)) co_return now;
    // When the sender is gone no further change can come, so the current counts are returned even
    // if `pred` does not hold for them.
    if (!co_await rx.changed()) co_return counts();
  }
}

asio::awaitable<void> TestPairRelay::stop() {
  s_->tasks.abort_all();
  (void)co_await s_->tasks.join_all();
}

// Builds both ends in this process: the two Noise messages are handed over in memory, while the
// streams themselves run between the two sockets. `client` must already be bound, as its local
// address is read without a check.
asio::awaitable<std::expected<md::peerdht::relay::RelayConnection, md::PeerDhtError>> TestPairRelay::connect(
    const driftsock::DriftSocket& client, const md::KeyPair& client_keys) {
  auto ex = co_await asio::this_coro::executor;
  const SocketAddr client_addr = *driftsock::local_addr(client);
  const std::uint32_t relay_id = driftsock::next_stream_id();
  const std::uint32_t client_id = driftsock::next_stream_id();
  auto relay_end = driftsock::create_stream(relay_id);
  auto client_end = driftsock::create_stream(client_id);
  if (!driftsock::connect(relay_end, s_->socket, client_id, client_addr)) co_return failed("relay connect");
  if (!driftsock::connect(client_end, client, relay_id, s_->address)) co_return failed("client connect");
  // Taken while client_end is still here; it is moved into the transport further down.
  driftsock::StreamControl control = driftsock::control_handle(client_end);

  auto init = md::noise::HandshakeState::new_initiator(client_keys, s_->keys.public_key);
  auto resp = md::noise::HandshakeState::new_responder(s_->keys);
  auto m1 = init.write_raw(kNoisePayload);
  if (!m1 || !resp.read_raw(*m1)) co_return failed("noise");
  auto m2 = resp.write_raw(kNoisePayload);
  if (!m2 || !init.read_raw(*m2)) co_return failed("noise");
  auto hs_client = init.finalize();
  auto hs_relay = resp.finalize();
  if (!hs_client || !hs_relay) co_return failed("noise");

  // The relay's end is awaited to completion before the client's is started, so this works only as
  // long as the responder's side does not wait for data from the client.
  auto relay_stream = co_await md::SecretStream::establish(
      md::secret_stream::make_transport(driftsock::into_async(std::move(relay_end))), *hs_relay, false);
  auto client_stream = co_await md::SecretStream::establish(
      md::secret_stream::make_transport(driftsock::into_async(std::move(client_end))), *hs_client, true);
  if (!relay_stream || !client_stream) co_return failed("secret stream");

  std::uint64_t session = 0;
  {
    std::lock_guard lk(s_->m);
    // The session is counted before serve() is spawned, so the decrement at its end cannot come
    // first.
    session = s_->next_session++;
    ++s_->counts.sessions;
    s_->changed();
  }
  s_->tasks.spawn(ex, serve(s_, std::make_shared<md::SecretStream>(std::move(*relay_stream)), session, client_addr));
  co_return md::peerdht::relay::RelayConnection{std::move(*client_stream), control, s_->address, client, nullptr};
}

asio::awaitable<ConnectResult> connect_over_network(driftsock::DriftSocket client, md::KeyPair client_keys,
                                                   SocketAddr relay, md::Bytes32 relay_key) {
  using namespace std::chrono_literals;
  // Subscribed before the first hello is sent, so that a quick answer is not lost.
  auto datagrams = driftsock::subscribe_datagrams(client);
  if (!datagrams) co_return failed("relay hello: socket not bound");
  const std::uint32_t client_id = driftsock::next_stream_id();
  auto initiator = md::noise::HandshakeState::new_initiator(client_keys, relay_key);
  auto m1 = initiator.write_raw(kNoisePayload);
  if (!m1) co_return failed("noise");
  std::vector<std::uint8_t> hello(kHello.begin(), kHello.end());
  append_le32(hello, client_id);
  hello.insert(hello.end(), m1->begin(), m1->end());

  std::optional<std::uint32_t> relay_id;
  // Up to 20 hellos, 250 ms apart when nothing arrives, give about 5 s in all. The same bytes are
  // sent each time, which lets the relay recognise a repeat.
  for (int attempt = 0; attempt < 20 && !relay_id; ++attempt) {
    (void)driftsock::send_datagram(client, hello, relay);
    for (;;) {
      // The time limit covers a single receive, so each unrelated datagram starts it again without
      // using up an attempt.
      auto got = co_await rt::timeout(250ms, datagrams->recv());
      if (!got || !*got) break;
      const auto& d = **got;
      std::span<const std::uint8_t> bytes = d.bytes.bytes();
      // An answer has 12 bytes before its Noise message: magic, this client's id at 4 and the
      // relay's id at 8. Anything from another address or for another client id is passed over.
      if (!(d.from == relay) || !starts_with(bytes, kAnswer) || bytes.size() <= 12 ||
          load_le32(bytes.subspan(4)) != client_id) {
        continue;
      }
      // A matching answer that fails the handshake ends the connection attempt; no further hello
      // is sent.
      if (!initiator.read_raw(bytes.subspan(12))) co_return failed("noise");
      relay_id = load_le32(bytes.subspan(8));
      break;
    }
  }
  if (!relay_id) co_return failed("relay hello: no answer");
  auto handshake = initiator.finalize();
  if (!handshake) co_return failed("noise");
  // The stream takes the id already announced in the hello, because the relay has connected its
  // own end to that id.
  auto client_end = driftsock::create_stream(client_id);
  if (!driftsock::connect(client_end, client, *relay_id, relay)) co_return failed("client connect");
  driftsock::StreamControl control = driftsock::control_handle(client_end);
  auto stream = co_await md::SecretStream::establish(
      md::secret_stream::make_transport(driftsock::into_async(std::move(client_end))), *handshake, true);
  if (!stream) co_return failed("secret stream");
  co_return md::peerdht::relay::RelayConnection{std::move(*stream), control, relay, client, nullptr};
}

namespace {

// Gives each connection a socket of its own on a port the system picks. The parameters are taken
// by value because the coroutine may run after the caller's arguments are gone.
asio::awaitable<ConnectResult> connect_from_fresh_socket(asio::any_io_executor ex, md::KeyPair keys, SocketAddr relay,
                                                         md::Bytes32 relay_key) {
  driftsock::DriftSocket socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
  if (!driftsock::bind(socket, SocketAddr::unspecified_v4())) co_return failed("bind");
  co_return co_await connect_over_network(socket, std::move(keys), relay, relay_key);
}

}  // namespace

std::shared_ptr<md::peerdht::relay::ConnectorSource> network_relay_source(const asio::any_io_executor& ex,
                                                                         SocketAddr relay) {
  auto source = std::make_shared<md::peerdht::relay::ConnectorSource>();
  // Two steps: `make` fixes the client's keys, and the connector it returns is then called with
  // the relay's key. The address list is ignored in favour of the fixed `relay`.
  source->make = [ex, relay](const md::KeyPair& keys) -> md::peerdht::relay::RelayConnector {
    return [ex, relay, keys](const md::Bytes32& relay_key, const std::vector<md::Ipv4Peer>&) {
      return connect_from_fresh_socket(ex, keys, relay, relay_key);
    };
  };
  return source;
}

namespace {

asio::awaitable<ConnectResult> connect_to_first_listed(asio::any_io_executor ex, md::KeyPair keys,
                                                       md::Bytes32 relay_key, std::vector<md::Ipv4Peer> addresses) {
  // Only the first address is tried; if it cannot be parsed or does not answer, the later ones are
  // not used.
  if (addresses.empty()) co_return failed("no address known for the relay");
  auto relay = md::io::parse_socket_addr(addresses.front().host, addresses.front().port);
  if (!relay) co_return failed("relay address");
  co_return co_await connect_from_fresh_socket(std::move(ex), std::move(keys), *relay, relay_key);
}

}  // namespace

// Unlike network_relay_source, this takes the relay's address from the list given to the
// connector, so it tests that the list holds a usable one.
std::shared_ptr<md::peerdht::relay::ConnectorSource> listed_relay_source(const asio::any_io_executor& ex) {
  auto source = std::make_shared<md::peerdht::relay::ConnectorSource>();
  source->make = [ex](const md::KeyPair& keys) -> md::peerdht::relay::RelayConnector {
    return [ex, keys](const md::Bytes32& relay_key, const std::vector<md::Ipv4Peer>& addresses) {
      return connect_to_first_listed(ex, keys, relay_key, addresses);
    };
  };
  return source;
}

// The seed is fixed (first byte 99, the other 31 zero), so callers in different places get the
// same key pair.
md::KeyPair relay_service_keys() { return md::KeyPair::from_seed(std::array<std::uint8_t, 32>{99}); }

}  // namespace tw_test
