// Binding throughput: the everyday reading body, and a 1 MiB body whose bulk
// is a member that is skipped (a long string, or a long array of numbers).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/binder.hpp"
#include "src/environment_data.hpp"

namespace {

// Parses into a fresh EnvironmentData each time, so no iteration sees values bound by an earlier
// one; only success or failure is returned.
bool bindReading(std::string_view body) {
  EnvironmentData data;
  return json::bindAndValidate(body, kEnvironmentDataRecord, bindingTargets(data)).has_value();
}

void ReadingBody(benchmark::State& state) {
  const std::string body = R"({"t": 21.5, "h": 40})";
  for (auto _ : state) {
    bool ok = bindReading(body);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(ReadingBody);

// The bulk must be one complete JSON value. It sits between "t" and "h", so the binder has to get
// past it to reach "h".
std::string withBulk(const std::string& bulk) {
  return R"({"t": 21.5, "x": )" + bulk + R"(, "h": 40})";
}

void SkippedBulk(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    bool ok = bindReading(body);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

constexpr std::size_t kMiB = 1 << 20;

void SkippedString(benchmark::State& state) {
  std::string text;
  while (text.size() < kMiB) text += "a reading of some text, \\\"quoted\\\" \\u00e9 ";
  // Cuts to exactly 1 MiB. The repeated piece is 42 bytes and 1048576 leaves a remainder of 4, so
  // the cut falls after "a re" and not inside an escape; a piece of another length could end in
  // half an escape.
  text.resize(kMiB);
  SkippedBulk(state, withBulk("\"" + text + "\""));
}
BENCHMARK(SkippedString);

void SkippedNumbers(benchmark::State& state) {
  std::string array = "[";
  for (int i = 0; array.size() < kMiB; ++i) array += std::to_string(i * 7919 % 100000) + ".25, ";
  // The loop leaves a trailing comma, so a last element is needed before the bracket.
  array += "0]";
  SkippedBulk(state, withBulk(array));
}
BENCHMARK(SkippedNumbers);

void SkippedObjects(benchmark::State& state) {
  std::string array = "[";
  while (array.size() < kMiB) array += R"({"t": 21.5, "h": 40, "ok": true, "n": null}, )";
  array += "{}]";
  SkippedBulk(state, withBulk(array));
}
BENCHMARK(SkippedObjects);

}  // namespace
