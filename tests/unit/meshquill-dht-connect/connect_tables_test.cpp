// The client connect's rules on their own: retry classes, relay key order, the relay cache, the
// handshake's payload and reply checks, the race bookkeeping, the holder stream and the path choice.

#include <gtest/gtest.h>

#include <cstring>

#include <asio/io_context.hpp>

#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/peerdht/connect/flow.hpp"
#include "meshquill-dht/peerdht/connect/holders.hpp"
#include "meshquill-dht/peerdht/connect/race.hpp"
#include "meshquill-dht/peerdht/connect/retry.hpp"
#include "meshquill-dht/peerdht/connect/trace.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using namespace std::chrono_literals;

// Every byte gets the same value, so two keys differ exactly when their arguments do, but there
// can be only 256 of them.
Bytes32 key(uint8_t b) {
  Bytes32 k{};
  k.fill(b);
  return k;
}

Ipv4Peer peer(const char* host, uint16_t port) { return Ipv4Peer{host, port}; }

TEST(ConnectRules, RetryClassOfEveryError) {
  struct Case {
    PeerDhtError error;
    bool retryable;
  };
  // The outer kind alone does not settle the class: a wrapped NodeError is retryable for
  // RequestFailed and Suspended but not for Destroyed or ChannelClosed, so the check has to look
  // at the inner error. The same split runs through PeerDhtError's own cases.
  const std::vector<Case> cases = {
      {NodeError(NodeError::RequestFailed{"timeout"}), true},
      {NodeError(NodeError::Suspended{}), true},
      {NodeError(NodeError::Destroyed{}), false},
      {NodeError(NodeError::ChannelClosed{}), false},
      {EncodingError(EncodingError::OutOfBounds{4, 2}), true},
      {NoiseError(NoiseError::DecryptionFailed{}), true},
      {NoiseWrapError(NoiseWrapError::NotComplete{}), true},
      {RouterError(RouterError::BadHandshakeReply{}), true},
      {PeerDhtError::NoRelayNodes{}, true},
      {PeerDhtError::HandshakeFailed{"empty reply"}, true},
      {PeerDhtError::FirewallRejected{}, false},
      {PeerDhtError::PeerNotFound{}, false},
      {PeerDhtError::RelayAborted{}, false},
      {PeerDhtError::HolepunchFailed{}, false},
      {PeerDhtError::ChannelClosed{}, false},
      {PeerDhtError::StreamEstablishment{"x"}, false},
      {PeerDhtError::TooFewNodes{}, false},
      {DriftError::runtime_gone(), false},
  };
  // One expectation serves every row, so the message is what tells a failing row apart.
  for (const auto& c : cases) EXPECT_EQ(connect::flow::is_retryable(c.error), c.retryable) << c.error.message();
}

TEST(ConnectRules, RelayKeyOrder) {
  const Bytes32 k1 = key(1), k2 = key(2), k3 = key(3);
  using V = std::vector<Bytes32>;
  // The walk from index 2 is K1, K3, K1, K2: the second K1 is skipped.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::List{V{k1, k2, k1, k3}}}, 6), (V{k1, k3, k2}));
  // The number is reduced modulo the list length to find the start: 2 % 3 = 2 begins at the last
  // K1, wraps to index 0, skips that K1 as a repeat and ends with K2.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::List{V{k1, k2, k1}}}, 2), (V{k1, k2}));
  // 7 % 3 = 1, so the walk starts at K2 and wraps round to K1.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::List{V{k1, k2, k3}}}, 7), (V{k2, k3, k1}));
  // An empty list has no start index, since a remainder by zero is undefined, so it has to give an
  // empty order without computing one.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::List{V{}}}, 5), V{});
  // A fixed key takes no part in the rotation; the number 9 has no effect.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::Fixed{k3}}, 9), V{k3});
  int calls = 0;
  // The callback is held through a shared pointer and refers to the local counter, which outlives
  // each use here.
  auto none = std::make_shared<std::function<std::optional<Bytes32>()>>([&] {
    ++calls;
    return std::optional<Bytes32>{};
  });
  // A callback that declines gives no keys at all, not an order holding an empty entry.
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::Callback{none}}, 0), V{});
  auto some = std::make_shared<std::function<std::optional<Bytes32>()>>([&] { return std::optional<Bytes32>{k2}; });
  EXPECT_EQ(connect::retry::relay_key_order(RelayThrough{RelayThrough::Callback{some}}, 0), V{k2});
  // Only the declining callback counts its calls, so this shows that building one order asks it
  // once. A second call could return a different answer.
  EXPECT_EQ(calls, 1);
}

