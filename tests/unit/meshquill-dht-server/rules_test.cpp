// The server's decisions that need no network: the plan, the address classes, the reply payload
// and message, and the lifetimes of handshake entries.

#include <gtest/gtest.h>

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "meshquill-dht/server/handshake.hpp"
#include "meshquill-dht/server/table.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::server;
using namespace std::chrono_literals;
namespace hs = meshquill_dht::server::handshake;
using meshquill_dht::peerdht::relay::RelayThrough;

// The plan is settled by the first rule that fits: 0 if the connection is direct or the remote
// firewall is Open, else 1 if the server's own is Open, else 2. The order shows in the second row,
// where an Open server on a direct connection still gets 0 and not 1.
TEST(ServerRules, PlanFollowsDirectnessAndBothFirewalls) {
  struct Case {
    bool direct;
    Firewall remote, own;
    uint8_t plan;
  };
  const Case cases[] = {
      {true, Firewall::Random, Firewall::Random, 0},        {true, Firewall::Consistent, Firewall::Open, 0},
      {false, Firewall::Open, Firewall::Random, 0},         {false, Firewall::Consistent, Firewall::Open, 1},
      {false, Firewall::Unknown, Firewall::Open, 1},        {false, Firewall::Consistent, Firewall::Consistent, 2},
      {false, Firewall::Unknown, Firewall::Unknown, 2},     {false, Firewall::Random, Firewall::Random, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hs::plan_for(c.direct, c.remote, c.own), c.plan)
        << c.direct << " " << static_cast<int>(c.remote) << " " << static_cast<int>(c.own);
}

TEST(ServerRules, NonPublicHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.10", true},  {"100.63.0.1", false},  {"100.128.0.1", false}, {"100.64.0.1", true},
      {"100.127.255.1", true}, {"172.32.0.1", false},  {"172.16.0.1", true},   {"172.31.255.255", true},
      {"a.b.c.d", true},       {"1.2.3.4.5.6.7.8", true}, {"10.0.0.1", true},  {"127.0.0.1", true},
      {"169.254.3.3", true},   {"192.0.2.1", true},    {"198.51.100.7", true}, {"203.0.113.9", true},
      {"0.0.0.0", true},       {"255.255.255.255", true}, {"8.8.8.8", false},  {"20.0.0.1", false},
      {"1.2.3", true},         {"1.2.3.256", true},    {"01.2.3.4", true},     {"", true},
  };
  for (const auto& [host, non_public] : cases) EXPECT_EQ(hs::is_non_public(host), non_public) << host;
}

TEST(ServerRules, ClientAddressVectors) {
  const std::vector<Ipv4Peer> public_only{{"8.8.8.8", 1}, {"9.9.9.9", 2}};
  const std::vector<Ipv4Peer> own_private{{"10.0.0.5", 1}};
  const std::vector<Ipv4Peer> lan{{"8.8.8.8", 1}, {"192.168.1.4", 2}};
  // Agreement means the address the client was seen at is among the hosts it listed itself.
  EXPECT_TRUE(hs::client_agrees("8.8.8.8", public_only));
  EXPECT_FALSE(hs::client_agrees("7.7.7.7", public_only));
  EXPECT_FALSE(hs::client_lan("8.8.8.8", public_only));
  EXPECT_FALSE(hs::client_lan("10.0.0.5", own_private));  // the only private host is the client's own
  // A private host other than the one the client was seen at is what makes it a LAN client; the
  // public entry beside it doesn't matter.
  EXPECT_TRUE(hs::client_lan("8.8.8.8", lan));

  std::vector<Ipv4Peer> many{{"127.0.0.1", 1}, {"0.0.0.0", 1}, {"8.8.8.8", 1}, {"10.0.0.1", 1}, {"10.0.0.1", 2}};
  for (int i = 2; i < 12; ++i) many.push_back({"192.168.0." + std::to_string(i), 1});
  const auto hosts = hs::lan_hosts(many);
  ASSERT_EQ(hosts.size(), 8u);
  EXPECT_EQ(hosts.front(), "10.0.0.1");
  EXPECT_EQ(hosts.back(), "192.168.0.8");
}

std::vector<uint8_t> bytes_of(const HandshakePayload& p) { return compact_encoding::encode_handshake_payload(p).value(); }

// A socket bound to one address is reachable only there: advertising the machine's other
// addresses would send a client that dials them to a port nobody listens on.
TEST(ServerRules, AdvertisedAddressesFollowTheBoundAddress) {
  const uint16_t port = 40123;
  // The wildcard address accepts on all interfaces, so here the machine's whole list is expected,
  // with the socket's port on it.
  EXPECT_EQ(hs::advertised_addresses(driftsock::SocketAddr::v4(0, 0, 0, 0, port)),
            peerdht::local_ipv4_addresses(port));
  EXPECT_EQ(hs::advertised_addresses(driftsock::SocketAddr::v4(127, 0, 0, 1, port)),
            (std::vector<Ipv4Peer>{{"127.0.0.1", port}}));
  EXPECT_EQ(hs::advertised_addresses(driftsock::SocketAddr::v4(10, 1, 2, 3, port)),
            (std::vector<Ipv4Peer>{{"10.1.2.3", port}}));
}

