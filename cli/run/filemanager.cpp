#include "cli/run/filemanager.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "filemanager/http/head.hpp"
#include "jsval/string_number.hpp"
#include "rt/blocking.hpp"

namespace cli::run::filemanager {
namespace {

namespace fm = ::filemanager;
using jsval::Value;

std::optional<Value> option(const Value& argv, std::string_view name) {
  const Value* v = argv.find(name);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

}  // namespace

bool safe_mode_switch(const Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->as_number() != 0;
  if (v->is_string()) {
    const auto& s = v->as_string();
    using fm::http::head::equals_ignore_case;
    return !(equals_ignore_case(s, "false") || s == "0" || equals_ignore_case(s, "no"));
  }
  return true;
}

std::expected<std::shared_ptr<fm::FilemanagerState>, std::string> build_state(const Value& argv, fm::FatalHook on_fatal) {
  const bool safe = safe_mode_switch(argv.find("safe-mode"));
  const Value* path = argv.find("filemanager");
  struct stat st{};
  if (!path || !path->is_string() || path->as_string().empty() || ::stat(path->as_string().c_str(), &st) != 0)
    return std::unexpected(std::string(kMissingPath));
  fm::StateOptions opts{.root = path->as_string(),
                        .canonical_root = std::nullopt,
                        .role = option(argv, "role"),
                        .username = option(argv, "username"),
                        .password = option(argv, "password"),
                        .host = option(argv, "host"),
                        .port = option(argv, "port"),
                        .on_fatal = std::move(on_fatal)};
  if (safe) {
    const Value password = jsval::value::is_truthy(opts.password) ? *opts.password : Value(std::string(fm::kDefaultPassword));
    if (jsval::value_eq(password, Value(std::string(fm::kDefaultPassword))))
      return std::unexpected(std::string(kDefaultPasswordRefused));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(opts.root, ec);
    if (ec) return std::unexpected("Error: --safe-mode cannot resolve the root directory: " + ec.message());
    opts.canonical_root = std::move(canonical);
  }
  return fm::make_state(std::move(opts));
}

asio::awaitable<std::expected<fm::FilemanagerServer, std::string>> start_http(std::shared_ptr<fm::FilemanagerState> state,
                                                                             fm::RequestHandler handler) {
  auto port = jsval::string_number::validate_port(state->port);
  if (!port) co_return std::unexpected(port.error().to_string());
  const std::string host = jsval::value::to_js_string(state->host);
  auto acceptor = co_await fm::server::listen(host, *port);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  co_return fm::server::start(co_await asio::this_coro::executor, std::move(*acceptor), std::move(state),
                              std::move(handler));
}

}  // namespace cli::run::filemanager
