#pragma once
// The holder stream: a FIND_PEER query's replies turned into batches of node addresses to try a
// handshake through. While the query runs, each node that answers with the server's record (and
// was not handed out before) is a batch of its own; once it ends, one last batch holds the
// answering nodes not yet handed out and then the relay addresses the records name.

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding/announce_record.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace meshquill_dht::peerdht::connect::holders {

struct HolderStream {
  rt::UnboundedReceiver<rpc::QueryReply> replies;
  std::optional<rt::OneshotReceiver<rpc::QueryResult>> completion;
  std::optional<rpc::RpcSession> session;  // owns the query: released, it withdraws it
  std::vector<Ipv4Peer> seen;              // every address handed out, the known ones first
  // The query's final replies (empty after a failed query), once the last batch has gone out.
  std::optional<std::vector<rpc::QueryReply>> finished;
};

struct Pending {};
struct End {};
using Batch = std::vector<Ipv4Peer>;
using HolderItem = std::variant<Pending, Batch, End>;

// The known addresses are never handed out.
HolderStream start_holder_stream(rpc::QueryStream query, std::vector<Ipv4Peer> known);
HolderStream start_holder_stream(rt::UnboundedReceiver<rpc::QueryReply> replies,
                                 rt::OneshotReceiver<rpc::QueryResult> completion, std::vector<Ipv4Peer> known);

// The next item without waiting: Pending while nothing new has arrived.
HolderItem find_peer_holder(HolderStream& stream);
// The next batch or the end, waiting for it. A cancelled wait gives the end.
asio::awaitable<HolderItem> next_holder(HolderStream& stream);

// The 32-byte key and the relay address array; bytes after it are ignored.
EncodingResult<PeerRecord> decode_holder_record(std::span<const uint8_t> value);

// Final replies that carried a value; 0 while the query has not ended.
size_t records_found(const HolderStream& stream);

}  // namespace meshquill_dht::peerdht::connect::holders
