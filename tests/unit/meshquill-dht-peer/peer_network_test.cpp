// The peer services on a loopback test network: what one node is told is answered to the others,
// requests travelling through the nodes' real sockets and their tokens.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/mutable_record.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace std::chrono_literals;
using tidewisp::testing::TestNet;
namespace pnode = meshquill_dht::peerdht::node;

// The first test addresses node 3, so at least four nodes are needed. Readers are counted from the
// end, here 7 and 6, which keeps them apart from the announcer at 0 and the writer at 1.
constexpr size_t kNodes = 8;

// Runs `body` between the start and stop of a fresh network. The network lives in this coroutine's
// frame and is passed by reference, so nothing the body starts may use it after the body returns.
// Capturing `body` by reference works because `block_on` waits for the coroutine to finish.
template <class F>
void on_testnet(F body) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = kNodes, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    co_await body(net);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

rpc::RpcHandle client_of(const TestNet& net, size_t i) { return rpc::RpcHandle::of(net.nodes.at(i)); }

// Sends one request to one chosen node, with no iterative search. A LOOKUP goes out with neither
// token nor value, while the ANNOUNCE and MUTABLE_PUT built from earlier replies carry both.
asio::awaitable<rpc::FullResult> ask(const rpc::RpcHandle& client, uint64_t command, const Bytes32& target,
                                     std::optional<Bytes32> token, std::optional<std::vector<uint8_t>> value,
                                     const Ipv4Peer& to) {
  rpc::RequestFields fields;
  fields.command = command;
  fields.target = target;
  fields.token = token;
  fields.value = std::move(value);
  co_return co_await rpc::handle::request_to(client, std::move(fields), to);
}

// An ANNOUNCE of the key pair's record to one node, signed for that node's id and token.
asio::awaitable<uint64_t> announce_to(const rpc::RpcHandle& client, const KeyPair& kp, const Bytes32& target,
                                      const PeerRecord& peer, const Ipv4Peer& node, bool spoil_signature = false) {
  const std::optional<Bytes32> no_token;
  const std::optional<std::vector<uint8_t>> no_value;
  // The signature covers the node's id and token, which are known only from its own reply. Each
  // node therefore needs a lookup first, and an announcement signed for one does not fit another.
  auto first = co_await ask(client, commands::LOOKUP, target, no_token, no_value, node);
  EXPECT_TRUE(first.has_value());
  // All bits set stands for "no usable answer". It equals neither the 0 nor the 1 the callers
  // expect, so a lost reply cannot pass for an acceptance or a refusal.
  if (!first || !first->response.token || !first->response.id) co_return ~0ull;
  const auto encoded = compact_encoding::encode_peer_record(peer).value();
  AnnounceMessage m;
  m.peer = peer;
  m.signature = crypto::sign(kp, crypto::announce_signable(crypto::lazy_ns_announce(), target, *first->response.id,
                                                           *first->response.token, encoded, {}));
  // One bit is flipped after signing. The token, id and record stay correct, which leaves the
  // signature as the only ground for refusal.
  if (spoil_signature) (*m.signature)[5] ^= 1;
  const std::optional<std::vector<uint8_t>> value = compact_encoding::encode_announce(m).value();
  auto answer = co_await ask(client, commands::ANNOUNCE, target, first->response.token, value, node);
  EXPECT_TRUE(answer.has_value());
  co_return answer ? answer->response.error : ~0ull;
}

TEST(PeerNetwork, AnnouncedRecordIsFoundFromAnotherNodeAndABadSignatureIsRefused) {
  on_testnet([](TestNet& net) -> asio::awaitable<void> {
    // A fixed seed gives the same key, and so the same target, on every run.
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{7});
    const Bytes32 target = crypto::hash32(server.public_key);
    const PeerRecord record{server.public_key, {Ipv4Peer{"127.0.0.1", net.nodes[0].port}}};
    const auto announcer = client_of(net, 0);

    // A forged announcement is refused and stored nowhere.
    const Ipv4Peer third = net.address(3);
    // The forgery has to come before the genuine announcements. Node 3 might be among those that
    // accept the record later, and its store would then no longer compare equal to empty stats.
    const uint64_t forged = co_await announce_to(announcer, server, target, record, third, true);
    EXPECT_EQ(forged, 1u);
    auto stats = co_await pnode::query_stats(net.services[3].stats);
    EXPECT_EQ(stats.value(), persistent::StoreStats{});

    // The key announces itself on the nodes closest to its target.
    auto closest = co_await rpc::handle::find_query(announcer, target);
    CO_ASSERT_TRUE(closest.has_value());
    size_t stored = 0;
    for (const auto& reply : *closest) {
      // At most three replies are used, in the order the query returned them. The counter rises
      // after each attempt, whether accepted or not; a refusal is reported by the expectation on
      // its error.
      if (stored == 3) break;
      const uint64_t error = co_await announce_to(announcer, server, target, record, reply.from);
      EXPECT_EQ(error, 0u);
      ++stored;
    }
    // An empty reply list would skip the loop without a failure, so this catches the case where no
    // node was asked to store the record.
    CO_ASSERT_TRUE(stored > 0);

    // Another node's iterative queries meet the record.
    const auto reader = client_of(net, kNodes - 1);
    // Both commands are tried because they return the record in different shapes: FIND_PEER gives
    // the bare record, LOOKUP a list of peers.
    for (const uint64_t command : {commands::FIND_PEER, commands::LOOKUP}) {
      const std::optional<std::vector<uint8_t>> no_value;
      auto replies = co_await rpc::handle::query_all(reader, std::nullopt, no_value, target, command, false);
      CO_ASSERT_TRUE(replies.has_value());
      size_t found = 0;
      for (const auto& reply : *replies) {
        // Nodes that answer without a value are passed over, so `found` counts only replies that
        // carried the record.
        if (!reply.value) continue;
        if (command == commands::FIND_PEER) {
          EXPECT_EQ(compact_encoding::decode_peer_record(*reply.value).value(), record);
        } else {
          const auto lookup = compact_encoding::decode_lookup_reply(*reply.value).value();
          // Several nodes may hold the record, but only one key was announced under this target,
          // so each node's own list has a single entry.
          CO_ASSERT_EQ(lookup.peers.size(), 1u);
          EXPECT_EQ(lookup.peers[0], record);
        }
        ++found;
      }
      EXPECT_GE(found, 1u) << commands::peer_command_name(command);
    }
  });
}

