#include <functional>
#include <latch>
#include <stdexcept>

#include "rt_fixture.hpp"

namespace rt_test {
namespace {

TEST_F(RtTest, JoinHandsBackTheResultOrTheFailure) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto ok = rt::spawn(ex, []() -> asio::awaitable<std::string> { co_return "done"; }());
    EXPECT_EQ(co_await ok.join(), "done");
    EXPECT_TRUE(ok.is_finished());

    auto bad = rt::spawn(ex, []() -> asio::awaitable<int> {
      throw std::logic_error("broken");
      co_return 0;
    }());
    EXPECT_EQ((co_await bad.join()).error(), rt::JoinError::Failed);
    EXPECT_NE(bad.failure(), nullptr);

    // Aborting a finished task changes nothing.
    auto done = rt::spawn(ex, []() -> asio::awaitable<int> { co_return 5; }());
    while (!done.is_finished()) co_await strand_barrier(done);
    done.abort();
    EXPECT_EQ(co_await done.join(), 5);
  }());
}

// Executors other than the runtime's own strands (a strand over a type-erased executor, as
// asio::make_strand(any_io_executor) gives): spawning from one works, and a coroutine running on
// one is parked and woken on it.
TEST_F(RtTest, ForeignExecutorsSpawnAndWake) {
  run([]() -> asio::awaitable<void> {
    asio::any_io_executor foreign = asio::make_strand(co_await executor());
    auto h = rt::spawn(foreign, []() -> asio::awaitable<int> { co_return 3; }());
    EXPECT_EQ(co_await h.join(), 3);

    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [got_tx, got_rx] = rt::oneshot<int>();
    asio::co_spawn(foreign,
                   [](rt::UnboundedReceiver<int> rx, rt::OneshotSender<int> got) -> asio::awaitable<void> {
                     got.send(*co_await rx.recv());
                   }(std::move(rx), std::move(got_tx)),
                   asio::detached);
    co_await asio::post(foreign, asio::use_awaitable);  // the receiver has parked by now
    tx.send(8);
    EXPECT_EQ(co_await got_rx.recv(), 8);
  }());
}

// Each entry parks a task in one primitive; the task must end as Aborted as soon as its handle
// is dropped, and the primitive must be left usable.
struct Blocked {
  const char* name;
  // Builds the body; `started` is signalled right before the body parks.
  std::function<asio::awaitable<void>(rt::OneshotSender<int> started)> body;
  // Runs after the abort: checks that the primitive is still sound.
  std::function<asio::awaitable<void>()> after = [] { return []() -> asio::awaitable<void> { co_return; }(); };
};

