// The handlers of the peer commands over a node's stores: FIND_PEER, LOOKUP, ANNOUNCE, UNANNOUNCE
// and the mutable and immutable records, with signed values built as a peer builds them.

#include <gtest/gtest.h>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/mutable_record.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/persistent/handlers.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::persistent;
using namespace std::chrono_literals;
namespace pnode = meshquill_dht::peerdht::node;

// The handlers take the time as an argument, so no clock runs in these tests: an age is just an
// offset from this point, and a limit can be hit to the second.
const Instant kStart = Instant{} + 2000h;

// Fills the seed with 32 copies of n, so the same n gives the same keys in each test and different
// numbers give different signers.
KeyPair key_pair(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return KeyPair::from_seed(seed);
}

Bytes32 filled(uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  return b;
}

// Holds the carried record and the signed record apart, so that a test can send one and sign
// another. Leaving peer empty while refresh is set gives an announcement that names its peer only
// through the refresh.
struct Signed {
  std::optional<PeerRecord> peer;  // carried in the value
  PeerRecord signed_peer;          // what the signature covers
  std::optional<Bytes32> refresh = std::nullopt;
  // Goes into the value but not into the signed bytes, unlike the refresh.
  uint64_t bump = 0;
  bool sign = true;
};

// Calls the handlers directly on one set of stores, with no dispatcher between. The same node_id
// and token go into the signature and into the request, and a valid announcement depends on the
// two sides agreeing.
struct PeerFixture {
  explicit PeerFixture(const StoreLimits& limits = {}) : stores(limits) {}
  NodeStores stores;
  peerdht::Router router;
  Bytes32 node_id = filled(0x11);
  Bytes32 token = filled(0x22);
  Ipv4Peer from{"10.1.2.3", 4567};

  RpcRequest request(uint64_t command, std::optional<Bytes32> target, std::optional<std::vector<uint8_t>> value) const {
    RpcRequest r;
    r.command = command;
    r.target = target;
    r.token = token;
    r.value = std::move(value);
    return r;
  }

  // Builds the encoded value for ANNOUNCE and UNANNOUNCE alike; the namespace passed in is what
  // ties the signature to one of them. It reads node_id at the time of the call, so a test can
  // change that field first to sign for a different node.
  std::vector<uint8_t> announce_value(const KeyPair& kp, const Bytes32& target, const Signed& s,
                                      const crypto::Namespace& ns) const {
    AnnounceMessage m;
    m.peer = s.peer;
    m.refresh = s.refresh;
    m.bump = s.bump;
    if (s.sign) {
      const auto encoded = compact_encoding::encode_peer_record(s.signed_peer).value();
      std::span<const uint8_t> refresh;
      // An absent refresh is signed as an empty span. When present, the span points into s, which
      // outlives the signing.
      if (s.refresh) refresh = *s.refresh;
      m.signature = crypto::sign(kp, crypto::announce_signable(ns, target, node_id, token, encoded, refresh));
    }
    return compact_encoding::encode_announce(m).value();
  }