// The record writer's way: a MUTABLE_GET query for the tokens, then one put per node that gave one.
asio::awaitable<std::vector<uint64_t>> put_mutable(const rpc::RpcHandle& client, const KeyPair& kp, uint64_t seq,
                                                   std::vector<uint8_t> value) {
  const Bytes32 target = crypto::hash32(kp.public_key);
  // The record is signed once and the same request goes to every node, unlike an announcement,
  // whose signature is tied to one node's token. Here the token only travels beside the request.
  const MutablePutRequest put{kp.public_key, peerdht::sign_mutable(kp, seq, std::move(value))};
  const auto min_seq = compact_encoding::encode_uint_vec(seq);
  auto replies = co_await rpc::handle::query_all(client, std::nullopt, min_seq, target, commands::MUTABLE_GET, false);
  std::vector<uint64_t> errors;
  // A failed query gives an empty list, just as one without tokens does. Callers must check for
  // that, since a loop over no errors would pass without testing anything.
  if (!replies) co_return errors;
  for (const auto& reply : *replies) {
    if (!reply.token) continue;
    // This `value` is the encoded request. It hides the parameter of the same name, which was
    // moved from when the record was signed.
    const auto value = compact_encoding::encode_mutable_put_request(put).value();
    auto answer = co_await ask(client, commands::MUTABLE_PUT, target, reply.token, value, reply.from);
    errors.push_back(answer ? answer->response.error : ~0ull);
  }
  co_return errors;
}

TEST(PeerNetwork, MutableRecordIsReadBackAndALowerSeqIsRefused) {
  on_testnet([](TestNet& net) -> asio::awaitable<void> {
    const KeyPair owner = KeyPair::from_seed(std::array<uint8_t, 32>{9});
    const Bytes32 target = crypto::hash32(owner.public_key);
    const auto writer = client_of(net, 1);

    const std::vector<uint8_t> v2{'v', '2'};
    const std::vector<uint8_t> v1{'v', '1'};
    // Seq 2 is stored first so that the later write with seq 1 is the lower one.
    const auto first = co_await put_mutable(writer, owner, 2, v2);
    CO_ASSERT_FALSE(first.empty());
    for (const uint64_t e : first) EXPECT_EQ(e, 0u);

    const auto reader = client_of(net, kNodes - 2);
    const auto min_seq = compact_encoding::encode_uint_vec(0);
    auto replies = co_await rpc::handle::query_all(reader, std::nullopt, min_seq, target, commands::MUTABLE_GET, false);
    CO_ASSERT_TRUE(replies.has_value());
    size_t found = 0;
    for (const auto& reply : *replies) {
      if (!reply.value) continue;
      const auto record = peerdht::decode_mutable_record(*reply.value).value();
      EXPECT_EQ(record.seq, 2u);
      EXPECT_EQ(record.value, v2);
      // Checked against the owner's known key and not against anything in the reply, so a record
      // signed by another key would fail.
      EXPECT_TRUE(peerdht::verify_mutable(owner.public_key, record));
      ++found;
    }
    EXPECT_GE(found, 1u);

    // Every node that holds seq 2 refuses seq 1 with 17; one that holds nothing takes it.
    const auto lower = co_await put_mutable(writer, owner, 1, v1);
    size_t refused = 0;
    for (const uint64_t e : lower) {
      EXPECT_TRUE(e == 17 || e == 0) << e;
      // The comparison adds 1 or 0, so results of 17, 17 and 0 give a count of 2. A run of zeros
      // alone would mean no holder was reached, which the check after the loop rejects.
      refused += e == 17;
    }
    EXPECT_GE(refused, 1u);
  });
}

}  // namespace

namespace {

TEST(PeerNodeStart, NodeTaskEndsWithSuccessOnceTheNodeIsDestroyed) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    rpc::NodeOptions options;
    options.host = "127.0.0.1";
    options.firewalled = false;
    options.ephemeral = false;
    auto node = co_await pnode::start(options);
    CO_ASSERT_TRUE(node.has_value());
    const auto stats = co_await pnode::query_stats(node->stats);
    EXPECT_EQ(stats.value(), persistent::StoreStats{});
    // The node has to be destroyed before its task is joined, because the task runs for as long as
    // the node does.
    const auto destroyed = co_await rpc::handle_state::destroy(node->handle);
    EXPECT_TRUE(destroyed.has_value());
    const auto ended = co_await node->task.join();
    // There are two layers of result: the outer one says the task was joined, the inner one is
    // what the node's run itself returned.
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  }());
}

}  // namespace
