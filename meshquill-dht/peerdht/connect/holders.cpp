/*
 * Turns a running FIND_PEER query into batches of addresses to try a handshake through. Replies
 * yield their sender as they come in; once the reply channel closes, the completion result yields
 * one last batch with what is still new, including the relay addresses inside the records. The
 * seen list, started with the caller's known addresses, keeps an address from being offered twice.
 * find_peer_holder polls and next_holder waits, both over the same HolderStream state.
 */
#include "meshquill-dht/peerdht/connect/holders.hpp"

#include <algorithm>

#include "diag/diag.hpp"
#include "meshquill-dht/rpc/query_stream.hpp"

namespace meshquill_dht::peerdht::connect::holders {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect_holders";

bool contains(const std::vector<Ipv4Peer>& list, const Ipv4Peer& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// An empty batch means nothing new in this reply, not the end of the stream. The record is decoded
// here as a check; its relay addresses wait for on_completion.
Batch on_reply(HolderStream& stream, const rpc::QueryReply& reply) {
  if (!reply.value) return {};
  if (!decode_holder_record(*reply.value)) return {};
  if (contains(stream.seen, reply.from)) return {};
  DIAG_DEBUG(kTarget, "find_and_connect: FIND_PEER holder", diag::f("relay", reply.from.message()));
  stream.seen.push_back(reply.from);
  return Batch{reply.from};
}

Batch on_completion(HolderStream& stream, rpc::QueryResult result) {
  rpc::query_stream::log_find_peer_result(result, false);
  std::vector<rpc::QueryReply> replies;
  if (result) replies = std::move(*result);
  Batch batch;
  auto add = [&](const Ipv4Peer& a) {
    if (!contains(stream.seen, a) && !contains(batch, a)) batch.push_back(a);
  };
  // Holders go before the relays they name. With A seen, replies from A (naming C) and B give B,
  // C. A sender with a value counts here even if its record does not decode.
  for (const auto& r : replies) {
    if (r.value) add(r.from);
  }
  for (const auto& r : replies) {
    if (!r.value) continue;
    auto record = decode_holder_record(*r.value);
    if (!record) continue;
    for (const auto& relay : record->relay_addresses) add(relay);
  }
  stream.seen.insert(stream.seen.end(), batch.begin(), batch.end());
  // Setting finished, even to an empty list after a failed query, makes later calls return End and
  // gives records_found its data.
  stream.finished = std::move(replies);
  stream.completion.reset();
  return batch;
}

rpc::QueryResult closed_result() { return std::unexpected(NodeError(NodeError::ChannelClosed{})); }

}  // namespace

HolderStream start_holder_stream(rpc::QueryStream query, std::vector<Ipv4Peer> known) {
  HolderStream stream;
  stream.replies = std::move(query.replies);
  stream.completion = std::move(query.completion);
  stream.session.emplace(std::move(query.session));
  stream.seen = std::move(known);
  return stream;
}

// Leaves the session empty, as there is no query handle to own.
HolderStream start_holder_stream(rt::UnboundedReceiver<rpc::QueryReply> replies,
                                 rt::OneshotReceiver<rpc::QueryResult> completion, std::vector<Ipv4Peer> known) {
  HolderStream stream;
  stream.replies = std::move(replies);
  stream.completion = std::move(completion);
  stream.seen = std::move(known);
  return stream;
}

HolderItem find_peer_holder(HolderStream& stream) {
  if (stream.finished) return End{};
  if (auto reply = stream.replies.try_recv()) return on_reply(stream, *reply);
  if (!stream.replies.is_closed()) return Pending{};
  // A reply may have come in just before the channel closed.
  if (auto reply = stream.replies.try_recv()) return on_reply(stream, *reply);
  if (!stream.completion) return on_completion(stream, closed_result());
  auto done = stream.completion->try_recv();
  if (done) return on_completion(stream, std::move(*done));
  // Empty means the result is still due. Otherwise the sender is gone, and a closed result ends
  // the stream with an empty batch.
  if (done.error() == rt::TryRecvError::Empty) return Pending{};
  return on_completion(stream, closed_result());
}

asio::awaitable<HolderItem> next_holder(HolderStream& stream) {
  if (stream.finished) co_return End{};
  auto reply = co_await stream.replies.recv();
  if (reply) co_return on_reply(stream, *reply);
  // An error other than a closed channel ends this call without the final batch, and finished
  // stays unset.
  if (reply.error() != rt::Error::Closed) co_return End{};
  if (!stream.completion) co_return on_completion(stream, closed_result());
  auto done = co_await stream.completion->recv();
  if (done) co_return on_completion(stream, std::move(*done));
  if (done.error() != rt::RecvError::Closed) co_return End{};
  co_return on_completion(stream, closed_result());
}

EncodingResult<PeerRecord> decode_holder_record(std::span<const uint8_t> value) {
  return compact_encoding::decode_peer_record(value);
}

size_t records_found(const HolderStream& stream) {
  // The count is 0 until the query has completed, even if holders were already handed out.
  if (!stream.finished) return 0;
  return static_cast<size_t>(std::count_if(stream.finished->begin(), stream.finished->end(),
                                           [](const rpc::QueryReply& r) { return r.value.has_value(); }));
}

}  // namespace meshquill_dht::peerdht::connect::holders