  RequestOutcome announce(const KeyPair& kp, const Bytes32& target, const Signed& s, Instant now) {
    const RpcRequest r = request(commands::ANNOUNCE, target, announce_value(kp, target, s, crypto::lazy_ns_announce()));
    return pnode::on_announce({from, r}, stores, node_id, router, now);
  }
  // An ordinary announcement of kp's own record under target, with its relays.
  RequestOutcome announce_plain(const KeyPair& kp, const Bytes32& target, Instant now,
                                std::vector<Ipv4Peer> relays = {}, uint64_t bump = 0) {
    // Carries and signs the same record, so the signature holds and the outcome depends on target,
    // time and bump alone.
    PeerRecord peer{kp.public_key, std::move(relays)};
    return announce(kp, target, Signed{peer, peer, std::nullopt, bump}, now);
  }
  // The signer is separate from the record's key, so that a test can try to withdraw somebody
  // else's record. The handler gets neither a time nor the router, so a withdrawal cannot touch a
  // route.
  RequestOutcome unannounce(const KeyPair& signer, const Bytes32& target, const PeerRecord& peer) {
    const RpcRequest r = request(commands::UNANNOUNCE, target,
                                 announce_value(signer, target, Signed{peer, peer}, crypto::lazy_ns_unannounce()));
    return pnode::on_unannounce({from, r}, stores, node_id);
  }
  RequestOutcome find_peer(const Bytes32& target, Instant now) {
    const RpcRequest r = request(commands::FIND_PEER, target, std::nullopt);
    return on_find_peer({from, r}, stores, now);
  }
  RequestOutcome lookup(const Bytes32& target, Instant now) {
    const RpcRequest r = request(commands::LOOKUP, target, std::nullopt);
    return on_lookup({from, r}, stores, now);
  }
  // Expects an answer, not a decline. An answer without a value becomes an empty reply instead of
  // being decoded, so callers that must tell "no value" from "empty" use lookup() itself.
  LookupReply lookup_reply(const Bytes32& target, Instant now) {
    auto outcome = lookup(target, now);
    EXPECT_EQ(outcome.kind, RequestOutcome::Kind::Answer);
    if (!outcome.value) return {};
    return compact_encoding::decode_lookup_reply(*outcome.value).value();
  }
};

std::vector<Ipv4Peer> relays(unsigned n) {
  std::vector<Ipv4Peer> out;
  for (unsigned i = 0; i < n; ++i) out.push_back({fmt::format("10.9.0.{}", i + 1), uint16_t(1000 + i)});
  return out;
}

// A key announced under the hash of itself is held as the server of that target. Under a different
// target the same key gives an ordinary record.
Bytes32 self_target(const KeyPair& kp) { return crypto::hash32(kp.public_key); }

TEST(PeerRecordHandlers, RequestsMissingWhatTheyNeedAreDeclined) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const Bytes32 target = filled(0x33);
  // The value is complete and correctly signed for ANNOUNCE, so there only the field a case
  // removes can be the cause of the decline.
  const auto value = fx.announce_value(kp, target, Signed{PeerRecord{kp.public_key, {}}, PeerRecord{kp.public_key, {}}},
                                       crypto::lazy_ns_announce());
  struct Case {
    const char* name;
    bool id, target, token, value;
  };
  // Each case takes away exactly one of the four things. The node id is not part of the request
  // but an argument of the handler, hence its separate treatment below.
  for (const Case c : {Case{"no node id", false, true, true, true}, Case{"no target", true, false, true, true},
                       Case{"no token", true, true, false, true}, Case{"no value", true, true, true, false}}) {
    RpcRequest r = fx.request(commands::ANNOUNCE, target, value);
    if (!c.target) r.target.reset();
    if (!c.token) r.token.reset();
    if (!c.value) r.value.reset();
    const std::optional<Bytes32> id = c.id ? std::optional(fx.node_id) : std::nullopt;
    EXPECT_EQ(pnode::on_announce({fx.from, r}, fx.stores, id, fx.router, kStart), RequestOutcome::decline()) << c.name;
    EXPECT_EQ(pnode::on_unannounce({fx.from, r}, fx.stores, id), RequestOutcome::decline()) << c.name;
  }
  // A declined request must leave no trace, so the counts still equal those of a new store.
  EXPECT_EQ(fx.stores.stats(), StoreStats{});
  RpcRequest no_target = fx.request(commands::FIND_PEER, std::nullopt, std::nullopt);
  EXPECT_EQ(on_find_peer({fx.from, no_target}, fx.stores, kStart), RequestOutcome::decline());
  EXPECT_EQ(on_lookup({fx.from, no_target}, fx.stores, kStart), RequestOutcome::decline());
  // An undecodable value.
  RpcRequest garbage = fx.request(commands::ANNOUNCE, target, std::vector<uint8_t>{0x01, 0x05});
  EXPECT_EQ(pnode::on_announce({fx.from, garbage}, fx.stores, fx.node_id, fx.router, kStart), RequestOutcome::decline());
}

