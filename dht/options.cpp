/*
 * Formats IPv4 socket addresses as text; fmt prints each std::uint8_t octet as a number, not a
 * character.
 */
#include "dht/options.hpp"

#include <fmt/format.h>

namespace dht {

std::string SocketAddrV4::ip_text() const { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ip_text(), port); }

}  // namespace dht
