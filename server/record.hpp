#pragma once
// Publishing the server's host record, and the task that publishes it again every 3000 s.
//
// The record is a signed mutable record under the server's key pair. Its seq is chosen afresh
// before every put: the stored seq when the stored value is the same text (so a refresh never
// raises it), the stored seq + 1 when it differs, 0 when nothing is stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/dht.hpp"
#include "meshquill-dht/crypto.hpp"
#include "rt/channel.hpp"
#include "server/error.hpp"

namespace server {

namespace record {

// The seq for a put of `text` given what is stored (nothing: 0).
std::uint64_t next_seq(const std::optional<dht::MutableValue>& stored, std::string_view text);

// Reads the stored record, chooses the seq, puts the text. A DHT that no node answers is not a
// failure (WARN line; the next refresh tries again); every other DHT failure is.
asio::awaitable<std::expected<void, ServerError>> publish(dht::Dht dht, meshquill_dht::KeyPair key_pair,
                                                          std::string record_text, cli::Logger logger);

}  // namespace record

namespace refresh {

inline constexpr std::chrono::seconds INTERVAL{3000};

struct RefreshContext {
  cli::Logger logger;
  std::string record_text;
  dht::Dht dht;
  rt::UnboundedSender<std::string> fatal_tx;
  meshquill_dht::KeyPair key_pair;
};

// Publishes the record every INTERVAL, counted from the end of the previous publish. Ends after
// the first failed publish, whose text goes to the fatal-message channel.
asio::awaitable<void> run(RefreshContext context);

}  // namespace refresh

}  // namespace server
