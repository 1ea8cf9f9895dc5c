// The listing page's pieces (sizes, escapes, rows, templates, the folder options) and the
// download's texts (types, ranges, Content-Disposition) as tables and small folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "filemanager/page.hpp"
#include "filemanager/route/get.hpp"
#include "filemanager/route/listing.hpp"

namespace {

using namespace filemanager;
using namespace filemanager::route;
namespace fs = std::filesystem;

TEST(ListingText, FormatSize) {
  struct Case {
    std::uint64_t n;
    const char* out;
  } cases[] = {{0, "0 Bytes"},          {1, "1 Bytes"},          {1023, "1023 Bytes"},     {1024, "1 KB"},
               {1152, "1.13 KB"},       {1536, "1.5 KB"},        {2560, "2.5 KB"},         {1234567, "1.18 MB"},
               {1048575, "1024 KB"},    {1073741823, "1024 MB"}, {18446744073709551615ull, "16 EB"}};
  for (const auto& c : cases) EXPECT_EQ(listing::format_size(c.n), c.out) << c.n;
}

TEST(ListingText, Escapes) {
  EXPECT_EQ(listing::escape_html("a&b'c.txt"), "a&amp;b&#039;c.txt");
  EXPECT_EQ(listing::escape_html("<\"x\">"), "&lt;&quot;x&quot;&gt;");
  EXPECT_EQ(listing::encode_uri_path("a b#c"), "a%20b%23c");
  EXPECT_EQ(listing::encode_uri_path("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(listing::encode_uri_path("/100%.txt?x"), "/100%25.txt%3Fx");
  EXPECT_EQ(listing::encode_uri_path(";,/:@&=+$-_.!~*'()aZ9"), ";,/:@&=+$-_.!~*'()aZ9");
  EXPECT_EQ(listing::notice(7), "<p class=\"notice\">Showing the first 7 entries. The folder has more entries.</p>");
  EXPECT_EQ(listing::kFolderIcon.size(), 275u);
  EXPECT_EQ(listing::kFileIcon.size(), 278u);
}

TEST(PageFill, PlaceholdersAreReplacedOnceAndValuesNeverRescanned) {
  EXPECT_EQ(page::fill("a{{X}}b{{Y}}c", {{"X", "1"}, {"Y", "{{X}}"}}), "a1b{{X}}c");
  EXPECT_EQ(page::fill("{{Z}} {{{ROWS}}", {{"ROWS", "r"}}), "{{Z}} {{{ROWS}}");
  EXPECT_EQ(page::fill("{{ROWS}}{{", {{"ROWS", "r"}}), "r{{");
  EXPECT_EQ(page::fill("", {}), "");
}

// The templates are the page's own: sizes and line ends as the page was made, its placeholders
// once each, nothing added to the head but the character set, nothing to the logo.
TEST(PageTemplates, Structure) {
  auto line_ends = [](const std::string& t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '\n') continue;
      EXPECT_EQ(t[i - 1], '\r') << i;  // every line ends with CRLF
      ++n;
    }
    return n;
  };
  const std::string& t = page::page_template();
  // The page's own 9536 bytes and 263 line ends, plus the one line that declares UTF-8: without
  // it a browser shows a name such as "café.txt" as "cafÃ©.txt".
  const std::string charset_line = "                    <meta charset=\"UTF-8\">\r\n";
  EXPECT_EQ(t.size(), 9536u + charset_line.size());
  EXPECT_EQ(line_ends(t), 264u);
  EXPECT_TRUE(t.starts_with("\r\n                <!DOCTYPE html>\r\n                <html>\r\n                <head>\r\n" + charset_line +
                            "                    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
                            "                    <title>Directory Listing | Filemanager</title>\r\n"));
  EXPECT_TRUE(t.ends_with("</html>\r\n            "));
  for (const char* p : {"{{LOGO}}", "{{TITLE_PATH}}", "{{NOTICE}}", "{{ROWS}}", "{{FORM}}"}) {
    const auto at = t.find(p);
    ASSERT_NE(at, std::string::npos) << p;
    EXPECT_EQ(t.find(p, at + 1), std::string::npos) << p;
  }
  EXPECT_NE(t.find("<img class=\"nav--icon\" src=\"{{LOGO}}\"></img>"), std::string::npos);
  EXPECT_NE(t.find("{{NOTICE}}<table>"), std::string::npos);
  EXPECT_NE(t.find("\r\n{{ROWS}}\r\n"), std::string::npos);
  EXPECT_NE(t.find("window.history.back()"), std::string::npos);
  for (const char* added : {" lang=", " alt="}) EXPECT_EQ(t.find(added), std::string::npos) << added;
  const std::string& f = page::form_template();
  EXPECT_EQ(f.size(), 829u);
  EXPECT_EQ(line_ends(f), 21u);
  EXPECT_TRUE(f.starts_with("\r\n    <form method=\"POST\" action=\"{{ACTION}}\">"));
  EXPECT_TRUE(f.ends_with("</form>"));
  EXPECT_NE(f.find("<option value=\"\">Current Directory</option>\r\n                {{OPTIONS}}\r\n"), std::string::npos);
  EXPECT_TRUE(page::logo().starts_with("data:image/png;base64,"));
}

// What a visitor reads on the page and the form, word for word, each in its element and in the
// page's order: a changed heading, label or button text fails here, not only in a browser.
TEST(PageTemplates, VisibleTexts) {
  struct Template {
    const char* name;
    const std::string& text;
    std::vector<std::string> in_order;
  };
  const Template templates[] = {
      {"page",
       page::page_template(),
       {
           "<title>Directory Listing | Filemanager</title>",
           "<p>quaymark</p>",
           "<h1>Folder and Files: {{TITLE_PATH}}</h1>",
           "<p class=\"go--back--btn\" onclick=\"goback()\">go back</p>",
           "<th>Name</th>",
           "<th>Actions</th>",
           "<th>Size</th>",
           "<a>tidewisp file manager</a>",
           "<a>folders shared peer to peer</a>",
           "<a>over the public DHT network</a>",
       }},
      {"form",
       page::form_template(),
       {
           "<label for=\"item_type\">New Item Type</label>",
           "<option value=\"folder\">Folder</option>",
           "<option value=\"file\">File</option>",
           "<label for=\"name\">Name</label>",
           "placeholder=\"Name of the file/folder*\"",
           "<label for=\"directory\">Select Directory</label>",
           "<option value=\"\">Current Directory</option>",
           "<button class=\"btn\" type=\"submit\">Create</button>",
       }},
  };
  for (const Template& t : templates) {
    std::size_t after = 0;
    for (const std::string& want : t.in_order) {
      const auto at = t.text.find(want);
      ASSERT_NE(at, std::string::npos) << t.name << " lacks " << want;
      EXPECT_EQ(t.text.find(want, at + 1), std::string::npos) << t.name << " has twice " << want;
      EXPECT_GE(at, after) << t.name << " has out of order " << want;
      after = at + want.size();
    }
  }
  // The footer: three links without targets, "&#183;" between them.
  const std::string& page = page::page_template();
  const auto from = page.find("<footer>");
  const auto to = page.find("</footer>");
  ASSERT_LT(from, to);
  const std::string footer = page.substr(from, to - from);
  auto count = [&](std::string_view s) {
    std::size_t n = 0;
    for (auto at = footer.find(s); at != std::string::npos; at = footer.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<a>"), 3u) << footer;
  EXPECT_EQ(count("</a> &#183; <a>"), 2u) << footer;
}

TEST(Download, MimeTypes) {
  EXPECT_EQ(get::mime_type(".txt"), "text/plain");
  EXPECT_EQ(get::mime_type(".gz"), "application/x-gzip");
  EXPECT_EQ(get::mime_type(".cpp"), "text/x-c++src");
  EXPECT_EQ(get::mime_type(".exe"), "application/x-msdownload");
  EXPECT_EQ(get::mime_type(".svg"), "image/svg+xml");
  EXPECT_EQ(get::mime_type(".TXT"), "application/octet-stream");  // the caller lower-cases
  EXPECT_EQ(get::mime_type(""), "application/octet-stream");
  EXPECT_EQ(get::mime_type("."), "application/octet-stream");
}

TEST(Download, ParseRange) {
  using get::ByteRange;
  using get::NoRange;
  using get::RangeResult;
  using get::Unsatisfiable;
  const std::string prefix = "RangeError [ERR_OUT_OF_RANGE]: The value of ";
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
    RangeResult want;
  } cases[] = {
      {std::nullopt, 1000, NoRange{}},
      {"", 1000, NoRange{}},
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=0-99,200-299", 1000, ByteRange{0, 99}},
      {"bytes= 7-9", 1000, ByteRange{7, 9}},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=0-1000", 1000, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-500", 1000, prefix + "\"start\" is out of range. It must be an integer. Received NaN"},
      {"bytes=9-5", 1000, prefix + "\"start\" is out of range. It must be <= \"end\" (here: 5). Received 9"},
      {"bytes=5-x", 1000, prefix + "\"end\" is out of range. It must be an integer. Received NaN"},
      {"3-4bytes=-9", 1000, ByteRange{3, 4}},
      {"bytes=bytes=1-2", 1000, prefix + "\"start\" is out of range. It must be an integer. Received NaN"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(get::parse_range(v, c.size), c.want) << c.value.value_or("<none>");
  }
}

TEST(Download, ContentDispositionIsAlwaysTheEncodedForm) {
  EXPECT_EQ(get::content_disposition("my;file 1.txt"),
            "attachment; filename=\"my_file 1.txt\"; filename*=UTF-8''my%3Bfile%201.txt");
  EXPECT_EQ(get::content_disposition("caf\xC3\xA9.txt"), "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt");
  EXPECT_EQ(get::content_disposition("a\"b\\c"), "attachment; filename=\"a_b_c\"; filename*=UTF-8''a%22b%5Cc");
  EXPECT_EQ(get::content_disposition("\xF0\x9F\x98\x80"), "attachment; filename=\"_\"; filename*=UTF-8''%F0%9F%98%80");
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tw-listing-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void file(const std::string& rel, std::size_t size) {
    std::ofstream(dir / rel) << std::string(size, 'x');
  }
  std::shared_ptr<FilemanagerState> state(bool safe, bool admin = true) {
    StateOptions o;
    o.root = dir.string();
    if (safe) o.canonical_root = fs::canonical(dir);
    o.role = jsval::Value(admin ? "admin" : "user");
    return make_state(std::move(o));
  }
  fs::path dir;
};

TEST_F(Folder, OrderRowsAndSizes) {
  file("b", 1);
  file("B", 2);
  file("a.txt", 3);
  file("a&b'c.txt", 0);
  fs::create_directories(dir / "z/deep");
  file("z/one", 1000);
  file("z/two", 24);
  fs::create_directories(dir / "only/sub");
  fs::create_directory_symlink(dir / "z", dir / "link");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  auto read = listing::read_entries(dir.string(), nullptr);
  ASSERT_TRUE(read);
  std::vector<std::string> names;
  for (const auto& e : read->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"only", "z", "B", "a&b'c.txt", "a.txt", "b", "link", "pipe"}));
  auto s = state(false);
  auto rows = listing::render_rows(*s, dir.string(), "/", read->entries, nullptr);
  EXPECT_EQ(rows.count, 8u);
  const std::string z_row = "<tr><td class=\"file--name\">" + std::string(listing::kFolderIcon) +
                            "<a href=\"/z\">z</a></td><td class=\"download--btn\"><a class=\"open--btn\" "
                            "href=\"/z\">Enter</a></td><td>1 KB</td></tr>";
  EXPECT_NE(rows.text.find(z_row), std::string::npos);
  EXPECT_NE(rows.text.find("<a href=\"/only\">only</a></td><td class=\"download--btn\"><a class=\"open--btn\" "
                           "href=\"/only\">Enter</a></td><td>0 Bytes</td>"),
            std::string::npos);
  const std::string amp_row = "<tr><td class=\"file--name\">" + std::string(listing::kFileIcon) +
                              "<a href=\"/a&amp;b&#039;c.txt\">a&amp;b&#039;c.txt</a></td><td class=\"download--btn\">"
                              "<a href=\"/a&amp;b&#039;c.txt\" download>Download</a></td><td>0 Bytes</td></tr>";
  EXPECT_NE(rows.text.find(amp_row), std::string::npos);
  // A link to a folder is listed after the folders, as a file to download.
  EXPECT_NE(rows.text.find(std::string(listing::kFileIcon) + "<a href=\"/link\">link</a>"), std::string::npos);
  // The FIFO is listed (it is never opened).
  EXPECT_NE(rows.text.find("<a href=\"/pipe\" download>Download</a></td><td>0 Bytes</td>"), std::string::npos);
}