// Compares whole encodings, so a change in field order or width fails here. Ports are
// little-endian: 80 is 0x50 0x00 and 1000 is 0xe8 0x03. The second byte varies with the parts
// present: 0x1a has addresses but no holepunch part, 0x19 the reverse, and 0x5b has both plus the
// relay address list. That list, at the end of the second case, takes only the first address of
// the relay pair, while the holepunch part carries both.
TEST(ServerRules, ReplyPayloadBytes) {
  const std::vector<HolepunchRelay> relays{{{"9.9.9.9", 1000}, {"8.8.8.8", 2000}}};
  const std::vector<Ipv4Peer> addresses{{"1.2.3.4", 80}};
  struct Case {
    const char* what;
    hs::ReplyInputs in;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"open server: no holepunch part",
       {.error = 0, .own_firewall = Firewall::Open, .entry_id = 5, .relays = {}, .addresses = addresses,
        .reusable = false, .stream_id = 7, .offer = std::nullopt},
       {0x01, 0x1a, 0x00, 0x01, 0x01, 1, 2, 3, 4, 0x50, 0x00, 0x01, 0x00, 0x07, 0x00, 0x01}},
      {"server behind a NAT with one relay",
       {.error = 0, .own_firewall = Firewall::Consistent, .entry_id = 5, .relays = relays, .addresses = addresses,
        .reusable = true, .stream_id = 7, .offer = std::nullopt},
       {0x01, 0x5b, 0x00, 0x02, 0x05, 0x01, 9, 9, 9, 9, 0xe8, 0x03, 8, 8, 8, 8, 0xd0, 0x07, 0x01, 1, 2, 3, 4, 0x50,
        0x00, 0x01, 0x01, 0x07, 0x00, 0x01, 0x01, 9, 9, 9, 9, 0xe8, 0x03}},
      {"refusal: no addresses, stream id 0",
       {.error = 2, .own_firewall = Firewall::Consistent, .entry_id = 5, .relays = {}, .addresses = addresses,
        .reusable = false, .stream_id = 7, .offer = std::nullopt},
       {0x01, 0x19, 0x02, 0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(hs::reply_payload(c.in)), c.bytes) << c.what;

  // At most three relay addresses; an offer rides along.
  std::vector<HolepunchRelay> four(4, relays[0]);
  hs::ReplyInputs in{.error = 0, .own_firewall = Firewall::Random, .entry_id = 1, .relays = four,
                     .addresses = addresses, .reusable = false, .stream_id = 1,
                     .offer = RelayOffer{Bytes32{1}, Bytes32{2}}};
  const auto p = hs::reply_payload(in);
  EXPECT_EQ(p.relay_addresses->size(), 3u);
  // The cap applies to the separate address list only; the holepunch part keeps all four relays.
  EXPECT_EQ(p.holepunch->relays.size(), 4u);
  EXPECT_EQ(p.relay_through->public_key, Bytes32{1});
}

TEST(ServerRules, ReplyMessageModeFollowsTheRequest) {
  const Ipv4Peer client{"5.6.7.8", 9};
  const std::vector<uint8_t> noise{1, 2, 3};
  // Mode 0 is answered with REPLY and no peer address. Modes 2 and 3 are answered with
  // FROM_SERVER, which must name the client the reply is for.
  for (uint64_t mode : {0u, 2u, 3u}) {
    auto bytes = hs::reply_message(mode, client, noise);
    ASSERT_TRUE(bytes);
    auto m = messages::decode_handshake(*bytes).value();
    const bool relayed = mode != 0;
    EXPECT_EQ(m.mode, relayed ? modes::FROM_SERVER : modes::REPLY);
    EXPECT_EQ(m.peer_address, relayed ? std::optional<Ipv4Peer>(client) : std::nullopt);
    EXPECT_FALSE(m.relay_address);
    EXPECT_EQ(m.noise, noise);
  }
}

TEST(ServerRules, RelayOfferByPolicy) {
  HandshakePayload client;
  EXPECT_FALSE(hs::relay_offer(RelayPolicy{}, client));
  auto fixed = hs::relay_offer(RelayPolicy{RelayThrough{RelayThrough::Fixed{Bytes32{4}}}}, client);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->public_key, Bytes32{4});
  EXPECT_NE(fixed->token, Bytes32{});
  // The client now names key 6 as its own relay. A list policy that contains 6 makes no offer, as
  // the client's choice already suits it; a list with only 5 still offers.
  client.relay_through = RelayThroughInfo{1, Bytes32{6}, Bytes32{}};
  EXPECT_FALSE(hs::relay_offer(RelayPolicy{RelayThrough{RelayThrough::List{{Bytes32{5}, Bytes32{6}}}}}, client));
  EXPECT_TRUE(hs::relay_offer(RelayPolicy{RelayThrough{RelayThrough::List{{Bytes32{5}}}}}, client));
  // With nothing to pick from, an empty list or a callback that returns no key, there is no offer
  // even though a policy is set.
  EXPECT_FALSE(hs::relay_offer(RelayPolicy{RelayThrough{RelayThrough::List{{}}}}, HandshakePayload{}));
  EXPECT_FALSE(hs::relay_offer(RelayPolicy{RelayThrough{RelayThrough::Callback{std::make_shared<std::function<std::optional<Bytes32>()>>([] { return std::optional<Bytes32>(); })}}}, client));
}

