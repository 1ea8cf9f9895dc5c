/*
 * Turns the options a run hands over into the shared settings record, and wraps a channel sender
 * as a hook for fatal texts. make_state empties its options as it goes, then settles the folder
 * that paths are held within, and last replaces the default limits if a canonical root was given.
 */
#include "filemanager/state.hpp"

#include <system_error>

#include "filemanager/codec/text.hpp"

namespace filemanager {

FatalHook fatal_hook(rt::UnboundedSender<std::string> tx) {
  return [tx = std::move(tx)](std::string text) { tx.send(std::move(text)); };
}

std::shared_ptr<FilemanagerState> make_state(StateOptions opts) {
  auto s = std::make_shared<FilemanagerState>();
  // Moves out of the option it is given, so each option can be picked once. One that is present
  // but falsy gets the default too.
  auto pick = [](std::optional<jsval::Value>& v, jsval::Value fallback) {
    return jsval::value::is_truthy(v) ? std::move(*v) : std::move(fallback);
  };
  s->root = std::move(opts.root);
  s->is_admin = opts.role && opts.role->is_string() && opts.role->as_string() == "admin";
  // Credentials are texts: a number the command line read ("--password 1234") is taken as
  // its text, so that it can log in.
  auto as_text = [](jsval::Value v) {
    return v.is_number() ? jsval::Value(codec::number_to_string(v.as_number())) : std::move(v);
  };
  s->username = as_text(pick(opts.username, jsval::Value(std::string(kDefaultUsername))));
  s->password = as_text(pick(opts.password, jsval::Value(std::string(kDefaultPassword))));
  s->host = pick(opts.host, jsval::Value(std::string(kDefaultHost)));
  s->port = pick(opts.port, jsval::Value(kDefaultPort));
  s->on_fatal = std::move(opts.on_fatal);
  if (opts.canonical_root) {
    // Copied, not moved: the same option is tested again below and moved from there.
    s->containment_root = opts.canonical_root;
  } else {
    std::error_code ec;
    // An empty path cannot be resolved, so an empty root stands for the current folder. With `ec`
    // nothing is thrown, and a failure leaves containment_root absent.
    auto canonical = std::filesystem::canonical(s->root.empty() ? std::string(".") : s->root, ec);
    if (!ec) s->containment_root = std::move(canonical);
  }
  if (opts.canonical_root) {
    s->canonical_root = std::move(opts.canonical_root);
    s->idle_timeout = std::chrono::seconds(10);
    s->listing_cap = 50000;
    s->head_timeout = std::chrono::seconds(10);
    s->body_timeout = std::chrono::seconds(120);
    s->write_timeout = std::chrono::seconds(30);
    s->auth_failure_delay = std::chrono::seconds(1);
  }
  return s;
}

}  // namespace filemanager
