// A FIND_PEER query stream let go by its owner: whether the query runs on to its end, what is
// logged, and when the stream's session is cancelled. The node is stood in for by a bare command
// channel, so every command the stream's side sends is seen.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/query_stream.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;

struct Node {
  CommandReceiver commands;
  RpcHandle handle;
};

Node fake_node() {
  auto [tx, rx] = rt::unbounded_channel<NodeCommand>();
  return Node{std::move(rx), RpcHandle{.session = std::nullopt,
                                       .commands = std::move(tx),
                                       .table = nullptr,
                                       .suspended = nullptr,
                                       .network = {}}};
}

struct Stream {
  QueryStream stream;
  rt::OneshotSender<QueryResult> answer;
  rt::UnboundedSender<QueryReply> progress;
  uint64_t session;
};

Stream open(const RpcHandle& handle) {
  auto [answer_tx, answer_rx] = rt::oneshot<QueryResult>();
  auto [progress_tx, progress_rx] = rt::unbounded_channel<QueryReply>();
  RpcSession session = handle::new_session(handle);
  const uint64_t id = session.id();
  return Stream{QueryStream{.completion = std::move(answer_rx),
                            .session = std::move(session),
                            .replies = std::move(progress_rx)},
                std::move(answer_tx), std::move(progress_tx), id};
}

// `c`: a command taken with try_recv() or recv(), or nothing.
template <class Taken>
std::optional<uint64_t> cancelled_session(const Taken& c) {
  if (!c) return std::nullopt;
  const auto* cancel = std::get_if<cmd::CancelOwner>(&*c);
  if (!cancel) return std::nullopt;
  return cancel->session;
}

// Lines of the FIND_PEER events, handed over as they are written.
struct LogLines {
  rt::UnboundedReceiver<std::string> lines;
  LogLines() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    lines = std::move(rx);
    diag::install(diag::Filter::parse("meshquill_dht::peerdht=debug"),
                  diag::Options{.colour = false, .writer = [tx](std::string_view l) { tx.send(std::string(l)); }});
  }
  ~LogLines() { diag::reset(); }
};

// Lets every task that is ready run first (the runtime has one worker).
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
}

class QueryStreamTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
};

TEST_F(QueryStreamTest, LeftBeforeItsQueryEndedTheSessionIsCancelledOnlyAfterTheAnswerIsLogged) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LogLines log;
    Node node = fake_node();
    Stream s = open(node.handle);
    EXPECT_TRUE(s.progress.send(QueryReply{}));  // queued, never read

    spawn_unit::spawn_query_stream(ex, std::move(s.stream));
    EXPECT_FALSE(s.progress.send(QueryReply{}));  // nobody gets progress any more
    co_await settle();
    EXPECT_FALSE(node.commands.try_recv().has_value());  // the query runs on
    EXPECT_TRUE(log.lines.empty());

    EXPECT_TRUE(s.answer.send(QueryResult(std::vector<QueryReply>(3))));
    auto line = co_await log.lines.recv();
    EXPECT_TRUE(line && line->find("find_and_connect: FIND_PEER completed") != std::string::npos &&
                line->find("reply_count=3") != std::string::npos && line->find("detached=true") != std::string::npos)
        << line.value_or("");
    auto cancel = co_await node.commands.recv();
    EXPECT_EQ(cancelled_session(cancel), s.session);
    // Exactly one cancel, and the task has let go of its handle: with ours gone the channel ends.
    node.handle = RpcHandle{};
    auto after = co_await node.commands.recv();
    EXPECT_FALSE(after.has_value());
  }());
}

TEST_F(QueryStreamTest, AnAwaitedStreamCancelsAtOnceAndStartsNoTask) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LogLines log;
    Node node = fake_node();
    Stream s = open(node.handle);
    s.stream.completion.reset();

    spawn_unit::spawn_query_stream(ex, std::move(s.stream));
    EXPECT_EQ(cancelled_session(node.commands.try_recv()), s.session);
    node.handle = RpcHandle{};
    auto after = co_await node.commands.recv();
    EXPECT_FALSE(after.has_value());
    co_await settle();
    EXPECT_TRUE(log.lines.empty());
  }());
}

TEST_F(QueryStreamTest, ANodeThatHasStoppedIsLoggedAsChannelClosedAndGetsNothing) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LogLines log;
    Node node = fake_node();
    Stream s = open(node.handle);
    node.commands = CommandReceiver{};  // the node has gone: its cancel is dropped silently
    s.answer = rt::OneshotSender<QueryResult>{};

    spawn_unit::spawn_query_stream(ex, std::move(s.stream));
    auto line = co_await log.lines.recv();
    EXPECT_TRUE(line && line->find("find_and_connect: FIND_PEER query failed") != std::string::npos &&
                line->find("err=ChannelClosed") != std::string::npos && line->find("detached=true") != std::string::npos)
        << line.value_or("");
  }());
}

TEST_F(QueryStreamTest, AnAbandonedCompletionTaskLetsGoOfTheAnswerAndCancelsTheSession) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LogLines log;
    Node node = fake_node();
    Stream s = open(node.handle);
    auto task = rt::spawn(ex, query_stream::run(std::move(*s.stream.completion), std::move(s.stream.session)));
    co_await settle();
    co_await task.abort_and_wait();
    EXPECT_TRUE(s.answer.is_closed());
    EXPECT_EQ(cancelled_session(node.commands.try_recv()), s.session);
    EXPECT_TRUE(log.lines.empty());
  }());
}

}  // namespace