TEST(PeerRecordHandlers, BadSignaturesAreRefusedAndChangeNothing) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const auto other = key_pair(2);
  const Bytes32 target = self_target(kp);
  const PeerRecord peer{kp.public_key, relays(1)};
  const PeerRecord moved{kp.public_key, relays(2)};
  struct Case {
    const char* name;
    const KeyPair* signer;
    Signed s;
  };
  // In turn: key 2 signs a record naming key 1, key 1 signs two relays while the value carries
  // one, and the signature is left out altogether.
  for (const Case& c : {Case{"signed by another key", &other, Signed{peer, peer}},
                        Case{"signature over other relays", &kp, Signed{peer, moved}},
                        Case{"no signature", &kp, Signed{peer, peer, std::nullopt, 0, false}}}) {
    EXPECT_EQ(fx.announce(*c.signer, target, c.s, kStart), RequestOutcome::decline()) << c.name;
  }
  // Signed for another node's id.
  fx.node_id = filled(0x99);
  const auto value = fx.announce_value(kp, target, Signed{peer, peer}, crypto::lazy_ns_announce());
  fx.node_id = filled(0x11);
  const RpcRequest r = fx.request(commands::ANNOUNCE, target, value);
  EXPECT_EQ(pnode::on_announce({fx.from, r}, fx.stores, fx.node_id, fx.router, kStart), RequestOutcome::decline());
  // An UNANNOUNCE value is not an ANNOUNCE.
  const RpcRequest wrong_ns =
      fx.request(commands::ANNOUNCE, target, fx.announce_value(kp, target, Signed{peer, peer}, crypto::lazy_ns_unannounce()));
  EXPECT_EQ(pnode::on_announce({fx.from, wrong_ns}, fx.stores, fx.node_id, fx.router, kStart), RequestOutcome::decline());

  // Checked once after all the refusals: neither the stores nor the router may have taken anything
  // from them.
  EXPECT_EQ(fx.stores.stats(), StoreStats{});
  EXPECT_EQ(fx.router.lock().table().size(), 0u);
}

TEST(PeerRecordHandlers, SelfAnnouncementIsFoundAndRoutedToTheAnnouncer) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const Bytes32 target = self_target(kp);
  // Before the announcement the target is unknown, and that is still an answer, only without a
  // value. A decline is kept for requests the handler will not serve.
  EXPECT_EQ(fx.find_peer(target, kStart), RequestOutcome::answer());
  ASSERT_EQ(fx.announce_plain(kp, target, kStart, relays(2)), RequestOutcome::answer());

  auto found = fx.find_peer(target, kStart + 10s);
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(compact_encoding::decode_peer_record(*found.value).value(), (PeerRecord{kp.public_key, relays(2)}));
  // A self-announcement counts as a server and not as a record, so the two numbers show which
  // store it went to.
  EXPECT_EQ(fx.stores.stats().servers, 1u);
  EXPECT_EQ(fx.stores.stats().records, 0u);

  auto g = fx.router.lock();
  auto entry = peerdht::router::get_fresh(g.table(), target, kStart);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->relay, fx.from);
}

TEST(PeerRecordHandlers, OrdinaryAnnouncementIsNotFoundByFindPeerAndLeavesTheRouterAlone) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  // This is not the hash of the key, so the announcement goes to the target's list of records,
  // which FIND_PEER does not consult, and no route is made.
  const Bytes32 target = filled(0x44);
  ASSERT_EQ(fx.announce_plain(kp, target, kStart), RequestOutcome::answer());
  EXPECT_EQ(fx.find_peer(target, kStart), RequestOutcome::answer());
  EXPECT_EQ(fx.stores.stats().records, 1u);
  EXPECT_EQ(fx.router.lock().table().size(), 0u);
}

