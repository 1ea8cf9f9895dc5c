#include "rt/runtime.hpp"

int main() {
  return rt::run_main([]() -> asio::awaitable<int> { co_return 0; });
}
