// Copies share their containers until one side writes; these runs let the thread sanitizer see
// every hand-over of a container between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jsval/value.hpp"

namespace jsval {
namespace {

TEST(ValueThreads, CopiesChangeIndependently) {
  const Value base = Array{Object{{"n", 0}}, "s"};
  std::vector<Value> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Value mine = base;
      for (int i = 0; i < 200; ++i) {
        const Value before = mine;
        mine.array_mut()[0].set("n", t * 1000 + i);
        EXPECT_EQ(before.as_array()[0].find("n")->as_number(), i ? t * 1000 + i - 1 : 0);
      }
      results[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(value::to_json_string(base), R"([{"n":0},"s"])");
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(results[t].as_array()[0].find("n")->as_number(), t * 1000 + 199);
}

// One thread reads its copy and drops it; the other then writes to its own copy in place, as the
// sole owner. The flag between them is relaxed on purpose: only the reference count may order
// the write after the read, and the thread sanitizer checks that it does.
TEST(ValueThreads, LastOwnerWritesAfterOthersLetGo) {
  for (int round = 0; round < 100; ++round) {
    Value writer = Array{1, 2, 3};
    Value reader = writer;
    std::atomic<bool> dropped{false};
    std::thread t([&reader, &dropped] {
      double sum = 0;
      for (const Value& v : reader.as_array()) sum += v.as_number();
      EXPECT_EQ(sum, 6);
      reader = Value();
      dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    writer.array_mut()[0] = 10;
    t.join();
    EXPECT_EQ(value::to_json_string(writer), "[10,2,3]");
  }
}

}  // namespace
}  // namespace jsval
