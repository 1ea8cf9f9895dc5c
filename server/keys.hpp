#pragma once
// The server's key setup, made once per run from its key text before anything touches the
// network.

#include <optional>
#include <string>

#include "meshquill-dht/crypto.hpp"

namespace server {

struct ServerKeys {
  // The key text after its mark; in private mode without one, the hexadecimal text of 32 fresh
  // random bytes; empty in public mode without one.
  std::string secret_text;
  // The seed as 64 hexadecimal characters; the start derives the key pair from it.
  std::string seed_hex;
  // Private: z-base-32 of the seed. Public: z-base-32 of the public key.
  std::string shown_key;
  // What follows the mark in the connection string. Private: the secret text. Public: the
  // z-base-32 public key.
  std::string key_part;
  std::string connection_string;
  // seed_hex when the seed was derived from a text; absent for a seed of random bytes.
  std::optional<std::string> derived_seed_hex;
  meshquill_dht::KeyPair key_pair;
  bool is_private = false;
};

}  // namespace server
