// JSON read and write throughput: a small record of the size a server publishes, and a 1 MiB
// document of mixed content.
#include <benchmark/benchmark.h>

#include <string>

#include "jsval/json_parse.hpp"

namespace {

std::string record() {
  // About 200 bytes: the shape of a published host record plus a few more fields.
  return R"({"host":"192.168.100.200","udp":false,"port":8080,"tagged":true,)"
         R"("name":"office printer \u00e9","load":0.125,"since":1718000000000,)"
         R"("peers":[1,2,3,5,8,13],"note":"line one\nline \"two\"","ok":null})";
}

// Returns one JSON array. The size is tested before an entry is appended, so the text ends
// slightly past 1 MiB, by no more than the last entry and the closing bracket.
std::string document() {
  std::string doc = "[";
  for (int i = 0; doc.size() < (1u << 20); ++i) {
    // No comma before entry 0, so the array stays valid JSON without a trailing comma to remove.
    if (i) doc += ',';
    // The score always carries six decimals (entry 1 gives 0.370000), and the last number lies
    // below the smallest signed 64-bit integer, -9223372036854775808, so it can't be held as one.
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"entry number )" + std::to_string(i) +
           R"( \u00e9 caf\u00e9 ☕","score":)" + std::to_string(i * 0.37) +
           R"(,"ratio":1.5e-7,"tags":["alpha","beta","gamma"],"flags":{"a":true,"b":false,)"
           R"("c":null},"path":"C:\\data\\file.txt","big":-12345678901234567890})";
  }
  doc += ']';
  return doc;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = jsval::json_parse::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void stringify(benchmark::State& state, const std::string& text) {
  // Parsed once ahead of the loop so that only writing is timed. The text must be valid, since the
  // result is dereferenced unchecked.
  const jsval::Value v = *jsval::json_parse::parse(text);
  for (auto _ : state) {
    auto s = jsval::value::to_json_string(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void round_trip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto s = jsval::value::to_json_string(*jsval::json_parse::parse(text));
    benchmark::DoNotOptimize(s);
  }
  // Bytes are the input text's, counted once per iteration although each passes through both the
  // parser and the writer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kRecord = record();
const std::string kDocument = document();

void BM_ParseRecord(benchmark::State& s) { parse(s, kRecord); }
void BM_StringifyRecord(benchmark::State& s) { stringify(s, kRecord); }
void BM_ParseStringifyRecord(benchmark::State& s) { round_trip(s, kRecord); }
void BM_ParseDocument(benchmark::State& s) { parse(s, kDocument); }
void BM_StringifyDocument(benchmark::State& s) { stringify(s, kDocument); }
void BM_ParseStringifyDocument(benchmark::State& s) { round_trip(s, kDocument); }

BENCHMARK(BM_ParseRecord);
BENCHMARK(BM_StringifyRecord);
BENCHMARK(BM_ParseStringifyRecord);
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringifyDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStringifyDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