TEST(PeerRecordHandlers, RelaysAreCutToThreeButTheSignatureCoversAllFour) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const Bytes32 refresh = filled(0x55);
  // The handler has to verify the signature over the record as it was sent and cut it afterwards.
  // Cutting first would make the signed bytes differ and refuse an honest peer with four relays.
  const PeerRecord four{kp.public_key, relays(4)};
  const PeerRecord three{kp.public_key, relays(3)};

  // Ordinary announcement: LOOKUP answers three relays; the refresh remembers three.
  const Bytes32 target = filled(0x44);
  ASSERT_EQ(fx.announce(kp, target, Signed{four, four, refresh}, kStart), RequestOutcome::answer());
  const auto reply = fx.lookup_reply(target, kStart);
  ASSERT_EQ(reply.peers.size(), 1u);
  EXPECT_EQ(reply.peers[0], three);
  // The remembered bytes are the record after the cut, so a later announcement that relies on this
  // refresh is checked against three relays.
  EXPECT_EQ(fx.stores.refreshes.get(target_key(refresh), kStart), compact_encoding::encode_peer_record(three).value());
  // A signature over the three kept relays only does not verify.
  EXPECT_EQ(fx.announce(kp, target, Signed{four, three}, kStart), RequestOutcome::decline());

  // Self-announcement: FIND_PEER answers three relays.
  const Bytes32 own = self_target(kp);
  // The server's entry is kept apart from the records, so the cut needs its own check on this
  // path.
  ASSERT_EQ(fx.announce(kp, own, Signed{four, four}, kStart), RequestOutcome::answer());
  EXPECT_EQ(fx.find_peer(own, kStart).value, compact_encoding::encode_peer_record(three).value());
}

// A refresh-only value carries no peer, but its signature still covers one. The handler must find
// that peer under the refresh to verify it, so an entry that is unknown or aged out leads to a
// decline.
TEST(PeerRecordHandlers, RefreshOnlyAnnouncementStandsOnARememberedPeerYoungerThan1200s) {
  const auto kp = key_pair(1);
  const Bytes32 target = filled(0x44);
  const Bytes32 refresh = filled(0x55);
  const PeerRecord peer{kp.public_key, relays(1)};
  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool first_has_refresh;
    bool accepted;
  };
  // The limit is exclusive: an entry 1199 s old still serves and one of exactly 1200 s does not.
  // In the last case the first announcement is held but came without a refresh, and the held
  // record does not stand in for it.
  for (const Case& c : {Case{"fresh refresh", 1199s, true, true}, Case{"refresh 1200 s old", 1200s, true, false},
                        Case{"unknown refresh", 10s, false, false}}) {
    PeerFixture fx;
    const std::optional<Bytes32> first_refresh = c.first_has_refresh ? std::optional(refresh) : std::nullopt;
    ASSERT_EQ(fx.announce(kp, target, Signed{peer, peer, first_refresh}, kStart), RequestOutcome::answer());
    // The signature is made over the same peer the first announcement stored; only the value
    // leaves it out.
    const auto outcome = fx.announce(kp, target, Signed{std::nullopt, peer, refresh}, kStart + c.later);
    EXPECT_EQ(outcome, c.accepted ? RequestOutcome::answer() : RequestOutcome::decline()) << c.name;
    if (!c.accepted) continue;
    // The record's time and the refresh's own entry are renewed.
    EXPECT_EQ(fx.stores.announcements.list(target_key(target))->front().stored_at, kStart + c.later);
    // In the accepted case this looks 2398 s after the first announcement, so the entry can only
    // be there if the second one renewed it.
    EXPECT_TRUE(fx.stores.refreshes.get(target_key(refresh), kStart + c.later + 1199s).has_value());
  }
}