// Gives more distinct keys than key() can, which the 513 writes below need. The number goes into
// the first four bytes in the machine's own byte order; that is enough, as the keys are only
// compared with each other.
Bytes32 numbered(uint32_t n) {
  Bytes32 k{};
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}

TEST(ConnectRules, RelayCacheEvictsTheLeastRecentlyWrittenKey) {
  const std::vector<Ipv4Peer> list{peer("10.0.0.1", 1)};
  RelayCache plain;
  // The numbers run from 0 to 512, one more than the cache holds, so the last write pushes out
  // number 0 and number 1 becomes the oldest.
  for (uint32_t i = 0; i < 513; ++i) plain.write(numbered(i), list);
  EXPECT_EQ(plain.size(), 512u);
  {
    auto guard = plain.lock();
    EXPECT_TRUE(connect::known_addresses_for(guard.entries(), numbered(0)).empty());
    EXPECT_EQ(connect::known_addresses_for(guard.entries(), numbered(1)), list);
  }

  // Writing the first key again before the 513th keeps it; the second goes instead. Reading does
  // not refresh a key.
  RelayCache refreshed;
  for (uint32_t i = 0; i < 512; ++i) refreshed.write(numbered(i), list);
  {
    // The guard lives only inside this block, so it is gone before the writes that follow. The
    // read of number 1 is deliberate: if reads counted as use, that key would survive the eviction
    // below.
    auto guard = refreshed.lock();
    EXPECT_EQ(connect::known_addresses_for(guard.entries(), numbered(1)), list);
  }
  // A rewrite replaces the addresses and also moves the key to the back: the order goes from 0, 1,
  // ..., 511 to 1, ..., 511, 0. The next new key therefore evicts number 1.
  refreshed.write(numbered(0), {peer("10.0.0.2", 2)});
  refreshed.write(numbered(512), list);
  auto guard = refreshed.lock();
  EXPECT_EQ(connect::known_addresses_for(guard.entries(), numbered(0)), (std::vector<Ipv4Peer>{peer("10.0.0.2", 2)}));
  EXPECT_TRUE(connect::known_addresses_for(guard.entries(), numbered(1)).empty());
  // The back of the order is the newest write and the front is the next to be evicted.
  EXPECT_EQ(guard.entries().order.back(), numbered(512));
}

