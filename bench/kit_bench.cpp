// In-process figures for the shared kit: the JSON writer and reader on a
// record-sized object and on a payload-wide one, strip and UTF-8 checks of a
// long text, and repr() of strings.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// A hook payload whose tool input holds 70 000 members, as wide as the
// payload cap allows.
std::string wide_payload() {
  std::string text = "{\"hook_event_name\": \"PostToolUse\", \"tool_input\": {";
  char member[32];
  for (int i = 0; i < 70000; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%x\": %d", i ? ", " : "", i, i % 10);
    text += member;
  }
  return text + "}}";
}

void BM_JsonParseWide(benchmark::State& state) {
  std::string text = wide_payload();
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseWide)->Unit(benchmark::kMillisecond);

// strip() of a long text: only its ends should cost anything.
void BM_TextStripLong(benchmark::State& state) {
  std::string s = " \u3000" + wide_payload() + "\u00a0\n";
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::strip_view(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TextStripLong);

void BM_TextValidUtf8Long(benchmark::State& state) {
  std::string s = wide_payload() + "caf\u00e9";
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::is_valid_utf8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TextValidUtf8Long)->Unit(benchmark::kMicrosecond);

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
