/*
 * Builds the console help text from four constant pages, each an array of lines held without line
 * endings. help_page picks an array by exact section name, and join_page turns it into one string,
 * adding the endings and slipping in the safe-mode line after the role option. print_help takes
 * the section from the parsed options and hands the finished string to write_output in a single
 * call. The pages are compile-time constants, so there is no shared state to set up first.
 */
#include "cli/help_pages.hpp"

#include <array>

namespace cli {

namespace {

// Page lines end with "\r\n"; they are stored without it.
constexpr std::array<std::string_view, 29> general_page{
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m",
    "",
    "\x1b[1mUsage:\x1b[0m",
    "  \x1b[33mtidewisp [command] [options]\x1b[0m",
    "",
    "  ",
    "\x1b[1mCommands:\x1b[0m",
    "  \x1b[33m--help <command>|-h\x1b[0m     Display help information.",
    "  \x1b[33m--version|-v\x1b[0m            Display version information.",
    "  \x1b[33m--live <port>\x1b[0m           Start a Tidewisp server on <port>.",
    "  \x1b[33m--connect <key>\x1b[0m         Connect to a Tidewisp server.",
    "  \x1b[33m--filemanager\x1b[0m           Start a filemanager session.  ",
    "  \x1b[33m--lookup <key>\x1b[0m          Lookup details for a Tidewisp connection key.",
    "",
    "\x1b[1mOptions:\x1b[0m",
    "  \x1b[33m--host <host>\x1b[0m           Specify the host address (default: 127.0.0.1).",
    "  \x1b[33m--udp\x1b[0m                   Use UDP instead of TCP.",
    "  \x1b[33m--public\x1b[0m                Start in public mode for sharing.",
    "  \x1b[33m--port <port>\x1b[0m           Use a custom port (default: 8989).",
    "  \x1b[33m--log\x1b[0m                   Enable the debug log.",
    "",
    "\x1b[1mExamples:\x1b[0m",
    "  \x1b[33mtidewisp --live 3000\x1b[0m      Start a server on port 3000.",
    "  \x1b[33mtidewisp --filemanager .\x1b[0m  Start filemanager in current directory.",
    "  \x1b[33mtidewisp <key>\x1b[0m            Connect to a server.",
    "",
    "\x1b[1mNotes:\x1b[0m",
    "  Treat private keys like SSH keys. Public keys are shareable, but secure sensitive data with "
    "passwords or connectors.",
    "",
};

// The array size is written by hand: a string beyond it fails to compile, while a size left too
// large fills the tail with empty views that print as blank lines. The second entry switches to
// cyan and the third switches it off, so the two must stay together and in order.
constexpr std::array<std::string_view, 14> filemanager_page{
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m",
    "  \x1b[36m",
    "Start a file server at given location.\x1b[0m    ",
    "  \x1b[1mUsage:\x1b[0m",
    "  \x1b[33mtidewisp --filemanager <dir> [options]\x1b[0m",
    "  ",
    "  \x1b[1mOptions:\x1b[0m",
    "  \x1b[33m--host <host>\x1b[0m      Use a custom host.",
    "  \x1b[33m--port <port>\x1b[0m      Use a custom port.",
    "  \x1b[33m--public\x1b[0m           Force the connection to use public mode (otherwise autodetected).",
    "  \x1b[33m--username <user>\x1b[0m  Set a custom username (Default: admin).",
    "  \x1b[33m--password <pass>\x1b[0m  Set a custom password (Default: pibok).",
    "  \x1b[33m--role <admin|user>\x1b[0mSet a user role.",
    "    ",
};

// Follows the role line of the file-manager page; it ends with a bare line feed.
constexpr std::string_view safe_mode_line =
    "  \x1b[33m--safe-mode\x1b[0m        Harden the file server (needs --username and --password).\n";

// Both spellings of the command, with --connect and with the bare key, also appear on the general
// page, so a change to either has to be made in both arrays.
constexpr std::array<std::string_view, 13> connect_page{
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m",
    "  \x1b[36m",
    "Connect to a Tidewisp server\x1b[0m    ",
    "  \x1b[1mUsage:\x1b[0m",
    "  \x1b[33mtidewisp --connect <key> [options]\x1b[0m",
    "  \x1b[33mtidewisp <key> [options]\x1b[0m",
    "  ",
    "  \x1b[1mOptions:\x1b[0m",
    "  \x1b[33m--host <address>\x1b[0m   Use a custom host.",
    "  \x1b[33m--udp\x1b[0m              Use UDP protocol.",
    "  \x1b[33m--port <port>\x1b[0m      Use a custom port.",
    "  \x1b[33m--public\x1b[0m           Force the connection to use public mode (otherwise autodetected).",
    "    ",
};

constexpr std::array<std::string_view, 11> live_page{
    "\x1b[36mTidewisp CLI - Instantly share and connect to servers\x1b[0m",
    "  \x1b[36m",
    "Reverse proxy a specific port\x1b[0m    ",
    "  \x1b[1mUsage:\x1b[0m",
    "  \x1b[33mtidewisp --live <port> [options]\x1b[0m",
    "  \x1b[1mOptions:\x1b[0m",
    "  \x1b[33m--host <address>\x1b[0m   Use a custom host.",
    "  \x1b[33m--udp\x1b[0m              Use UDP protocol.",
    "  \x1b[33m--public\x1b[0m           Uses a different key to connect than the one used to start the server.",
    "  \x1b[33m--key <key>\x1b[0m        Set a custom key.",
    "    ",
};

// N is deduced from the page, so one body serves arrays of different lengths.
template <std::size_t N>
std::string join_page(const std::array<std::string_view, N>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    out.append("\r\n");
    // The match is on text, not on position, and of the four pages only filemanager_page contains
    // it. The role line already has its "\r\n" here, so the extra option starts on its own line.
    // Rewording that entry without changing this search would silently drop the safe-mode line.
    if (line.find("--role <admin|user>") != std::string_view::npos) out.append(safe_mode_line);
  }
  return out;
}

}  // namespace

std::string help_page(std::string_view section) {
  if (section == "filemanager") return join_page(filemanager_page);
  if (section == "connect") return join_page(connect_page);
  if (section == "live") return join_page(live_page);
  // Unknown names, another letter case such as "Live" and an empty section all end here, so the
  // caller has no error to handle.
  return join_page(general_page);
}

void print_help(const ConsoleSink& out, const jsval::Value& argv) {
  const jsval::Value* help = argv.find("help");
  const std::string* section = help != nullptr ? help->if_string() : nullptr;
  // A missing option and a value without a string both leave section null, which becomes an empty
  // view and so selects the general page.
  write_output(out, help_page(section != nullptr ? std::string_view(*section) : std::string_view()));
}

}  // namespace cli
