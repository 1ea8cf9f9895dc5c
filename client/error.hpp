#pragma once
// The tunnel client's error: what its creation and its start report.

#include <string>

#include "dht/error.hpp"
#include "dht/key_error.hpp"
#include "jsval/value.hpp"
#include "meshquill-dht/debug_form.hpp"

namespace client {

class ClientError {
 public:
  // "Cannot read properties of null (reading '...')": the server's record is JSON null.
  struct PropertyRead {
    std::string text;
  };
  using Dht = dht::DhtError;
  using Key = dht::KeyError;
  // Printed as the script error's message alone.
  using Script = jsval::JsError;
  MESHQUILL_DHT_ERROR_VARIANTS(ClientError, PropertyRead, Dht, Key, Script)
};

}  // namespace client

MESHQUILL_DHT_FORMATTER(client::ClientError);
