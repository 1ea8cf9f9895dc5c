/*
 * Gives a client error its user text and its debug form by trying the alternatives in turn. Script
 * comes last and its pointer is used without a test, so a new alternative needs its own branch
 * before it.
 */
#include "client/error.hpp"

#include <fmt/format.h>

namespace client {

using meshquill_dht::debug_form::quoted;

std::string ClientError::message() const {
  if (const auto* e = get_if<PropertyRead>()) return e->text;
  if (const auto* e = get_if<Dht>()) return e->message();
  if (const auto* e = get_if<Key>()) return e->message();
  return get_if<Script>()->message();
}

std::string ClientError::debug() const {
  if (const auto* e = get_if<PropertyRead>()) return fmt::format("PropertyRead({})", quoted(e->text));
  if (const auto* e = get_if<Dht>()) return fmt::format("Dht({})", e->debug());
  if (const auto* e = get_if<Key>()) return fmt::format("Key({})", e->debug());
  return fmt::format("Script({})", quoted(get_if<Script>()->to_string()));
}

}  // namespace client
