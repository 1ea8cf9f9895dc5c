/*
 * Publishes a text as a signed DHT record, once through publish or repeatedly through
 * refresh::run. Each publish reads the stored record first, because the sequence number of the put
 * depends on it, and then writes. Failures of either step pass through settle, which turns the
 * no-node case into a success with a warning, so the refresh loop goes on after it and stops on
 * other errors.
 */
#include "server/record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dht/records.hpp"
#include "jsval/utf8.hpp"
#include "rt/time.hpp"

namespace server {

using cli::LogLevel;
using cli::log::write_line;

namespace record {

namespace {

// Compared with the backend error's whole text, so any other wording counts as a real failure.
constexpr std::string_view kNoNodeAnswered = "Too few nodes responded";

// The sizes are compared first because std::equal takes its length from the stored bytes alone and
// could otherwise run past the text. The cast matters where char is signed: byte 233 would be
// compared with -23.
bool same_value(const std::vector<std::uint8_t>& stored, std::string_view text) {
  return stored.size() == text.size() && std::equal(stored.begin(), stored.end(), text.begin(),
                                                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Failures of the read or the put: no node answering is left to the next refresh.
std::expected<void, ServerError> settle(dht::DhtError error, const cli::Logger& logger) {
  const auto* backend = error.get_if<dht::DhtError::Backend>();
  if (backend && backend->text == kNoNodeAnswered) {
    write_line(logger, LogLevel::Warn,
               "DHT record not published: no DHT node responded (will retry on the next refresh)");
    return {};
  }
  return std::unexpected(ServerError(std::move(error)));
}

}  // namespace

std::uint64_t next_seq(const std::optional<dht::MutableValue>& stored, std::string_view text) {
  if (!stored) return 0;
  // With seq 7 stored, the same text gives 7 and a different one 8.
  return same_value(stored->value, text) ? stored->seq : stored->seq + 1;
}

asio::awaitable<std::expected<void, ServerError>> publish(dht::Dht dht, meshquill_dht::KeyPair key_pair,
                                                          std::string record_text, cli::Logger logger) {
  write_line(logger, LogLevel::Debug, fmt::format("Putting DHT record: {}", record_text));
  write_line(logger, LogLevel::Debug, fmt::format("Incoming data type: string, value: {}", record_text));
  write_line(logger, LogLevel::Debug, "Checking for existing DHT record");

  auto stored = co_await dht::mutable_get(dht, key_pair.public_key);
  // Without a successful read no seq can be chosen, so nothing is put.
  if (!stored) co_return settle(std::move(stored.error()), logger);

  const std::uint64_t seq = next_seq(*stored, record_text);
  if (!*stored) {
    write_line(logger, LogLevel::Debug, "No existing DHT record found, creating new");
  } else {
    const auto& value = (*stored)->value;
    // Stored bytes need not be valid UTF-8; the cleaned text is only for the log, while the
    // comparison uses the raw bytes.
    const std::string shown = jsval::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    write_line(logger, LogLevel::Debug, fmt::format("Existing DHT record found: seq={}, value={}", (*stored)->seq, shown));
    write_line(logger, LogLevel::Debug,
               fmt::format("Existing record found, putting with seq: {} (same: {})", seq, same_value(value, record_text)));
  }

  std::vector<std::uint8_t> bytes(record_text.begin(), record_text.end());
  auto put = co_await dht::mutable_put(dht, std::move(key_pair), std::move(bytes), seq);
  if (!put) co_return settle(std::move(put.error()), logger);
  write_line(logger, LogLevel::Debug, fmt::format("DHT put completed with seq: {}", seq));
  co_return std::expected<void, ServerError>{};
}

}  // namespace record

namespace refresh {

asio::awaitable<void> run(RefreshContext context) {
  for (;;) {
    // Sleeps first, so the initial publish is left to the caller. A publish that takes 20 s puts
    // the next one 3020 s after its start.
    auto slept = co_await rt::sleep(INTERVAL);
    if (!slept) co_return;  // aborted by the server's owner
    write_line(context.logger, LogLevel::Debug, fmt::format("Refreshing DHT record: {}", context.record_text));
    // Passes copies, since the context is needed again in the next round.
    auto published = co_await record::publish(context.dht, context.key_pair, context.record_text, context.logger);
    if (!published) {
      context.fatal_tx.send(published.error().message());
      co_return;
    }
  }
}

}  // namespace refresh

}  // namespace server