TEST(PeerRecordHandlers, BumpStaysUntilANonZeroOneReplacesIt) {
  PeerFixture fx;
  const Bytes32 target = filled(0x44);
  // The announcements come from different keys, so the bump belongs to the target and not to a
  // single record: 5 is set, 0 leaves it alone and 7 replaces it.
  ASSERT_EQ(fx.announce_plain(key_pair(1), target, kStart, {}, 5), RequestOutcome::answer());
  EXPECT_EQ(fx.lookup_reply(target, kStart).bump, 5u);
  ASSERT_EQ(fx.announce_plain(key_pair(2), target, kStart, {}, 0), RequestOutcome::answer());
  EXPECT_EQ(fx.lookup_reply(target, kStart).bump, 5u);
  ASSERT_EQ(fx.announce_plain(key_pair(3), target, kStart, {}, 7), RequestOutcome::answer());
  EXPECT_EQ(fx.lookup_reply(target, kStart).bump, 7u);
  // A bump alone makes an answer after the records have aged out, until it ages out itself.
  EXPECT_EQ(fx.lookup_reply(target, kStart + 1199s).bump, 7u);
  // Records and bump were all stored at kStart. At 1200 s none of them is left, so the answer has
  // no value at all.
  EXPECT_EQ(fx.lookup(target, kStart + 1200s), RequestOutcome::answer());
}

TEST(PeerRecordHandlers, LookupListsAtMostTwentyPeersThenTheServerLast) {
  struct Case {
    unsigned records;
    bool server;
    size_t peers;
  };
  // 25 records are cut to 20, and 3 records with the server make 4. With 20 records and a server
  // the reply stays at 20, and with nothing held there is no value.
  for (const Case c : {Case{25, false, 20}, Case{3, true, 4}, Case{20, true, 20}, Case{0, false, 0}}) {
    StoreLimits limits;
    limits.max_records_per_target = 30;  // so that one target can hold 25
    PeerFixture fx(limits);
    const auto server = key_pair(200);
    // The target is the server's own hash, so the server's announcement goes to its own entry
    // while the other keys' go to the list of records under the same target.
    const Bytes32 target = self_target(server);
    // Keys 1 to 25 do not clash with the server's 200. The times are a second apart and all still
    // young at the lookup, 100 s after the start, so only the cap limits the list.
    for (unsigned i = 0; i < c.records; ++i)
      ASSERT_EQ(fx.announce_plain(key_pair(uint8_t(i + 1)), target, kStart + std::chrono::seconds(i)),
                RequestOutcome::answer());
    if (c.server) {
      ASSERT_EQ(fx.announce_plain(server, target, kStart), RequestOutcome::answer());
    }
    const auto outcome = fx.lookup(target, kStart + 100s);
    if (c.peers == 0) {
      EXPECT_EQ(outcome, RequestOutcome::answer()) << "nothing held: no value";
      continue;
    }
    const auto reply = compact_encoding::decode_lookup_reply(outcome.value.value()).value();
    ASSERT_EQ(reply.peers.size(), c.peers) << c.records << " records";
    // The earliest record must stay in front even when 25 are held, so the cut may not drop from
    // that end.
    EXPECT_EQ(reply.peers.front().public_key, key_pair(1).public_key);  // first insert first
    // With 20 records the cap is reached before the server's turn, so its place at the end is
    // checked only below that number.
    if (c.server && c.records < 20) {
      EXPECT_EQ(reply.peers.back().public_key, server.public_key);
    }
  }
}

TEST(PeerRecordHandlers, LookupPrunesRecordsOf1200s) {
  PeerFixture fx;
  const Bytes32 target = filled(0x44);
  ASSERT_EQ(fx.announce_plain(key_pair(1), target, kStart), RequestOutcome::answer());
  ASSERT_EQ(fx.announce_plain(key_pair(2), target, kStart + 1s), RequestOutcome::answer());
  // The records were stored a second apart. At 1199 s their ages are 1199 and 1198, at 1200 s the
  // first has reached the limit, and at 1201 s the second has too.
  EXPECT_EQ(fx.lookup_reply(target, kStart + 1199s).peers.size(), 2u);
  EXPECT_EQ(fx.lookup_reply(target, kStart + 1200s).peers.size(), 1u);
  EXPECT_EQ(fx.lookup(target, kStart + 1201s), RequestOutcome::answer());
  // The statistics take no time, so a zero here means the lookup removed the old records and did
  // not just pass over them. The emptied target itself still counts.
  EXPECT_EQ(fx.stores.stats().records, 0u);
  EXPECT_EQ(fx.stores.stats().targets, 1u);
}

