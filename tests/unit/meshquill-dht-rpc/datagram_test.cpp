/*
 * Feeds encoded messages to process_datagram and checks what the node would receive: a returned
 * message gets through, an empty result means the datagram was dropped or refused. Requests and
 * responses are built as structs, encoded to bytes and passed in with a source address, a socket
 * and a time. Whatever the I/O state sends in return lands in the fixture's `sent` list, where it
 * is decoded again. The token and reply tests run the other way, sending replies first and reading
 * tokens, ids and closer nodes from the captured bytes. State in the fixture carries over between
 * calls, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include "io_fixture.hpp"
#include "meshquill-dht/io/datagram.hpp"
#include "meshquill-dht/io/replies.hpp"
#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/io/tokens.hpp"
#include "meshquill-dht/peer.hpp"

namespace {

using namespace rpc_test;
using datagram::NodeMessage;
using datagram::process_datagram;
using datagram::RequestMessage;
using datagram::ResponseMessage;

const SocketAddr REQUESTER = SocketAddr::v4(10, 9, 9, 9, 5555);

std::vector<uint8_t> encode(const RpcRequest& r) { return messages::encode_request(r).value(); }
std::vector<uint8_t> encode(const RpcResponse& r) { return messages::encode_response(r).value(); }

// Leaves id and token unset, so a request from here passes the token check and carries no verified
// id until a test adds one.
RpcRequest find_node(uint16_t tid) {
  RpcRequest r;
  r.tid = tid;
  r.to = {"10.0.0.128", 49737};
  r.internal = true;
  r.command = commands::FIND_NODE;
  r.target = id_of(0x81);
  return r;
}

replies::ReplyDescription reply(uint16_t tid, bool include_token = false) {
  replies::ReplyDescription d;
  d.tid = tid;
  d.include_token = include_token;
  return d;
}

void fill_table(IoFixture& f, unsigned n) {
  f.table->with([&](RoutingTable& t) {
    for (unsigned i = 0; i < n; ++i) {
      const auto p = peer_n(i + 1);
      t.add({peer::node_id(p), p.host, p.port, 1, 1, 1, 0});
    }
  });
}

TEST(ProcessDatagram, DropsWhatIsNotForTheNode) {
  IoFixture f;
  DiagCapture diag;
  const auto request = encode(find_node(1));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    SocketAddr from;
    // How many decode failures the case must log. One byte is dropped without such a line, and the
    // last two cases use a well-formed request, so that only the source address can be the reason
    // for the drop.
    size_t decode_events;
  } cases[] = {
      {"one byte", {0x03}, REQUESTER, 0},
      {"undecodable", {0x03, 0xff}, REQUESTER, 1},
      {"ipv6 source", request, SocketAddr{{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 5555}, 0},
      {"port 0", request, SocketAddr::v4(10, 9, 9, 9, 0), 0},
  };
  for (const auto& c : cases) {
    // The capture keeps collecting over the whole test; clearing it ties the counts below to this
    // case.
    diag.lines.clear();
    EXPECT_FALSE(process_datagram(f.io, c.bytes, c.from, std::nullopt, SocketKind::Server, T0)) << c.name;
    EXPECT_EQ(diag.count("process_datagram: decode failed"), c.decode_events) << c.name;
    // The one case that logs a failure is two bytes long, so the same expected count also proves
    // that the line reports the length.
    EXPECT_EQ(diag.count("len=2"), c.decode_events) << c.name;
  }
  EXPECT_TRUE(f.sent.empty());

  // Suspension comes last because it changes f.io for good here: the same request from a good
  // source is now dropped too.
  requests::clear_on_suspend(f.io);
  EXPECT_FALSE(process_datagram(f.io, request, REQUESTER, std::nullopt, SocketKind::Server, T0));
}

TEST(ProcessDatagram, ResponseMatchesByTidFromAnyAddress) {
  IoFixture f;
  DiagCapture diag;
  requests::RequestDescription d;
  d.to = peer_n(1);
  d.command = commands::FIND_NODE;
  d.internal = true;
  d.target = id_of(0x33);
  // The tid is picked by create_request, and the response has to echo it to be matched.
  const uint16_t tid = *requests::create_request(f.io, d, std::nullopt, std::nullopt, T0);
  EXPECT_EQ(f.io.window.total(), 1u);

  // Answered by another address than the request went to, carrying that address's own id.
  const Ipv4Peer other{"10.7.7.7", 7777};
  RpcResponse response;
  response.tid = tid;
  response.to = {"198.51.100.4", 40000};
  // The id is checked against the address the datagram came from, not the one the request went to,
  // so it has to be derived from `other`.
  response.id = peer::node_id(other);
  const auto message =
      process_datagram(f.io, encode(response), SocketAddr::v4(10, 7, 7, 7, 7777), std::nullopt, SocketKind::Server, T0 + 250ms);
  ASSERT_TRUE(message);
  const auto& r = std::get<ResponseMessage>(*message);
  EXPECT_EQ(r.from, other);
  EXPECT_EQ(r.verified_id, peer::node_id(other));
  // The command, target and original destination come from the stored request, since the response
  // carries only the tid to find it by.
  EXPECT_EQ(r.request_to, peer_n(1));
  EXPECT_EQ(r.command, commands::FIND_NODE);
  EXPECT_TRUE(r.internal);
  EXPECT_EQ(r.target, id_of(0x33));
  // Created at T0 and answered at T0 + 250ms.
  EXPECT_EQ(r.elapsed, 250ms);
  EXPECT_EQ(r.response.to, response.to);
  EXPECT_EQ(r.socket_kind, SocketKind::Server);
  EXPECT_TRUE(f.io.inflight.empty());
  EXPECT_EQ(f.io.inflight_count, 0u);
  EXPECT_EQ(f.io.responses, 1u);
  // The answer must free the slot that the request took in the window, and the in-flight list and
  // its separate counter must both return to zero.
  EXPECT_EQ(f.io.window.total(), 0u);

  // The same answer again: nothing waits for it any more.
  EXPECT_FALSE(process_datagram(f.io, encode(response), REQUESTER, std::nullopt, SocketKind::Server, T0));
  EXPECT_EQ(diag.count("response TID not found in inflight"), 1u);
}

TEST(ProcessDatagram, ResponseThroughAnExplicitSocketHidesItsAddressSample) {
  IoFixture f;
  requests::RequestDescription d;
  d.to = peer_n(1);
  const uint16_t tid = *requests::create_request(f.io, d, std::nullopt, std::nullopt, T0);
  RpcResponse response;
  response.tid = tid;
  response.to = {"198.51.100.4", 40000};
  response.id = id_of(1);  // not the id of its source
  // Server is passed as the kind, yet the explicit socket takes precedence: the message reports
  // Client and its `to` is blanked. The foreign id does not block delivery, it only leaves
  // verified_id empty.
  const auto message = process_datagram(f.io, encode(response), REQUESTER, DriftSocket(), SocketKind::Server, T0);
  ASSERT_TRUE(message);
  const auto& r = std::get<ResponseMessage>(*message);
  EXPECT_EQ(r.response.to, Ipv4Peer{});
  EXPECT_EQ(r.socket_kind, SocketKind::Client);
  EXPECT_FALSE(r.verified_id);
}

TEST(ProcessDatagram, RequestIdIsVerifiedAgainstItsSource) {
  IoFixture f;
  RpcRequest request = find_node(5);
  request.id = peer::node_id("10.9.9.9", 5555);
  auto message = process_datagram(f.io, encode(request), REQUESTER, std::nullopt, SocketKind::Client, T0);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<RequestMessage>(*message).verified_id, request.id);
  EXPECT_EQ(std::get<RequestMessage>(*message).socket_kind, SocketKind::Client);

  // One port off the real source, 5556 instead of 5555. The request is still delivered with its
  // claimed id untouched; only verified_id stays empty.
  request.id = peer::node_id("10.9.9.9", 5556);
  message = process_datagram(f.io, encode(request), REQUESTER, std::nullopt, SocketKind::Client, T0);
  ASSERT_TRUE(message);
  EXPECT_FALSE(std::get<RequestMessage>(*message).verified_id);
  EXPECT_EQ(std::get<RequestMessage>(*message).request, request);
}

// A token handed out in a reply stays valid across one rotation of the secrets (10 fast ticks)
// and is refused after the second; a refused request is answered with error 2 and never reaches
// the node.
TEST(Tokens, ReplyTokenLivesUntilTheSecondRotation) {
  IoFixture f;
  // These three nodes are the closer nodes expected in the refusal at the end.
  fill_table(f, 3);
  // Before the secrets exist the countdown does not move.
  tokens::rotate_secrets(f.io);
  EXPECT_EQ(f.io.token_countdown, 10u);

  // Asking for a token creates the secrets, and from here on rotate_secrets counts down.
  replies::send_reply_internal(f.io, {"10.9.9.9", 5555}, reply(1, true));
  const auto token = f.sent_response(0).token;
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, tokens::make_token(f.io, "10.9.9.9", 1));

  RpcRequest request = find_node(77);
  request.token = token;
  // Ticks add up over the steps to 0, 9, 10, 19 and 20. The secrets rotate at 10 and 20, so the
  // token is tried just before and at each rotation.
  struct Step {
    int ticks;
    bool accepted;
  } steps[] = {{0, true}, {9, true}, {1, true}, {9, true}, {1, false}};
  for (const auto& s : steps) {
    for (int i = 0; i < s.ticks; ++i) tokens::rotate_secrets(f.io);
    // Keeps only what this step sends: nothing when the request is accepted, the refusal
    // otherwise. After the loop, index 0 is therefore the refusal of the last step.
    f.sent.clear();
    const auto message = process_datagram(f.io, encode(request), REQUESTER, std::nullopt, SocketKind::Server, T0);
    EXPECT_EQ(message.has_value(), s.accepted);
    EXPECT_EQ(f.sent.empty(), s.accepted);
  }
  // The refusal: error 2, a fresh token, the closer nodes of the request's target.
  const RpcResponse refusal = f.sent_response(0);
  EXPECT_EQ(refusal.error, 2u);
  EXPECT_EQ(refusal.tid, 77);
  EXPECT_EQ(refusal.to, (Ipv4Peer{"10.9.9.9", 5555}));
  EXPECT_EQ(refusal.closer_nodes.size(), 3u);
  ASSERT_TRUE(refusal.token);
  EXPECT_TRUE(tokens::verify_token(f.io, "10.9.9.9", *refusal.token));
  EXPECT_FALSE(tokens::verify_token(f.io, "10.9.9.8", *refusal.token));

  // Without a token a request always gets through.
  request.token.reset();
  EXPECT_TRUE(process_datagram(f.io, encode(request), REQUESTER, std::nullopt, SocketKind::Server, T0));
}

TEST(Tokens, SecretsComeFromTheRandomSourceOnFirstUse) {
  IoFixture a, b;
  EXPECT_FALSE(a.io.tokens.ready);
  // Both fixtures seed their random source with 7, so equal tokens show that nothing else feeds
  // the secrets. The host and the secret's index each change the token.
  EXPECT_EQ(tokens::make_token(a.io, "1.2.3.4", 0), tokens::make_token(b.io, "1.2.3.4", 0));
  EXPECT_TRUE(a.io.tokens.ready);
  EXPECT_NE(tokens::make_token(a.io, "1.2.3.4", 0), tokens::make_token(a.io, "1.2.3.4", 1));
  EXPECT_NE(tokens::make_token(a.io, "1.2.3.4", 0), tokens::make_token(a.io, "1.2.3.5", 0));
}

// The id is sent only from the server socket, without an explicit socket and while not ephemeral;
// each later case breaks one of these. Closer nodes do not depend on that: 25 known nodes are cut
// to 20, and 2 are sent as they are.
TEST(Replies, SocketIdAndCloserNodesFollowTheDescription) {
  struct Case {
    const char* name;
    SocketKind kind;
    bool explicit_socket, ephemeral;
    unsigned table_nodes;
    bool with_id;
    size_t closer;
  } cases[] = {
      {"server socket", SocketKind::Server, false, false, 25, true, 20},
      {"client socket", SocketKind::Client, false, false, 0, false, 0},
      {"explicit socket", SocketKind::Server, true, false, 2, false, 2},
      {"ephemeral", SocketKind::Server, false, true, 0, false, 0},
  };
  for (const auto& c : cases) {
    IoFixture f;
    f.io.ephemeral = c.ephemeral;
    fill_table(f, c.table_nodes);
    const DriftSocket socket;
    std::optional<DriftSocket> via;
    if (c.explicit_socket) via = socket;
    replies::send_reply_internal(f.io, {"10.9.9.9", 5555},
                                 {.value = std::vector<uint8_t>{9}, .error = 0, .explicit_socket = via, .tid = 3,
                                  .socket_kind = c.kind, .closer_target = id_of(0x81), .include_token = false});
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    EXPECT_EQ(f.sent[0].kind, c.kind) << c.name;
    EXPECT_EQ(f.sent[0].via != nullptr, c.explicit_socket) << c.name;
    EXPECT_EQ(f.sent[0].to, REQUESTER) << c.name;
    const RpcResponse r = f.sent_response(0);
    EXPECT_EQ(r.id.has_value(), c.with_id) << c.name;
    EXPECT_EQ(r.closer_nodes.size(), c.closer) << c.name;
    EXPECT_FALSE(r.token) << c.name;
    EXPECT_EQ(r.value, std::vector<uint8_t>{9}) << c.name;
  }
}

TEST(Replies, NothingLeavesWhileSuspendedOrForABadAddress) {
  IoFixture f;
  DiagCapture diag;
  replies::send_reply_internal(f.io, {"node.example", 5555}, reply(1));
  EXPECT_EQ(diag.count("send_reply_internal: encode failed"), 1u);
  replies::send_reply_internal(f.io, {"10.9.9.09", 5555}, reply(1));
  EXPECT_EQ(diag.count("send_reply_internal: invalid address"), 1u);
  EXPECT_TRUE(f.sent.empty());
  f.fail_sends = true;
  replies::send_reply_internal(f.io, {"10.9.9.9", 5555}, reply(1));
  EXPECT_EQ(diag.count("send_reply_internal: send_to failed"), 1u);
  // A failed send must not count towards the bytes sent.
  EXPECT_EQ(*f.io.sent_bytes, 0u);
  f.fail_sends = false;
  requests::clear_on_suspend(f.io);
  // The sink records a datagram even when it then reports failure, so the failed send above left
  // an entry that would spoil the last check.
  f.sent.clear();
  replies::send_reply_internal(f.io, {"10.9.9.9", 5555}, reply(1));
  EXPECT_TRUE(f.sent.empty());
}

}  // namespace