TEST_F(RtTest, DroppingTheHandleAbortsATaskParkedInAnyPrimitive) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [utx, urx] = rt::unbounded_channel<int>();
    auto urx_shared = std::make_shared<rt::UnboundedReceiver<int>>(std::move(urx));
    auto [btx, brx] = rt::bounded_channel<int>(1);
    btx.try_send(0);
    auto brx_shared = std::make_shared<rt::Receiver<int>>(std::move(brx));
    auto [otx, orx] = rt::oneshot<int>();
    auto orx_shared = std::make_shared<rt::OneshotReceiver<int>>(std::move(orx));
    auto [wtx, wrx] = rt::watch_channel<int>(0);
    rt::Semaphore sem(0);
    auto forever = rt::spawn(ex, []() -> asio::awaitable<void> { co_await rt::sleep(24h); }());
    auto forever_state = forever.state();
    auto release_blocking = std::make_shared<std::latch>(1);

    std::vector<Blocked> table = {
        {"unbounded recv",
         [&](auto s) -> asio::awaitable<void> { s.send(1); co_await urx_shared->recv(); },
         [&]() -> asio::awaitable<void> { utx.send(1); EXPECT_EQ(co_await urx_shared->recv(), 1); }},
        {"bounded send",
         [&](auto s) -> asio::awaitable<void> { s.send(1); co_await btx.send(1); },
         [&]() -> asio::awaitable<void> {
           EXPECT_EQ(co_await brx_shared->recv(), 0);
           EXPECT_EQ(btx.try_send(2), rt::TrySendResult::Ok);
           EXPECT_EQ(co_await brx_shared->recv(), 2);
           btx.try_send(0);
         }},
        {"oneshot recv",
         [&](auto s) -> asio::awaitable<void> { s.send(1); co_await orx_shared->recv(); }},
        {"watch changed",
         [&](auto s) -> asio::awaitable<void> { auto rx = wrx; s.send(1); co_await rx.changed(); }},
        {"semaphore acquire",
         [&](auto s) -> asio::awaitable<void> { s.send(1); co_await sem.acquire(); },
         [&]() -> asio::awaitable<void> {
           sem.add_permits(1);
           auto p = sem.try_acquire();  // the aborted waiter is out of the queue
           EXPECT_TRUE(p.has_value());
           if (p) p->forget();
           co_return;
         }},
        {"sleep", [&](auto s) -> asio::awaitable<void> { s.send(1); co_await rt::sleep(24h); }},
        {"interval tick",
         [&](auto s) -> asio::awaitable<void> {
           rt::Interval iv(24h);
           co_await iv.tick();
           s.send(1);
           co_await iv.tick();
         }},
        {"join",
         [&](auto s) -> asio::awaitable<void> { s.send(1); co_await rt::detail::await_finished(forever_state); }},
        {"spawn_blocking",
         [&](auto s) -> asio::awaitable<void> {
           s.send(1);
           auto job = [l = release_blocking] { l->wait(); };
           co_await rt::spawn_blocking(std::move(job));
         }},
        {"timeout", [&](auto s) -> asio::awaitable<void> { s.send(1); co_await rt::timeout(24h, rt::sleep(48h)); }},
        {"race", [&](auto s) -> asio::awaitable<void> { s.send(1); co_await (rt::sleep(24h) || sem.acquire()); }},
        {"sender closed", [&](auto s) -> asio::awaitable<void> { s.send(1); co_await utx.closed(); }},
    };
    for (auto& b : table) {
      // (No SCOPED_TRACE here: its stack is per thread and a task moves between threads.)
      auto [started_tx, started_rx] = rt::oneshot<int>();
      auto h = rt::spawn(ex, b.body(std::move(started_tx)));
      EXPECT_TRUE((co_await started_rx.recv()).has_value());
      auto state = h.state();
      { auto gone = std::move(h); }  // the destructor aborts
      co_await rt::detail::await_finished(state);
      {
        std::lock_guard lk(state->m);
        EXPECT_EQ(state->error, rt::JoinError::Aborted) << b.name << " " << rt::describe(state->failure);
      }
      co_await b.after();
    }
    release_blocking->count_down();
  }());
}

TEST_F(RtTest, AbortAndWaitReturnsOnlyOnceTheTaskHasEnded) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    // The task uses its owner's member after the abort reached it (in its unwinding): the owner
    // may go only after abort_and_wait() returned.
    struct Owner {
      int uses = 0;
      rt::TaskHandle<void> task;
    };
    auto owner = std::make_unique<Owner>();
    auto [started_tx, started_rx] = rt::oneshot<int>();
    owner->task = rt::spawn(ex, [](Owner& o, rt::OneshotSender<int> started) -> asio::awaitable<void> {
      struct Count {
        Owner& o;
        ~Count() { ++o.uses; }
      } count{o};
      started.send(1);
      co_await rt::sleep(24h);
    }(*owner, std::move(started_tx)));
    co_await started_rx.recv();
    co_await owner->task.abort_and_wait();
    EXPECT_TRUE(owner->task.is_finished());
    EXPECT_EQ(owner->uses, 1);
    owner.reset();

    rt::TaskHandle<void> none;
    co_await none.abort_and_wait();  // no task: returns at once
  }());
}

TEST_F(RtTest, DetachedTasksRunOnAndGroupsAbortTogether) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = rt::unbounded_channel<int>();
    rt::spawn(ex, [](rt::UnboundedSender<int> tx) -> asio::awaitable<void> {
      co_await rt::sleep(1ms);
      tx.send(1);
    }(tx)).detach();
    EXPECT_EQ(co_await rx.recv(), 1);

    rt::TaskGroup g;
    for (int i = 0; i < 5; ++i) g.spawn(ex, rt::sleep(24h));
    g.spawn(ex, []() -> asio::awaitable<void> { co_return; }());
    co_await rt::sleep(1ms);
    EXPECT_LE(g.size(), 6u);
    EXPECT_GE(g.size(), 5u);
    g.abort_all();
    co_await g.join_all();
    EXPECT_EQ(g.size(), 0u);
  }());
}

}  // namespace
}  // namespace rt_test
