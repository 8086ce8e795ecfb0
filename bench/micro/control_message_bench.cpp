// Reading control messages: every text message a device sends goes through
// parse_join_msg before anything else happens.

#include <string>

#include <benchmark/benchmark.h>

#include "relay/control_message.h"

namespace {

void BM_ParseJoinMsg_Join(benchmark::State& state) {
  const std::string text = R"({"action":"join","room":"4821"})";
  for (auto _ : state) {
    auto msg = pendra::parse_join_msg(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJoinMsg_Join);

void BM_ParseJoinMsg_Announce(benchmark::State& state) {
  const std::string text =
      R"({"action":"announce","pub":"3f00a17c0123456789abcdef0123456789ABCDEF0123456789abcdef01234567"})";
  for (auto _ : state) {
    auto msg = pendra::parse_join_msg(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJoinMsg_Announce);

// A ping carrying a large value under a key the reader ignores: the whole
// value must still be read and checked for well-formedness. Argument: the
// approximate size of the ignored value in bytes.
void BM_ParseJoinMsg_LargeIgnoredValue(benchmark::State& state) {
  std::string value = "[";
  while (value.size() < static_cast<std::size_t>(state.range(0))) {
    value += R"({"k":"some text \u00e9\n","n":[1,2.5,-3e4,true,null]},)";
  }
  value.back() = ']';
  const std::string text = R"({"action":"ping","extra":)" + value + "}";
  for (auto _ : state) {
    auto msg = pendra::parse_join_msg(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJoinMsg_LargeIgnoredValue)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