// The stream's own id is the client's plus 100, so the two can't be mixed up, and a test can tell
// by client_stream_id which slot it got back.
HandshakeSlot slot_with(uint32_t client_id) {
  return HandshakeSlot{.stream = driftsock::create_stream(client_id + 100),
                       .stream_options = {},
                       .punch = nullptr,
                       .pending = std::nullopt,
                       .socket = driftsock::DriftSocket(),
                       .held = nullptr,
                       .client_stream_id = client_id,
                       .handshake = {},
                       .client_hosts = {}};
}

TEST(HandshakeTable, EntriesWaitThenLingerThenGo) {
  HandshakeTable table;
  const rt::TimePoint t0 = rt::TimePoint{} + 1000s;
  const std::vector<uint8_t> a{1}, b{2}, c{3};

  // a: waits for its client, which arrives at t0 + 3 s.
  const uint64_t ia = table.insert(a, t0);
  table.find(ia)->slot = slot_with(1);
  table.find(ia)->probe_deadline = t0 + PROBE_WAIT;
  // b: waits, and its client never comes.
  const uint64_t ib = table.insert(b, t0);
  table.find(ib)->slot = slot_with(2);
  table.find(ib)->probe_deadline = t0 + PROBE_WAIT;
  // c: refused, lingers from its creation.
  const uint64_t ic = table.insert(c, t0);
  table.find(ic)->linger_deadline = t0 + LINGER;
  EXPECT_EQ((std::vector<uint64_t>{ia, ib, ic}), (std::vector<uint64_t>{0, 1, 2}));
  // Only entries that hold a slot count as waiting: a and b, not the refused c.
  EXPECT_EQ(table.waiting(), 2u);

  EXPECT_TRUE(table.take_slot(ia, t0 + 3s));
  EXPECT_FALSE(table.take_slot(ia, t0 + 3s));  // a second first packet finds nothing
  // Taking the slot leaves the entry in place, so a repeat of the same request bytes still finds
  // it while it lingers.
  EXPECT_EQ(table.find_repeat(a), table.find(ia));

  // expire returns just the slots whose client never came; entries that have finished lingering
  // are removed without appearing in the result.
  EXPECT_TRUE(table.expire(t0 + 9s).empty());
  auto expired = table.expire(t0 + 10s);  // b's probe ends; c goes
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].slot.client_stream_id, 2u);
  EXPECT_FALSE(table.find(ic));
  EXPECT_FALSE(table.find_repeat(c));
  EXPECT_TRUE(table.find_repeat(a));  // taken at t0 + 3 s: stays until t0 + 13 s
  EXPECT_TRUE(table.expire(t0 + 12s).empty());
  EXPECT_TRUE(table.find(ia));
  table.expire(t0 + 13s);
  EXPECT_FALSE(table.find_repeat(a));
  // When its probe ended at t0 + 10 s, b lost its slot but began to linger, so it is still found
  // here and goes at t0 + 20 s.
  EXPECT_TRUE(table.find(ib));
  table.expire(t0 + 20s);
  EXPECT_EQ(table.size(), 0u);

  // A request whose entry went is new again, under a new id; ids go on across a drain.
  EXPECT_EQ(table.insert(a, t0 + 21s), 3u);
  table.find(3)->slot = slot_with(3);
  table.put_relay_punch(9, std::make_unique<PunchState>(), t0 + 30s);
  // The count covers entry 3's slot and the relay punch state kept under id 9, which needs no
  // entry of that id.
  EXPECT_EQ(table.waiting(), 2u);
  // drain hands back slots only, hence one and not two, but it clears the punch state as well: the
  // waiting count below falls to zero.
  EXPECT_EQ(table.drain().size(), 1u);
  EXPECT_TRUE(table.drain().empty());
  EXPECT_EQ(table.waiting(), 0u);
  EXPECT_EQ(table.insert(b, t0 + 22s), 4u);
}

TEST(HandshakeTable, RelayPunchStatesExpireAtTheirDeadline) {
  HandshakeTable table;
  const rt::TimePoint t0 = rt::TimePoint{} + 1000s;
  table.put_relay_punch(1, std::make_unique<PunchState>(), t0 + 10s);
  table.put_relay_punch(2, std::make_unique<PunchState>(), t0 + 20s);
  // A deadline is inclusive: state 1 goes at exactly t0 + 10 s. State 2 has ten seconds left and
  // is then removed by hand, the other way such a state ends.
  table.expire(t0 + 10s);
  EXPECT_FALSE(table.relay_punch(1));
  EXPECT_TRUE(table.relay_punch(2));
  table.remove_relay_punch(2);
  EXPECT_FALSE(table.relay_punch(2));
}

}  // namespace
