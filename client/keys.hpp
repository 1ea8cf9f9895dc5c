#pragma once
// The client's key setup, made once per run from its key text.

#include <string>

namespace client {

struct ClientKeys {
  // The key text after its mark.
  std::string key_text;
  // Private: z-base-32 of SHA-256 of the key text (the seed the server derives from the same
  // secret). Public: the key text itself, the server's z-base-32 public key.
  std::string lookup_key;
  bool is_private = false;
};

}  // namespace client
