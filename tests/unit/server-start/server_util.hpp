#pragma once
// Shared by the tunnel server tests: a status logger whose lines the test can await, and a DHT
// facade on the loopback test network.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/dht.hpp"
#include "dht/factory.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/channel.hpp"
#include "support/testnet.hpp"

namespace server_test {

// Every status line, kept in order and handed to the test as it is written (without its time
// and tag, which come before the level's closing bracket and a blank).
class Lines {
 public:
  Lines() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    state_->tx = std::move(tx);
    rx_ = std::move(rx);
  }

  cli::Logger logger() const {
    cli::ConsoleSink sink(std::make_unique<Writer>(state_));
    return cli::Logger{.enabled = true, .level = cli::level_threshold(cli::LogLevel::Debug), .info_sink = sink,
                       .warning_sink = sink};
  }

  std::vector<std::string> all() const {
    std::lock_guard lk(state_->m);
    return state_->lines;
  }

  // Takes lines as they come until one ends with `text`; false when none comes before the
  // channel closes.
  asio::awaitable<bool> until(std::string_view text) {
    for (;;) {
      auto line = co_await rx_.recv();
      if (!line) co_return false;
      if (std::string_view(*line).ends_with(text)) co_return true;
    }
  }

 private:
  struct State {
    std::mutex m;
    std::vector<std::string> lines;
    rt::UnboundedSender<std::string> tx;
  };
  class Writer final : public cli::ConsoleWriter {
   public:
    explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void write_all(std::string_view bytes) override {
      // Colours out, then the time and tag: "[DEBUG] text" is kept.
      std::string line;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b') {
          while (i < bytes.size() && bytes[i] != 'm') ++i;
          continue;
        }
        line += bytes[i];
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const auto at = line.find("] [");
      if (at != std::string::npos) line = line.substr(at + 2);
      std::lock_guard lk(s_->m);
      s_->lines.push_back(line);
      s_->tx.send(line);
    }
    void flush() override {}

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  rt::UnboundedReceiver<std::string> rx_;
};

inline std::shared_ptr<const dht::DhtOptions> options_with(std::vector<std::string> entries) {
  auto options = std::make_shared<dht::DhtOptions>();
  options->bootstrap = std::move(entries);
  options->lan_discovery = false;
  return options;
}

// A bootstrapped facade on the test network.
inline asio::awaitable<dht::Dht> facade_on(const tidewisp::testing::TestNet& net) {
  auto made = co_await dht::factory::create_dht(options_with(net.bootstrap()));
  if (!made) throw std::runtime_error(made.error().message());
  (void)co_await meshquill_dht::rpc::handle::wait_bootstrapped(made->state->node);
  co_return *made;
}

// Stops the facade's node and waits for its task.
inline asio::awaitable<void> stop_facade(dht::Dht& d) {
  d.state->destroyed = true;
  (void)co_await meshquill_dht::rpc::handle_state::destroy(d.state->node);
  std::optional<dht::NodeTask> task;
  {
    std::lock_guard lock(d.state->node_task_lock);
    task.swap(d.state->node_task);
  }
  if (task) co_await task->abort_and_wait();
}

}  // namespace server_test
