#include "cli/run_env.hpp"

#include "cli/run/facade_tunnel.hpp"
#include "cli/run/lookup_dht.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace cli {

void fill_random(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Keys and nonces come from here: never hand back a buffer that is not random.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

RunEnv make_run_env() {
  return RunEnv{ConsoleSink::standard_output(), ConsoleSink::standard_error(), fill_random,
                run::interrupt::spawn_watcher, run::facade_tunnel_builder(fill_random),
                run::lookup::create_facade_dht};
}

}  // namespace cli