TEST(ConnectRules, CacheRelaysPrefersThePayloadsAddresses) {
  // The context is never run; it only supplies the executor that the runtime needs for its
  // construction.
  asio::io_context io;
  ConnectContext ctx{PeerDhtHandle{},
      driftsock::DriftRuntime(io.get_executor(), driftsock::Settings{}), std::make_shared<RelayCache>(), nullptr, nullptr};
  const Bytes32 server = key(9);
  const std::vector<Ipv4Peer> tried{peer("10.0.0.9", 9)};
  // Locks anew on each call and lets go on return, so no guard is held while cache_relays writes.
  auto stored = [&] {
    auto guard = ctx.relay_cache->lock();
    return connect::known_addresses_for(guard.entries(), server);
  };

  PeerHandshakeOutcome outcome;
  outcome.server_payload.relay_addresses = std::vector<Ipv4Peer>{};
  connect::finish::cache_relays(ctx, server, outcome, {});
  EXPECT_EQ(ctx.relay_cache->size(), 0u);  // nothing to store

  // Both sources of addresses are filled here, the payload's and the tried ones, so the cache can
  // only stay empty because of the pairing relay.
  outcome.server_payload.relay_through = RelayThroughInfo{1, key(4), key(5)};
  outcome.server_payload.relay_addresses = std::vector<Ipv4Peer>{peer("1.2.3.4", 1)};
  connect::finish::cache_relays(ctx, server, outcome, tried);
  EXPECT_EQ(ctx.relay_cache->size(), 0u);  // the server offers a pairing relay

  outcome.server_payload.relay_through.reset();
  // An absent list, unlike a filled one, falls back to the addresses that were tried.
  outcome.server_payload.relay_addresses = std::nullopt;
  connect::finish::cache_relays(ctx, server, outcome, tried);
  EXPECT_EQ(stored(), tried);

  const std::vector<Ipv4Peer> two{peer("1.2.3.4", 1), peer("5.6.7.8", 2)};
  // The payload's list replaces the stored one whole; the tried address is not merged into it.
  outcome.server_payload.relay_addresses = two;
  connect::finish::cache_relays(ctx, server, outcome, tried);
  EXPECT_EQ(stored(), two);
}

TEST(ConnectRules, ShortKeyAndTraceText) {
  Bytes32 k{};
  // The first four bytes make eight digits. 0x0a and 0x00 check that each byte keeps its leading
  // zero.
  k[0] = 0x0a;
  k[1] = 0xff;
  k[2] = 0x00;
  k[3] = 0x10;
  EXPECT_EQ(connect::short_key_hex(k), "0aff0010");
  // 12 ms and 900 us is 12.9 ms, which is cut to 12 and not rounded to 13.
  EXPECT_EQ(connect::trace::line("PEER_HANDSHAKE send", peer("1.2.3.4", 5), 12ms + 900us),
            "handshake-trace: PEER_HANDSHAKE send relay=1.2.3.4:5 t_ms=12");
  EXPECT_EQ(connect::trace::line("FIND_PEER start", std::nullopt, 0ms), "handshake-trace: FIND_PEER start relay=- t_ms=0");
}

TEST(ConnectRules, HandshakeAddressesAndPayloadFlags) {
  const std::vector<Ipv4Peer> local{peer("192.168.1.2", 7), peer("10.1.1.1", 7)};
  const auto pub = peer("20.0.0.1", 4000);
  // The public address comes first and the local ones follow in their given order.
  EXPECT_EQ(connect::handshake_addresses(pub, local, true),
            (std::vector<Ipv4Peer>{pub, local[0], local[1]}));
  EXPECT_EQ(connect::handshake_addresses(pub, local, false), (std::vector<Ipv4Peer>{pub}));
  EXPECT_EQ(connect::handshake_addresses(std::nullopt, local, false), std::vector<Ipv4Peer>{});

  struct Case {
    std::vector<Ipv4Peer> addresses;
    bool relay;
    uint8_t flags;
  };
  const RelayPick pick{key(3), key(4)};
  // The rows show what each part adds to the flags: addresses add 2 (24 to 26), a relay adds 32
  // (24 to 56), and both together give 24 + 2 + 32 = 58. An empty address list must leave its bit
  // clear.
  for (const auto& c : std::vector<Case>{{{}, false, 24}, {{pub}, false, 26}, {{}, true, 56}, {{pub}, true, 58}}) {
    const auto payload = connect::client_payload(c.addresses, true, 77, c.relay ? std::optional(pick) : std::nullopt);
    EXPECT_EQ(payload.firewall, 0u);
    const auto bytes = compact_encoding::encode_handshake_payload(payload).value();
    EXPECT_EQ(bytes.at(1), c.flags);
    const auto back = compact_encoding::decode_handshake_payload(bytes).value();
    EXPECT_EQ(back, payload);
    // The true and the 77 are the arguments passed above; the 1 and the 0 are filled in by
    // client_payload.
    EXPECT_EQ(back.drift, (DriftInfo{1, true, 77, 0}));
  }
  // The key is passed through unchanged while each call makes its own token, so a pick has to be
  // created once and then reused wherever the same token is expected.
  const auto a = connect::relay_key_with_token(key(3));
  const auto b = connect::relay_key_with_token(key(3));
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_NE(a.token, b.token);
}

