/*
 * Loads cached IPv4 node addresses from a file and turns the command-line options for that cache
 * into settings. Loading has two stages: a bounded read of a regular file, then a parser that sees
 * only text and is given the current time. A bad file or header gives an empty list, while a bad
 * node line is merely skipped. Unusable options give a message instead.
 */
#include "cli/run/nodes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "cli/run/args.hpp"
#include "cli/text.hpp"

namespace nodes {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned 64-bit decimal with one optional leading '+'; no other character, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches a lone "+" as well as empty text; a second "+" fails the digit test below.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5, and the bound is that same v, so it passes; with a last digit
    // of 6 the bound is one lower and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads a regular file of at most max_file_bytes. A FIFO or device must not block or feed
// us forever, so the file is opened non-blocking and checked before any read.
std::optional<std::string> read_small_regular_file(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check uses the open descriptor, not the path, so the file examined is the one that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_file_bytes) return std::nullopt;
  std::string data;
  // One byte more than the limit, so that a file that has grown too large shows up as got >
  // max_file_bytes rather than being cut off unnoticed.
  data.resize(max_file_bytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    // A read may return less than was asked for, so the loop goes on until end of file or a full
    // buffer.
    got += static_cast<std::size_t>(r);
  }
  // The file may have grown since fstat.
  if (got > max_file_bytes) return std::nullopt;
  data.resize(got);
  return data;
}

}  // namespace

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<SocketAddrV4> parse_node_line(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4(s.substr(0, colon));
  if (!ip) return std::nullopt;
  const std::string_view port_text = s.substr(colon + 1);
  if (port_text.empty()) return std::nullopt;
  unsigned long port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps port at 655359 or less before the test, so long digit runs
    // cannot overflow, while "00080" still gives 80.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return SocketAddrV4{*ip, static_cast<std::uint16_t>(port)};
}

std::vector<SocketAddrV4> parse_nodes_text(std::string_view text, std::uint64_t now_secs,
                                           std::uint64_t ttl_secs) {
  if (!cli::text::is_valid_utf8(text)) return {};
  std::size_t line_no = 0;
  std::vector<SocketAddrV4> out;
  bool header_ok = false;
  bool saved_ok = false;
  // Reading stops once max_nodes distinct nodes are held; later lines are not looked at.
  while (!text.empty() && out.size() < max_nodes) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed uses up the whole text. There nl + 1 would wrap to 0, remove
    // nothing and loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = cli::text::trim_unicode(line);  // also drops a carriage return before the line feed
    ++line_no;
    if (line_no == 1) {
      if (line != "pondrake-nodes 1") return {};
      header_ok = true;
    } else if (line_no == 2) {
      constexpr std::string_view prefix = "saved ";
      if (!line.starts_with(prefix)) return {};
      const auto saved = parse_u64(cli::text::trim_unicode(line.substr(prefix.size())));
      if (!saved) return {};
      // A save time in the future counts as age 0 instead of wrapping around. With now 1000 and a
      // ttl of 600, a file saved at 400 is still used and one saved at 399 is not.
      const std::uint64_t age = now_secs > *saved ? now_secs - *saved : 0;
      if (age > ttl_secs) return {};
      saved_ok = true;
    } else if (const auto node = parse_node_line(line)) {
      // A linear search keeps file order and is cheap enough, as out holds fewer than max_nodes
      // entries here.
      if (std::find(out.begin(), out.end(), *node) == out.end()) out.push_back(*node);
    }
  }
  // Empty text, or text that ends after the first line, gets here with a flag still false.
  if (!header_ok || !saved_ok) return {};
  return out;
}

std::expected<std::optional<NodeCacheOptions>, std::string> read_cache_options(const jsval::Value& argv) {
  const jsval::Value* save = argv.find("save-nodes");
  if (save == nullptr) return std::nullopt;
  NodeCacheOptions opts;
  // A path made only of digits may arrive as a number, so 123 becomes the path "123". Other
  // non-string values and the empty string are refused.
  if (save->is_number()) {
    opts.path = jsval::value::to_js_string(*save);
  } else if (const std::string* s = save->if_string(); s != nullptr && !s->empty()) {
    opts.path = *s;
  } else {
    return std::unexpected(std::string("--save-nodes needs a file path"));
  }
  // The ttl is read first, so when both values are bad only its message is returned.
  auto ttl = args::positive_number_option(argv, "save-nodes-ttl", 3600, 604800,
                                          "--save-nodes-ttl needs a positive number of hours");
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  auto every = args::positive_number_option(argv, "save-nodes-every", 1, 300,
                                            "--save-nodes-every needs a positive number of seconds");
  if (!every) return std::unexpected(std::move(every.error()));
  opts.ttl = *ttl;
  opts.every = *every;
  return opts;
}

std::vector<SocketAddrV4> load_nodes_file(std::string_view path, std::uint64_t now_secs,
                                          std::uint64_t ttl_secs) {
  const auto data = read_small_regular_file(path);
  if (!data) return {};
  return parse_nodes_text(*data, now_secs, ttl_secs);
}

}  // namespace nodes
