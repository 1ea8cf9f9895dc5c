#pragma once
// The next line a netns test writes to a peer program's standard input.

#include <iostream>
#include <string>

#include <asio/awaitable.hpp>

#include "rt/blocking.hpp"

namespace netns {

// The next line without its line feed; empty at the end of the input. Reading blocks, so it runs
// on the blocking pool.
inline asio::awaitable<std::string> read_line() {
  auto line = co_await rt::spawn_blocking([] {
    std::string l;
    if (!std::getline(std::cin, l)) l.clear();
    return l;
  });
  co_return line ? *line : std::string();
}

}  // namespace netns
