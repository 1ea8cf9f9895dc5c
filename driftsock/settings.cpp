/*
 * Keeps the settings in a function-local static, so concurrent first callers wait for one
 * initialisation and share it.
 */
#include "driftsock/settings.hpp"

#include "driftsock/native/stream/fix.hpp"

namespace driftsock {

const Settings& Settings::from_environment() {
  static const Settings s{native::stream::fix::transport_switches(), native::stream::fix::process_recv_budget()};
  return s;
}

}  // namespace driftsock
