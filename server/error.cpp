/*
 * Turns a ServerError into text by asking the DHT or key error it holds; when it holds neither,
 * the fixed not-started text remains.
 */
#include "server/error.hpp"

#include <fmt/format.h>

namespace server {

std::string ServerError::message() const {
  if (const auto* e = get_if<Dht>()) return e->message();
  if (const auto* e = get_if<Key>()) return e->message();
  return "server is not started";
}

std::string ServerError::debug() const {
  if (const auto* e = get_if<Dht>()) return fmt::format("Dht({})", e->debug());
  if (const auto* e = get_if<Key>()) return fmt::format("Key({})", e->debug());
  return "NotStarted";
}

}  // namespace server
