#pragma once
// The tunnel server's error: what its creation, its start and its record publishing report.

#include <string>

#include "dht/error.hpp"
#include "dht/key_error.hpp"
#include "meshquill-dht/debug_form.hpp"

namespace server {

class ServerError {
 public:
  using Dht = dht::DhtError;
  using Key = dht::KeyError;
  struct NotStarted {};
  MESHQUILL_DHT_ERROR_VARIANTS(ServerError, Dht, Key, NotStarted)
};

}  // namespace server

MESHQUILL_DHT_FORMATTER(server::ServerError);