TEST(PeerRecordHandlers, UnannounceNeedsTheAnnouncersOwnSignature) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const auto other = key_pair(2);
  const Bytes32 target = filled(0x44);
  ASSERT_EQ(fx.announce_plain(kp, target, kStart), RequestOutcome::answer());
  const PeerRecord peer{kp.public_key, {}};
  // Signed by another key over kp's record: refused. Another key withdrawing its own: no effect.
  EXPECT_EQ(fx.unannounce(other, target, peer), RequestOutcome::decline());
  // Withdrawing something that is not held is answered like a real withdrawal; that the count
  // below stays at 1 shows it had no effect.
  EXPECT_EQ(fx.unannounce(other, target, PeerRecord{other.public_key, {}}), RequestOutcome::answer());
  EXPECT_EQ(fx.stores.stats().records, 1u);
  EXPECT_EQ(fx.unannounce(kp, target, peer), RequestOutcome::answer());
  EXPECT_EQ(fx.stores.stats().records, 0u);

  // A server's own withdrawal removes its entry; the router keeps its entry to age out.
  const Bytes32 own = self_target(kp);
  ASSERT_EQ(fx.announce_plain(kp, own, kStart), RequestOutcome::answer());
  EXPECT_EQ(fx.unannounce(kp, own, peer), RequestOutcome::answer());
  EXPECT_EQ(fx.find_peer(own, kStart), RequestOutcome::answer());
  // The one entry comes from the self-announcement just above, as the earlier one under 0x44 made
  // no route.
  EXPECT_EQ(fx.router.lock().table().size(), 1u);
}

TEST(PeerRecordHandlers, TrailingBytesAfterTheLastFieldAreIgnored) {
  PeerFixture fx;
  const auto kp = key_pair(1);
  const Bytes32 target = filled(0x44);
  const PeerRecord peer{kp.public_key, {}};
  auto value = fx.announce_value(kp, target, Signed{peer, peer}, crypto::lazy_ns_announce());
  // The signature covers the fields and not the encoded value as a whole, so bytes added after
  // signing do not break it.
  value.insert(value.end(), {1, 2, 3});
  const RpcRequest r = fx.request(commands::ANNOUNCE, target, value);
  EXPECT_EQ(pnode::on_announce({fx.from, r}, fx.stores, fx.node_id, fx.router, kStart), RequestOutcome::answer());
}

// --- mutable and immutable records ---

struct RecordFixture {
  NodeStores stores;
  Ipv4Peer from{"10.1.2.3", 4567};
  KeyPair kp = key_pair(7);
  // Must stay declared after kp: members are initialised in the order of declaration, and this one
  // reads the key.
  Bytes32 target = crypto::hash32(kp.public_key);

  // Sends the put under the key's own hash unless another target is given, which is how a test
  // offers a key that does not belong there.
  RequestOutcome put(const MutablePutRequest& p, Instant now, std::optional<Bytes32> at = std::nullopt) {
    RpcRequest r;
    r.command = commands::MUTABLE_PUT;
    r.target = at.value_or(target);
    r.token = filled(0x22);
    r.value = compact_encoding::encode_mutable_put_request(p).value();
    return on_mutable_put({from, r}, stores, now);
  }
  // Signs a new record for each call, so the signature is valid and the sequence number decides
  // the outcome.
  RequestOutcome put_seq(uint64_t seq, Instant now, std::vector<uint8_t> value = {'h', 'i'}) {
    return put(MutablePutRequest{kp.public_key, peerdht::sign_mutable(kp, seq, std::move(value))}, now);
  }
  // Takes raw bytes, so that a test can send a broken minimum or none. No token is set, as reading
  // needs none.
  RequestOutcome get(std::optional<std::vector<uint8_t>> value, Instant now) {
    RpcRequest r;
    r.command = commands::MUTABLE_GET;
    r.target = target;
    r.value = std::move(value);
    return on_mutable_get({from, r}, stores, now);
  }
  RequestOutcome get_min(uint64_t min, Instant now) { return get(compact_encoding::encode_uint_vec(min), now); }
};