TEST(ConnectRules, HandshakeReplyChecks) {
  const Ipv4Peer node = peer("127.0.0.1", 4000);
  // The last address is the same in every reply, and none of the results below may take it as the
  // server's address.
  auto value = [](uint64_t mode, std::vector<uint8_t> noise, std::optional<Ipv4Peer> peer_address) {
    return messages::encode_handshake(HandshakeMessage{mode, std::move(noise), std::move(peer_address),
                                                       Ipv4Peer{"9.9.9.9", 9}})
        .value();
  };
  // Checks the kind of error as well as the failure, so a decoding error that leaks out in another
  // form does not pass.
  auto bad = [](const std::expected<HandshakeReply, RouterError>& r) {
    return !r && r.error().is<RouterError::BadHandshakeReply>();
  };
  // Each of these four replies breaks one rule: the two addresses differ in port only, the mode is
  // 1 instead of 4, the noise is empty, or the bytes do not decode.
  EXPECT_TRUE(bad(decode_handshake_reply(value(4, {1}, std::nullopt), node, peer("127.0.0.1", 4001))));
  EXPECT_TRUE(bad(decode_handshake_reply(value(1, {1}, std::nullopt), node, node)));
  EXPECT_TRUE(bad(decode_handshake_reply(value(4, {}, std::nullopt), node, node)));
  EXPECT_TRUE(bad(decode_handshake_reply(std::vector<uint8_t>{0xff}, node, node)));

  const auto direct = decode_handshake_reply(value(4, {1, 2}, std::nullopt), node, node).value();
  EXPECT_FALSE(direct.relayed);
  EXPECT_EQ(direct.server_address, node);
  EXPECT_EQ(direct.noise, (std::vector<uint8_t>{1, 2}));
  // A peer address in the reply marks it as relayed and becomes the server's address, while the
  // sender is kept apart in from. Without one, as above, the answering node is itself the server.
  const auto behind = decode_handshake_reply(value(4, {1}, peer("127.0.0.1", 5000)), node, node).value();
  EXPECT_TRUE(behind.relayed);
  EXPECT_EQ(behind.server_address, peer("127.0.0.1", 5000));
  EXPECT_EQ(behind.from, node);
}

TEST(ConnectRules, SettleAttemptKeepsTheLastRetryableAndAnyFatalError) {
  connect::race::Race race;
  race.running.resize(3);
  for (uint64_t i = 0; i < 3; ++i) race.running[i].id = i;

  // The second argument is a position in running, not an id. Removal moves the last element into
  // the gap, so ids 0, 1, 2 become 2, 1 and positions held from before are stale.
  auto settled = connect::race::settle_attempt(race, 0, std::unexpected(PeerDhtError::HandshakeFailed{"one"}));
  EXPECT_TRUE(std::holds_alternative<connect::race::Continue>(settled));
  ASSERT_EQ(race.running.size(), 2u);
  EXPECT_EQ(race.running[0].id, 2u);  // the last one took its place
  EXPECT_EQ(race.error.message(), "handshake failed: one");

  // A later retryable error replaces an earlier one, so the most recent is reported. This removes
  // id 2 and leaves only id 1.
  settled = connect::race::settle_attempt(race, 0, std::unexpected(PeerDhtError(RouterError(RouterError::BadHandshakeReply{}))));
  EXPECT_EQ(race.error.message(), "router error: bad handshake reply");

  settled = connect::race::settle_attempt(race, 0, std::unexpected(PeerDhtError::FirewallRejected{}));
  ASSERT_TRUE(std::holds_alternative<PeerDhtError>(settled));
  EXPECT_EQ(std::get<PeerDhtError>(settled).message(), "firewall rejected");
  EXPECT_TRUE(race.running.empty());

  // A fatal error already kept stays.
  race.error = PeerDhtError::PeerNotFound{};
  // NoRelayNodes is retryable and PeerNotFound is not, so the later error must not hide the one
  // that explains the outcome.
  connect::race::settle_attempt(race, 0, std::unexpected(PeerDhtError::NoRelayNodes{}));
  EXPECT_EQ(race.error.message(), "peer not found");
}

