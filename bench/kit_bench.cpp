// In-process figures for the shared kit: the JSON writer and reader on a
// record-sized object, and repr() of strings.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"

namespace {

using kestrova::json::Json;

// An object of 100 members of the kinds stored records hold.
Json hundred_members() {
  Json object = Json::object();
  for (int i = 0; i < 100; ++i) {
    std::string key = "key_" + std::to_string(i);
    switch (i % 6) {
      case 0:
        object[key] = i * 1234567;
        break;
      case 1:
        object[key] = i * 0.1;
        break;
      case 2:
        object[key] = "value \"" + std::to_string(i) + "\" caf\u00e9 \U0001F600";
        break;
      case 3:
        object[key] = (i % 4 == 0);
        break;
      case 4:
        object[key] = nullptr;
        break;
      default:
        object[key] = Json::array({i, "x", 1e-05});
        break;
    }
  }
  return object;
}

void BM_JsonDump100(benchmark::State& state) {
  Json value = hundred_members();
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::json::dump(value));
}
BENCHMARK(BM_JsonDump100);

void BM_JsonDump100Jsonl(benchmark::State& state) {
  Json value = hundred_members();
  auto options = kestrova::json::jsonl();
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::json::dump(value, options));
}
BENCHMARK(BM_JsonDump100Jsonl);

void BM_JsonParse100(benchmark::State& state) {
  std::string text = kestrova::json::dump(hundred_members());
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse100);

void BM_TextReprShort(benchmark::State& state) {
  std::string s = "it's a plain value";
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::repr(s));
}
BENCHMARK(BM_TextReprShort);

void BM_TextReprMixed(benchmark::State& state) {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "a'b\"c\t\u00a0\u200b caf\u00e9 \U0001F600 ";
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::repr(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TextReprMixed);

}  // namespace