TEST_F(Folder, LinksLeadingOutsideAreLeftOutInBothModes) {
  fs::create_directory_symlink("/etc", dir / "etc");
  file("keep", 1);
  for (bool safe : {false, true}) {
    auto s = state(safe);
    std::optional<SafeListContext> ctx;
    if (safe) ctx.emplace(*s->canonical_root, 100);
    auto read = listing::read_entries(dir.string(), ctx ? &*ctx : nullptr);
    ASSERT_TRUE(read);
    auto rows = listing::render_rows(*s, dir.string(), "/", read->entries, ctx ? &*ctx : nullptr);
    EXPECT_EQ(rows.count, 1u) << safe;
    EXPECT_EQ(rows.text.find("etc"), std::string::npos) << safe;
  }
}

TEST_F(Folder, BudgetCutsTheEnumerationAndShowsTheNotice) {
  for (int i = 0; i < 30; ++i) file("f" + std::to_string(i), 1);
  auto s = state(true);
  s->listing_cap = 10;
  auto page = listing::render_page_sync(*s, dir.string(), "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("Showing the first 10 entries. The folder has more entries."), std::string::npos);
}

TEST_F(Folder, FolderOptionsAndTheForm) {
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "d/1/2/3/4/5/6/7");
  auto s = state(false);
  const std::string opts = listing::folder_options(dir.string(), "", 0, nullptr);
  EXPECT_TRUE(opts.starts_with("<option value=\"/a\">a</option><option value=\"/a/b\">&nbsp;&nbsp;&nbsp;&nbsp;b</option>"
                               "<option value=\"/c\">c</option>"));
  EXPECT_NE(opts.find("value=\"/d/1/2/3/4/5\""), std::string::npos);
  EXPECT_EQ(opts.find("value=\"/d/1/2/3/4/5/6\""), std::string::npos);

  auto page = listing::render_page_sync(*s, dir.string(), "/<x>");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("Folder and Files: /&lt;x&gt;</h1>"), std::string::npos);
  EXPECT_NE(page->find("action=\"/%3Cx%3E\""), std::string::npos);
  EXPECT_EQ(page->find("{{"), std::string::npos);
  auto user_page = listing::render_page_sync(*state(false, false), dir.string(), "/");
  ASSERT_TRUE(user_page);
  EXPECT_EQ(user_page->find("<form"), std::string::npos);
  EXPECT_FALSE(listing::render_page_sync(*s, (dir / "missing").string(), "/missing"));
}

}  // namespace
