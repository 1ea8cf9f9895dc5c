/*
 * Adapts a dht::Dht to the abstract node that the lookup run works with. Creation wraps a new DHT
 * in the adapter, and each operation forwards to a library call and reduces its error object to
 * message text.
 */
#include "cli/run/lookup_dht.hpp"

#include "dht/destroy.hpp"
#include "dht/factory.hpp"
#include "server/ping.hpp"

namespace cli::run::lookup {

namespace {

class FacadeLookupDht final : public LookupDht {
 public:
  explicit FacadeLookupDht(dht::Dht d) : dht_(std::move(d)) {}

  asio::awaitable<std::expected<std::optional<jsval::Value>, std::string>> lookup_server(
      std::span<const std::uint8_t, 32> public_key) override {
    // The span does not own its bytes, so the key is copied into an array that lives in this
    // coroutine's frame across the wait.
    std::array<std::uint8_t, 32> key{};
    std::copy(public_key.begin(), public_key.end(), key.begin());
    auto found = co_await server::ping::lookup_server(dht_, key);
    if (!found) co_return std::unexpected(found.error().message());
    co_return std::move(*found);
  }

  asio::awaitable<std::expected<void, std::string>> destroy() override {
    auto destroyed = co_await dht::destroy(dht_);
    if (!destroyed) co_return std::unexpected(destroyed.error().message());
    co_return std::expected<void, std::string>{};
  }

 private:
  dht::Dht dht_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<LookupDht>, std::string>> create_facade_dht(const DhtOptions& options) {
  // The options are copied, so the shared pointer handed on does not depend on how long the
  // caller's object lives.
  auto shared = std::make_shared<const DhtOptions>(options);
  auto made = co_await dht::factory::create_dht(std::move(shared));
  if (!made) co_return std::unexpected(made.error().message());
  std::unique_ptr<LookupDht> node = std::make_unique<FacadeLookupDht>(std::move(*made));
  co_return node;
}

}  // namespace cli::run::lookup