TEST(ConnectRules, PathChoice) {
  using connect::finish::Path;
  using connect::finish::PathFacts;
  struct Case {
    PathFacts facts;
    Path path;
  };
  // Neighbouring facts decide in turn: rows 2 and 3 differ only in remote_holepunchable, which
  // turns Direct into Punch, and row 6 is row 3 with prepared set, which turns Punch into
  // Prepared. Rows count from 0, as the failure output does.
  const std::vector<Case> cases = {
      // Answered by the server's own node: dialled even behind a random NAT.
      {{.firewall = 3, .remote_holepunchable = true, .relayed = false}, Path::Direct},
      // Open: dialled even when punchable and relayed.
      {{.firewall = 1, .remote_holepunchable = true, .relayed = true}, Path::Direct},
      // Relayed without holepunch relays: dialled.
      {{.firewall = 2, .remote_holepunchable = false, .relayed = true}, Path::Direct},
      {{.firewall = 2, .remote_holepunchable = true, .relayed = true}, Path::Punch},
      {{.client_relay = true, .firewall = 0, .remote_holepunchable = true, .relayed = true}, Path::Relayed},
      {{.server_relay = true, .firewall = 3, .remote_holepunchable = true, .relayed = true}, Path::Relayed},
      {{.prepared = true, .firewall = 2, .remote_holepunchable = true, .relayed = true}, Path::Prepared},
      // A server offering a pairing relay makes the client decide afresh.
      {{.prepared = true, .server_relay = true, .firewall = 1}, Path::Direct},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(connect::finish::choose_path(cases[i].facts), cases[i].path) << i;
}

// The holder stream over a reply channel and completion that the test fills.
struct FedHolders {
  // Dropping this sender closes the reply channel, which the tests do by assigning an empty one.
  rt::UnboundedSender<rpc::QueryReply> replies;
  rt::OneshotSender<rpc::QueryResult> done;
  connect::holders::HolderStream stream;
};

FedHolders fed_holders(std::vector<Ipv4Peer> known) {
  auto [tx, rx] = rt::unbounded_channel<rpc::QueryReply>();
  auto [dtx, drx] = rt::oneshot<rpc::QueryResult>();
  auto stream = connect::holders::start_holder_stream(std::move(rx), std::move(drx), std::move(known));
  return FedHolders{std::move(tx), std::move(dtx), std::move(stream)};
}

// No relays argument leaves the reply without a value, whereas an empty list still encodes a
// record that names no relays. The stream treats the two differently.
rpc::QueryReply reply_from(const Ipv4Peer& from, std::optional<std::vector<Ipv4Peer>> relays) {
  rpc::QueryReply r;
  r.from = from;
  if (relays) r.value = compact_encoding::encode_peer_record(PeerRecord{key(8), *relays}).value();
  return r;
}

// ASSERT_ macros cannot be used in a function that returns a value, so a wrong item is recorded as
// a failure and an empty batch is returned in place of reading through a null pointer.
connect::holders::Batch batch_of(connect::holders::HolderItem item) {
  EXPECT_TRUE(std::holds_alternative<connect::holders::Batch>(item));
  auto* b = std::get_if<connect::holders::Batch>(&item);
  return b ? *b : connect::holders::Batch{};
}

TEST(ConnectRules, HolderStreamYieldsEachHolderOnceThenTheFinalBatch) {
  const Ipv4Peer known = peer("10.0.0.1", 1), a = peer("10.0.0.2", 2), b = peer("10.0.0.3", 3),
                 c = peer("10.0.0.4", 4), r1 = peer("10.0.0.5", 5);
  auto fed = fed_holders({known});
  // With both channels open and empty the stream reports Pending at once and does not wait.
  EXPECT_TRUE(std::holds_alternative<connect::holders::Pending>(connect::holders::find_peer_holder(fed.stream)));

  fed.replies.send(reply_from(a, std::vector<Ipv4Peer>{}));
  fed.replies.send(reply_from(a, std::vector<Ipv4Peer>{}));  // the same holder again
  fed.replies.send(reply_from(known, std::vector<Ipv4Peer>{}));
  fed.replies.send(reply_from(b, std::nullopt));  // no value
  auto short_value = reply_from(c, std::nullopt);
  // One byte less than a 32-byte key, so the value cannot hold a record.
  short_value.value = std::vector<uint8_t>(31, 1);
  fed.replies.send(short_value);
  EXPECT_EQ(batch_of(connect::holders::find_peer_holder(fed.stream)), connect::holders::Batch{a});
  // Each call consumes one reply, and a reply that is passed over still gives an empty batch, not
  // Pending. The five replies make one batch with A and four empty ones: the repeat, the known
  // address, the missing value and the short value.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(batch_of(connect::holders::find_peer_holder(fed.stream)).empty());
  EXPECT_TRUE(std::holds_alternative<connect::holders::Pending>(connect::holders::find_peer_holder(fed.stream)));

  // The final batch: answering nodes first, then the records' relays; nothing handed out before.
  fed.replies = {};
  // The closed reply channel is not the end: the final batch needs the query's result, which has
  // not been sent yet.
  EXPECT_TRUE(std::holds_alternative<connect::holders::Pending>(connect::holders::find_peer_holder(fed.stream)));
  fed.done.send(std::vector<rpc::QueryReply>{reply_from(a, std::vector<Ipv4Peer>{known, r1}),
                                              reply_from(b, std::nullopt),
                                              reply_from(c, std::vector<Ipv4Peer>{a, r1, b})});
  // Of the answering nodes, A was handed out before and B has no record, which leaves C. Of the
  // relays, the known address and A are old, R1 counts once and B is new. C and B can still appear
  // because their earlier unusable replies did not mark them as handed out.
  EXPECT_EQ(batch_of(connect::holders::find_peer_holder(fed.stream)), (connect::holders::Batch{c, r1, b}));
  // Counts the records in the final result, those of A and C, and not the addresses in the batch.
  EXPECT_EQ(connect::holders::records_found(fed.stream), 2u);
  EXPECT_TRUE(std::holds_alternative<connect::holders::End>(connect::holders::find_peer_holder(fed.stream)));
}

TEST(ConnectRules, FailedQueryGivesAnEmptyFinalBatch) {
  auto fed = fed_holders({});
  fed.replies = {};
  // The query's error does not come out of the stream: the caller sees an empty batch and then
  // End, and has to use the record count to tell that nothing was found.
  fed.done.send(std::unexpected(NodeError(NodeError::RequestFailed{"timeout"})));
  EXPECT_TRUE(batch_of(connect::holders::find_peer_holder(fed.stream)).empty());
  EXPECT_EQ(connect::holders::records_found(fed.stream), 0u);
  EXPECT_TRUE(std::holds_alternative<connect::holders::End>(connect::holders::find_peer_holder(fed.stream)));
}

}  // namespace