TEST(MutableRecordHandlers, SequenceNumbersOnlyGrow) {
  RecordFixture fx;
  EXPECT_EQ(fx.put_seq(1, kStart), RequestOutcome::answer());
  const auto got = fx.get_min(0, kStart);
  ASSERT_TRUE(got.value.has_value());
  // The reply is the record alone; the public key that went with the put is not sent back.
  EXPECT_EQ(*got.value, compact_encoding::encode_mutable_record(peerdht::sign_mutable(fx.kp, 1, {'h', 'i'})).value());

  struct Case {
    uint64_t seq;
    RequestOutcome expected;
  };
  // The cases share one store, so their order matters. Against the held 1, an equal number gives
  // error 16 and a lower one 17. Then 2 is stored, and the same 1 that gave 16 before now gives
  // 17.
  for (const Case& c : {Case{1, RequestOutcome::error_code(16)}, Case{0, RequestOutcome::error_code(17)},
                        Case{2, RequestOutcome::answer()}, Case{1, RequestOutcome::error_code(17)}})
    EXPECT_EQ(fx.put_seq(c.seq, kStart + 1s, {'x'}), c.expected) << "seq " << c.seq;
  const auto record = peerdht::decode_mutable_record(fx.get_min(0, kStart + 2s).value.value()).value();
  EXPECT_EQ(record.seq, 2u);
  EXPECT_EQ(record.value, std::vector<uint8_t>{'x'});
}

TEST(MutableRecordHandlers, RecordOf1200sNoLongerBlocksALowerSeq) {
  RecordFixture fx;
  ASSERT_EQ(fx.put_seq(5, kStart), RequestOutcome::answer());
  // One second before the limit the held 5 still wins. The refused put must not renew it, since
  // the next line finds nothing at 1200 s.
  EXPECT_EQ(fx.put_seq(4, kStart + 1199s), RequestOutcome::error_code(17));
  EXPECT_EQ(fx.get_min(0, kStart + 1200s), RequestOutcome::answer());
  EXPECT_EQ(fx.put_seq(4, kStart + 1200s), RequestOutcome::answer());
}

TEST(MutableRecordHandlers, GetHonoursTheMinimumOnlyWhenItDecodes) {
  RecordFixture fx;
  EXPECT_EQ(fx.get_min(0, kStart), RequestOutcome::answer());  // nothing held
  ASSERT_EQ(fx.put_seq(2, kStart), RequestOutcome::answer());
  // A minimum above the held number gives an answer without a value, not a decline; one equal to
  // it is served.
  EXPECT_EQ(fx.get_min(3, kStart), RequestOutcome::answer());
  EXPECT_TRUE(fx.get_min(2, kStart).value.has_value());
  // 0xFD announces two more bytes and only one follows. A minimum that does not decode is ignored
  // and the record served, while a request with no value at all is declined.
  EXPECT_TRUE(fx.get(std::vector<uint8_t>{0xFD, 0x01}, kStart).value.has_value());  // truncated uint
  EXPECT_EQ(fx.get(std::nullopt, kStart), RequestOutcome::decline());
}

TEST(MutableRecordHandlers, ForeignKeysAndBadSignaturesAreDeclined) {
  RecordFixture fx;
  auto record = peerdht::sign_mutable(fx.kp, 3, {'v'});
  // Key of another target.
  EXPECT_EQ(fx.put(MutablePutRequest{fx.kp.public_key, record}, kStart, filled(0x01)), RequestOutcome::decline());
  // Signature over another seq.
  auto moved = record;
  // The number is changed after signing, so the signature still covers 3 and cannot match.
  moved.seq = 4;
  EXPECT_EQ(fx.put(MutablePutRequest{fx.kp.public_key, moved}, kStart), RequestOutcome::decline());
  // Too short to hold a record.
  RpcRequest r;
  r.command = commands::MUTABLE_PUT;
  r.target = fx.target;
  r.token = filled(0x22);
  r.value = std::vector<uint8_t>(40, 0);
  EXPECT_EQ(on_mutable_put({fx.from, r}, fx.stores, kStart), RequestOutcome::decline());
  // The value set next is valid, so the missing token alone causes this decline.
  r.token.reset();
  r.value = compact_encoding::encode_mutable_put_request({fx.kp.public_key, record}).value();
  EXPECT_EQ(on_mutable_put({fx.from, r}, fx.stores, kStart), RequestOutcome::decline());
  EXPECT_EQ(fx.stores.stats().mutables, 0u);
}

