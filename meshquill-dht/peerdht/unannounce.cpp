/*
 * Withdraws a server's announcement from a set of nodes. Each node is asked twice: a FIND_PEER
 * brings back its id and token, and a signed UNANNOUNCE built from them follows. The nodes are
 * handled in parallel under one shared deadline, and a failure at one does not stop the others.
 */
#include "meshquill-dht/peerdht/unannounce.hpp"

#include <asio/this_coro.hpp>

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/announce.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::unannounce {

namespace {

// Drops the bool so that the task fits a void handle. The parameters are values because the task
// runs on after the loop step that spawned it.
asio::awaitable<void> node_task(PeerDhtHandle dht, Ipv4Peer node, Bytes32 target, KeyPair key_pair) {
  co_await unannounce_node(std::move(dht), std::move(node), target, std::move(key_pair));
}

// The vector is borrowed and must outlive this coroutine. Joining in turn still takes only as long
// as the slowest task, as all are already running.
asio::awaitable<void> join_all(std::vector<rt::TaskHandle<void>>* tasks) {
  for (auto& t : *tasks) co_await t.join();
}

}  // namespace

EncodingResult<std::vector<uint8_t>> build_unannounce_value(const Bytes32& target, const Bytes32& node_id,
                                                            const Bytes32& token, const KeyPair& key_pair) {
  // The signature takes in the node's id and token, so a value made for one node cannot be reused
  // for another.
  return announce::signed_value(crypto::lazy_ns_unannounce(), target, node_id, token, key_pair);
}

asio::awaitable<bool> unannounce_node(PeerDhtHandle dht, Ipv4Peer node, Bytes32 target, KeyPair key_pair) {
  rpc::RequestFields find;
  find.command = commands::FIND_PEER;
  find.target = target;
  auto found = co_await rpc::handle::request_to(dht.rpc, std::move(find), node);
  if (!found) co_return false;
  const auto& r = found->response;
  // A value means the node holds this server's announcement; without one there is nothing to take back.
  if (!r.value || !r.token || !r.id) co_return false;
  auto value = build_unannounce_value(target, *r.id, *r.token, key_pair);
  if (!value) co_return false;
  rpc::RequestFields withdraw;
  withdraw.command = commands::UNANNOUNCE;
  withdraw.target = target;
  withdraw.token = r.token;
  withdraw.value = std::move(*value);
  auto answer = co_await rpc::handle::request_to(dht.rpc, std::move(withdraw), node);
  // An unanswered request and an answer with a nonzero error both count as failure.
  co_return answer && answer->response.error == 0;
}

asio::awaitable<void> unannounce(PeerDhtHandle dht, KeyPair key_pair, std::vector<Ipv4Peer> nodes, Bytes32 target) {
  if (nodes.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::TaskHandle<void>> tasks;
  tasks.reserve(nodes.size());
  for (auto& node : nodes) tasks.push_back(spawn_unit::spawn_on(ex, node_task(dht, std::move(node), target, key_pair)));
  auto all = join_all(&tasks);
  // The outcome is ignored, because the loop below treats finished and late tasks alike.
  co_await rt::timeout(UNANNOUNCE_DEADLINE, std::move(all));
  // Waiting after each abort means no task is left running once this returns.
  for (auto& t : tasks) co_await t.abort_and_wait();
}

}  // namespace meshquill_dht::peerdht::unannounce
