// The HostInfo record: its JSON text and the protocol its readers take from it.

#include <gtest/gtest.h>

#include "dht/host_info.hpp"
#include "jsval/json_parse.hpp"

namespace {

using dht::host_info::Protocol;
using jsval::Value;
namespace host_info = dht::host_info;

// The texts are compared whole, so key order and the lack of spaces are part of what is checked.
// An absent udp argument leaves the key out, while a null Value is written as null.
TEST(HostInfo, RecordTexts) {
  const Value host("127.0.0.1");
  EXPECT_EQ(host_info::record_text(host, std::nullopt, Value(8080)), R"({"host":"127.0.0.1","port":8080})");
  EXPECT_EQ(host_info::record_text(host, Value(true), Value(8080)), R"({"host":"127.0.0.1","udp":true,"port":8080})");
  // Only the exact string "both" adds the tagged mark, after the port; "Both" below is written as
  // it stands, without it.
  EXPECT_EQ(host_info::record_text(host, Value("both"), Value(8080)),
            R"({"host":"127.0.0.1","udp":"both","port":8080,"tagged":true})");
  // The port keeps its JSON type: the string "8080" stays quoted, the number does not.
  EXPECT_EQ(host_info::record_text(host, Value(nullptr), Value("8080")), R"({"host":"127.0.0.1","udp":null,"port":"8080"})");
  EXPECT_EQ(host_info::record_text(host, Value("Both"), Value(1)), R"({"host":"127.0.0.1","udp":"Both","port":1})");
  EXPECT_EQ(host_info::record_text(Value("a\"b\\c"), Value(false), Value(1)),
            R"({"host":"a\"b\\c","udp":false,"port":1})");
}

TEST(HostInfo, ReadsBackWhatItWrote) {
  const std::string text = host_info::record_text(Value("a\"b\\c"), Value("both"), Value("22"));
  // The parser takes raw bytes, so the span views the characters of `text` in place.
  auto record = host_info::parse_record(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("host")->as_string(), "a\"b\\c");
  EXPECT_EQ(record->find("port")->as_string(), "22");
  // This holds only because the writer added tagged for "both"; without the mark the same record
  // would read as Udp.
  EXPECT_EQ(host_info::protocol_of(*record), Protocol::TcpUdp);
}

// TcpUdp needs both udp "both" and tagged as the boolean true; a tagged of 1 is not enough.
// Otherwise udp counts by JavaScript truthiness: [] and {} give Udp, while 0, "" and null give
// Tcp. A missing key, or a value that is no object, gives Tcp as well.
TEST(HostInfo, ProtocolRules) {
  struct Case {
    std::string json;
    Protocol want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"udp":"both","tagged":true})", Protocol::TcpUdp},
           {R"({"udp":"both"})", Protocol::Udp},
           {R"({"udp":"both","tagged":1})", Protocol::Udp},
           {R"({"udp":true})", Protocol::Udp},
           {R"({"udp":1})", Protocol::Udp},
           {R"({"udp":"x"})", Protocol::Udp},
           {R"({"udp":[]})", Protocol::Udp},
           {R"({"udp":{}})", Protocol::Udp},
           {R"({"udp":0})", Protocol::Tcp},
           {R"({"udp":""})", Protocol::Tcp},
           {R"({"udp":null})", Protocol::Tcp},
           {R"({"host":"h"})", Protocol::Tcp},
           {R"([1,2])", Protocol::Tcp},
       }) {
    SCOPED_TRACE(c.json);
    auto v = jsval::json_parse::parse(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(host_info::protocol_of(*v), c.want);
  }
}

TEST(HostInfo, TheFirstEntryOfAKeyCounts) {
  // Building the object from members directly brings repeated keys to protocol_of without
  // depending on how the JSON parser treats them.
  auto record = [](std::vector<jsval::Member> members) { return Value(jsval::Object(std::move(members))); };
  EXPECT_EQ(host_info::protocol_of(record({{"udp", Value("both")}, {"tagged", Value(true)}, {"tagged", Value(false)}})),
            Protocol::TcpUdp);
  EXPECT_EQ(host_info::protocol_of(record({{"udp", Value("both")}, {"tagged", Value(false)}, {"tagged", Value(true)}})),
            Protocol::Udp);
  // The first udp is false, so the later true changes nothing.
  EXPECT_EQ(host_info::protocol_of(record({{"udp", Value(false)}, {"udp", Value(true)}})), Protocol::Tcp);
}

TEST(HostInfo, InvalidUtf8IsReplacedBeforeParsing) {
  // The byte 0xff can't occur in valid UTF-8; it comes back as U+FFFD, the three bytes ef bf bd.
  const std::vector<uint8_t> bytes = {'{', '"', 'h', '"', ':', '"', 0xff, '"', '}'};
  auto record = host_info::parse_record(bytes);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("h")->as_string(), "\xef\xbf\xbd");
  // Replacement mends only the encoding: a lone brace is still incomplete JSON and yields no
  // record.
  EXPECT_FALSE(host_info::parse_record(std::vector<uint8_t>{'{'}).has_value());
}

}  // namespace