TEST(MutableRecordHandlers, ImmutableValueIsServedUnderItsHashFor1200sAfterThePut) {
  RecordFixture fx;
  const std::vector<uint8_t> value{'d', 'a', 't', 'a'};
  RpcRequest put;
  put.command = commands::IMMUTABLE_PUT;
  put.target = crypto::hash32(value);
  put.token = filled(0x22);
  put.value = value;
  RpcRequest get;
  get.command = commands::IMMUTABLE_GET;
  get.target = put.target;

  RpcRequest wrong = put;
  wrong.target = filled(0x01);
  EXPECT_EQ(on_immutable_put({fx.from, wrong}, fx.stores, kStart), RequestOutcome::decline());
  // The refused put must not have stored the value under its true hash either.
  EXPECT_EQ(on_immutable_get({fx.from, get}, fx.stores, kStart), RequestOutcome::answer());

  EXPECT_EQ(on_immutable_put({fx.from, put}, fx.stores, kStart), RequestOutcome::answer());
  EXPECT_EQ(on_immutable_put({fx.from, put}, fx.stores, kStart + 600s), RequestOutcome::answer());  // renews
  // The age counts from the second put at 600 s: 1799 s makes it 1199 s old and still served, 1800
  // s makes it 1200 s and gone. The read at 1799 s does not renew it.
  EXPECT_EQ(on_immutable_get({fx.from, get}, fx.stores, kStart + 1799s).value, value);
  EXPECT_EQ(on_immutable_get({fx.from, get}, fx.stores, kStart + 1800s), RequestOutcome::answer());
}

TEST(MutableRecordEncoding, RecordRoundTripsAndNeedsAWholeSignature) {
  const auto kp = key_pair(9);
  const auto record = peerdht::sign_mutable(kp, 300, {1, 2, 3});
  auto bytes = compact_encoding::encode_mutable_record(record).value();
  // 300 takes three bytes (0xFD and two more), the value four (its length and three bytes), and
  // the signature 64.
  EXPECT_EQ(bytes.size(), 3u + 4u + 64u);
  EXPECT_TRUE(peerdht::verify_mutable(kp.public_key, record));
  bytes.push_back(0xEE);  // trailing bytes are ignored
  EXPECT_EQ(peerdht::decode_mutable_record(bytes).value(), record);
  // The 72 bytes become 70. Taking away the extra byte and one more leaves 63 of the signature's
  // 64, which are the two numbers in the error.
  bytes.resize(bytes.size() - 2);
  const auto short_sig = peerdht::decode_mutable_record(bytes);
  ASSERT_FALSE(short_sig.has_value());
  EXPECT_EQ(short_sig.error(), EncodingError(EncodingError::OutOfBounds{64, 63}));
  // The signed bytes: the namespace, then the digest of seq and value.
  const auto signable = peerdht::mutable_signable(300, std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(std::equal(signable.begin(), signable.begin() + 32, crypto::lazy_ns_mutable_put().begin()));
  // 300 is 0x012C, written low byte first after the 0xFD marker, then the length 3 and the value
  // itself. The signature covers the hash of these bytes, so a change to either field breaks it.
  const std::vector<uint8_t> body{0xFD, 0x2C, 0x01, 3, 1, 2, 3};
  const auto digest = crypto::hash32(body);
  EXPECT_TRUE(std::equal(signable.begin() + 32, signable.end(), digest.begin()));
}

}  // namespace
