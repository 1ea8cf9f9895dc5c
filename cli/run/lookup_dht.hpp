#pragma once
// The lookup's DHT node: a facade DHT of its own, the record read by the key lookup, and the
// DHT's destroy.

#include "cli/run/lookup.hpp"

namespace cli::run::lookup {

asio::awaitable<std::expected<std::unique_ptr<LookupDht>, std::string>> create_facade_dht(const DhtOptions& options);

}  // namespace cli::run::lookup
