// The console QR code: codeword layout, version choice, matrix rules, and a real reader.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/qr.hpp"
#include "cli/qr/encode.hpp"
#include "cli/qr/matrix.hpp"
#include "qr_reader.hpp"

namespace {

namespace qr = cli::qr;
namespace enc = cli::qr::encode;
namespace mx = cli::qr::matrix;

TEST(QrEncode, LayoutMatchesTheCodewordCountOfEveryVersion) {
  for (int v = 1; v <= 40; ++v) {
    // Raw data modules of a version: the whole square minus function patterns.
    int raw = (16 * v + 128) * v + 64;
    if (v >= 2) {
      const int align = v / 7 + 2;
      raw -= (25 * align - 10) * align - 55;
      if (v >= 7) raw -= 36;
    }
    int total = 0;
    int ec = -1;
    for (const auto& b : enc::block_layout(v)) {
      total += b.total;
      if (ec < 0) ec = b.total - b.data;
      EXPECT_EQ(b.total - b.data, ec) << "version " << v;  // one EC length per version
    }
    EXPECT_EQ(total, raw / 8) << "version " << v;
  }
  EXPECT_EQ(enc::block_layout(10), (std::vector<enc::Block>{{86, 68}, {86, 68}, {87, 69}, {87, 69}}));
  EXPECT_EQ(enc::data_capacity(1), 19u);
  EXPECT_EQ(enc::data_capacity(4), 80u);
  EXPECT_EQ(enc::data_capacity(40), 2956u);
}

TEST(QrMatrix, AlignmentCentresFollowTheirSpacingRule) {
  for (int v = 2; v <= 40; ++v) {
    const int n = 4 * v + 17;
    const int count = v / 7 + 2;
    const int step = v == 32 ? 26 : (v * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    std::vector<int> want{6};
    for (int i = count - 1, pos = n - 7; i >= 1; --i, pos -= step) want.insert(want.begin() + 1, pos);
    EXPECT_EQ(mx::alignment_centres(v), want) << "version " << v;
  }
  EXPECT_TRUE(mx::alignment_centres(1).empty());
}

TEST(QrEncode, VersionChoiceAndOverflow) {
  EXPECT_EQ(enc::encode(std::string(17, 'a'))->version, 1);
  EXPECT_EQ(enc::encode(std::string(18, 'a'))->version, 2);
  EXPECT_EQ(enc::encode(std::string(32, 'a'))->version, 2);
  EXPECT_EQ(enc::encode(std::string(2953, 'a'))->version, 40);
  const auto over = enc::encode(std::string(2954, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "code length overflow");
  EXPECT_EQ(qr::render_text(std::string(2954, 'a')).error(), "code length overflow");
  // Empty: version 1, count 0.
  const auto empty = enc::encode("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1);
  EXPECT_EQ(empty->codewords.size(), 26u);
  EXPECT_EQ(empty->codewords[0], 0x40);
  EXPECT_EQ(empty->codewords[1], 0x00);
  EXPECT_EQ(empty->codewords[2], 0xEC);
  EXPECT_EQ(empty->codewords[3], 0x11);
  // A text that fills version 1 exactly gets no pad codeword: the terminator ends the last byte.
  const auto full = enc::encode_bytes(std::vector<std::uint8_t>(17, 0xFF));
  ASSERT_EQ(full->version, 1);
  EXPECT_EQ(full->codewords[18], 0xF0);
  // One byte per UTF-16 unit: "é" is 0xE9, "€" (U+20AC) its low byte 0xAC.
  EXPECT_EQ(enc::text_bytes("\xc3\xa9\xe2\x82\xac"), (std::vector<std::uint8_t>{0xE9, 0xAC}));
}

TEST(QrEncode, ReedSolomonOfAKnownBlock) {
  // The standard's worked example (version 1-M, "01234567"): 16 data and 10 EC codewords.
  const std::vector<std::uint8_t> data{0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                       0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  EXPECT_EQ(enc::ec_codewords(data, 10),
            (std::vector<std::uint8_t>{0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}));
  const auto& t = enc::gf_tables();
  EXPECT_EQ(t.exp[8], 0x1D);
  EXPECT_EQ(t.exp[255 - 1], 0x8E);
  EXPECT_EQ(enc::gf_mul(0, 7), 0);
}

TEST(QrMatrix, FormatAndVersionWords) {
  // Level L with mask 0..7, from the standard's table of format information.
  const std::uint32_t want[8] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};
  for (int m = 0; m < 8; ++m) EXPECT_EQ(mx::format_bits(m), want[m]) << m;
  EXPECT_EQ(mx::version_bits(7), 0x07C94u);
  EXPECT_EQ(mx::version_bits(40), 0x28C69u);
}

TEST(QrMatrix, TrialAndFinalBuildsDifferOnlyInFormatVersionAndDarkModule) {
  const auto code = enc::encode(std::string(180, 'x'));  // version 8: version information present
  ASSERT_EQ(code->version, 8);
  const int n = 4 * 8 + 17;
  const auto trial = mx::build(8, code->codewords, true, 3);
  const auto final_ = mx::build(8, code->codewords, false, 3);
  int differing = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      EXPECT_NE(final_.at(r, c), mx::kUnset);
      if (trial.at(r, c) != final_.at(r, c)) {
        ++differing;
        EXPECT_EQ(trial.at(r, c), mx::kLight);
        const bool format = (c == 8 && (r <= 8 || r >= n - 8)) || (r == 8 && (c <= 8 || c >= n - 8));
        const bool version = (r < 6 && c >= n - 11 && c < n - 8) || (c < 6 && r >= n - 11 && r < n - 8);
        EXPECT_TRUE(format || version) << r << "," << c;
      }
    }
  EXPECT_GT(differing, 0);
  // Below version 7 the version areas hold data: a trial differs from the final build only in
  // the format cells and the dark module.
  const auto small = enc::encode("hello");
  const auto t1 = mx::build(1, small->codewords, true, 0);
  const auto f1 = mx::build(1, small->codewords, false, 0);
  EXPECT_EQ(t1.at(21 - 8, 8), mx::kLight);
  EXPECT_EQ(f1.at(21 - 8, 8), mx::kDark);
}

TEST(QrMatrix, PenaltyTerms) {
  // An all-light 21 × 21 matrix: every cell's neighbours match (corner 3, edge 5, inner 8:
  // only inner cells count, 6 each), every 2 × 2 square counts, no finder run, ratio 0%.
  mx::QrMatrix light(21);
  for (auto& c : light.cells) c = mx::kLight;
  const double inner = 19.0 * 19.0 * 6;
  EXPECT_DOUBLE_EQ(mx::penalty(light), inner + 20.0 * 20.0 * 3 + 100.0);
  // 7 × 7, light but for one finder-like run across row 3: neighbours 100, 24 uniform blocks, the
  // run, and the ratio of 5 dark cells.
  auto ratio_term = [](double dark, double cells) { return 10.0 * std::abs(100.0 * dark / cells - 50.0) / 5.0; };
  mx::QrMatrix m(7);
  for (auto& c : m.cells) c = mx::kLight;
  const bool run[7] = {true, false, true, true, true, false, true};
  for (int k = 0; k < 7; ++k) m.at(3, k) = run[k] ? mx::kDark : mx::kLight;
  EXPECT_DOUBLE_EQ(mx::penalty(m), 100 + 24 * 3 + 40 + ratio_term(5, 49));
  // The same run down column 0 as well (they share the dark cell (3, 0)): neighbours 84, 20
  // uniform blocks, two runs, 9 dark cells.
  for (int k = 0; k < 7; ++k) m.at(k, 0) = run[k] ? mx::kDark : mx::kLight;
  m.at(3, 0) = mx::kDark;
  EXPECT_DOUBLE_EQ(mx::penalty(m), 84 + 20 * 3 + 2 * 40 + ratio_term(9, 49));
}

// The mask with the lowest score is chosen; of masks that score alike, the lowest number.
TEST(QrMatrix, MaskChoiceTakesTheLowestScoreAndTheLowerMaskOnATie) {
  bool tie_seen = false;
  std::uint32_t x = 12345;
  for (int trial = 0; trial < 2000 && !tie_seen; ++trial) {
    std::vector<std::uint8_t> codewords(26);
    for (auto& b : codewords) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    double best = 0;
    int first_best = -1, bests = 0;
    for (int mask = 0; mask < 8; ++mask) {
      const double score = mx::penalty(mx::build(1, codewords, true, mask));
      if (first_best < 0 || score < best) {
        best = score;
        first_best = mask;
        bests = 1;
      } else if (score == best) {
        ++bests;
      }
    }
    EXPECT_EQ(mx::choose_mask(1, codewords), first_best);
    tie_seen = bests > 1;
  }
  EXPECT_TRUE(tie_seen);
}

TEST(QrRender, ConnectionStringShape) {
  const std::string cs = "tw://0000" + std::string(52, 'y');
  ASSERT_EQ(cs.size(), 61u);
  const auto text = qr::render_text(cs);
  ASSERT_TRUE(text);
  EXPECT_EQ(enc::encode(cs)->version, 4);
  const auto lines = tw_test::text_lines(*text);
  // 19 lines: 18 drawn and a last empty one (the text ends with "\n\n").
  ASSERT_EQ(lines.size(), 20u);  // the piece after the final line feed
  EXPECT_TRUE(lines[18].empty());
  EXPECT_TRUE(lines[19].empty());
  for (int i = 0; i < 18; ++i) EXPECT_EQ(tw_test::qr_chars_of(lines[i]).size(), 35u) << i;
  EXPECT_EQ(lines[0], [] {
    std::string s;
    for (int i = 0; i < 35; ++i) s += "\u2584";
    return s;
  }());
  EXPECT_EQ(text->find('\x1b'), std::string::npos);
}

TEST(QrRender, ARealReaderDecodesIt) {
  if (::access(tw_test::kZbarImg, X_OK) != 0) GTEST_SKIP() << "zbarimg is missing (scripts/setup installs zbar-tools)";
  const std::vector<std::string> texts = {
      "tw://0000" + std::string("ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uwi"),
      "tw://s000" + std::string("hello-private-secret-of-some-length"),
      "a",
      std::string(300, 'Q') + "/end",  // version 11: four blocks, version information
      std::string(1200, 'z'),          // version 25: two block groups, many blocks
      std::string(2953, 'k'),          // version 40, full
  };
  for (const auto& t : texts) {
    const auto drawing = qr::render_text(t);
    ASSERT_TRUE(drawing);
    EXPECT_EQ(tw_test::decode_qr_drawing(*drawing), t) << "length " << t.size();
  }
}

}  // namespace
