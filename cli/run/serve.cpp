/*
 * Runs a tunnel from start until a fatal message or Ctrl-C, and composes the text shown at its
 * beginning. The tunnel is built with the sending end of a channel, then started; protocol notes
 * come before the banner, and the run then waits on the receiving end. When a node cache is
 * configured, a periodic saver works alongside and a last save is made at the end. The text
 * builders only return strings, and their callers do the writing.
 */
#include "cli/run/serve.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/cli_box.hpp"
#include "cli/qr.hpp"
#include "cli/run/args.hpp"
#include "cli/run/interrupt.hpp"
#include "cli/run/saver.hpp"

namespace cli::run::serve {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// The closing code resets every attribute, so text wrapped inside other wrapped text also ends the
// outer style at that point.
std::string wrap(int attr, std::string_view text) { return fmt::format("\x1b[{}m{}\x1b[0m", attr, text); }

std::string key_notice(bool is_private) { return wrap(2, is_private ? kPrivateNote : kPublicNotice); }

std::string banner(const DisplayRecord& d) {
  // Any role other than "server" is shown as a client, with no QR code.
  const bool server = d.role == "server";
  const std::string title =
      fmt::format("Tidewisp {} {} Started", upper_ascii(d.protocol), server ? "Server" : "Client");
  const std::string lines = fmt::format("{}\n{}\n{}\n{}{}\n{}", cli_box::title_line(title),
                                        cli_box::connection_mode_lines(d.is_private),
                                        cli_box::address_line(d.host, d.port, d.role),
                                        server ? "Connect with key: " : "Connected to key: ",
                                        wrap(2, d.connection_string), key_notice(d.is_private));
  std::string out = cli_box::draw_box(lines) + "\n";
  if (server) {
    if (auto code = qr::render_text(d.connection_string)) out += *code;
  }
  return out;
}

std::string protocol_notes(std::optional<double> log_level, ProtocolOverride override, std::string_view protocol) {
  // A missing level does not suppress the notes: no level and level 3 both print them, while
  // levels 2 and 1 return empty text.
  if (log_level && *log_level <= 2) return {};
  std::string out;
  const auto note = [&out](std::string_view text) { out += wrap(33, text) + "\n"; };
  switch (override) {
    case ProtocolOverride::None: break;
    case ProtocolOverride::ServerTcpOnly: note("the server forwards TCP only; the client ignores --tcp --udp"); break;
    case ProtocolOverride::ServerUdpOnly: note("the server forwards UDP only; the client ignores --tcp --udp"); break;
    case ProtocolOverride::ServerTcpAndUdp:
      note("the server forwards TCP and UDP; the client ignores its --udp flag and uses both");
      break;
  }
  // Independent of the override, so "tcp+udp" together with ServerTcpAndUdp gives two notes.
  if (protocol == "tcp+udp")
    note("TCP+UDP mode (--tcp --udp) works only between pondrake peers; Tidewisp clients and servers cannot use it");
  return out;
}

void print_protocol_notes(const jsval::Value& argv, const ConsoleSink& out, const Tunnel& tunnel) {
  const std::string notes =
      protocol_notes(args::log_option(argv), tunnel.protocol_override(), tunnel.describe().protocol);
  if (!notes.empty()) write_output(out, notes);
}

Logger make_logger(const jsval::Value& argv, const RunEnv& env) {
  const auto level = args::log_option(argv);
  // Without a log option the first field is false and the level falls back to 1.0.
  return Logger{level.has_value(), level.value_or(1.0), env.out, env.err};
}

asio::awaitable<std::int32_t> run(DhtOptions dht, std::optional<NodeCacheOptions> cache, TunnelOptions options,
                                  const jsval::Value& argv, const RunEnv& env) {
  const Logger logger = make_logger(argv, env);
  // The receiving end stays in this frame for the wait below, while the sending end moves into the
  // tunnel builder.
  auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
  auto built = env.build_tunnel(dht, options, logger, std::move(fatal_tx));
  if (!built) {
    write_output_line(env.err, built.error());
    co_return 1;
  }
  std::unique_ptr<Tunnel> tunnel = std::move(*built);
  auto started = co_await tunnel->start();
  // Printed before the start result is checked, so after a failed start the notes still appear
  // ahead of the error.
  print_protocol_notes(argv, env.out, *tunnel);
  if (!started) {
    write_output_line(env.err, started.error());
    co_return 1;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Both are declared outside the cache block because the wait and the final save below use them.
  // The receiver is only ever set after the saver, so whenever it exists there is a saver to
  // finish.
  std::optional<nodes::saver::NodeSaver> saver;
  std::optional<interrupt::InterruptReceiver> interrupts;
  if (cache) {
    saver = nodes::saver::spawn(ex, tunnel->node_source(), *cache);
    // Ctrl-C is taken over before the banner shows: one pressed as soon as the banner appears
    // gets the orderly end.
    if (env.interrupts) interrupts = env.interrupts(ex);
  }
  write_output(env.out, banner(tunnel->describe()));
  // Without node saving no Ctrl-C handling is installed: Ctrl-C ends the process as usual.
  auto fatal = co_await interrupt::wait_fatal_or_interrupt(fatal_rx, interrupts ? &*interrupts : nullptr);
  // A fatal text takes this branch with or without a cache. The path after it dereferences both
  // the saver and the receiver, so it depends on the wait having ended through Ctrl-C.
  if (fatal) {
    // The final save runs to its end here; Ctrl-C meanwhile is not watched.
    if (saver) co_await nodes::saver::save_final(std::move(*saver));
    write_output_line(env.err, *fatal);
    co_return 1;
  }
  (void)co_await filemanager::until_interrupt(nodes::saver::save_final(std::move(*saver)), *interrupts);
  // 130 follows the shell convention of 128 plus the signal number, SIGINT being 2.
  co_return 130;
}

}  // namespace cli::run::serve
