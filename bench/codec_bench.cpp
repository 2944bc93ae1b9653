// Throughput of the stream codec in both directions, in bytes of plain data
// per second, on three kinds of input: random bytes, the bytes of a real
// executable, and a mostly-zero stream like the rebuild's control stream.
//
//   bench_codec [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "codec/huff.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kInputSize = 4 << 20;

Bytes random_input() {
  std::mt19937 random(1);
  Bytes out(kInputSize);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// The first bytes of an installed program (or of this one).
Bytes executable_input() {
  for (const char* path : {"/usr/bin/cmake", "/proc/self/exe"}) {
    std::ifstream in(path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (out.size() >= (1u << 20)) {
      if (out.size() > kInputSize) out.resize(kInputSize);
      return out;
    }
  }
  return random_input();
}

// Mostly 0, now and then a byte with one or two adjacent set bits, and rarely
// anything else: the make-up of a control stream.
Bytes control_input() {
  std::mt19937 random(2);
  Bytes out(kInputSize);
  for (auto& b : out) {
    unsigned r = random() % 100;
    if (r < 85) b = 0;
    else if (r < 93) b = static_cast<uint8_t>(1u << random() % 8);
    else if (r < 98) b = static_cast<uint8_t>(3u << random() % 7);
    else b = static_cast<uint8_t>(random());
  }
  return out;
}

struct Input {
  Bytes data;
  bool primed;  // a control stream's model is primed
};

const Input& input(int kind) {
  static const Input inputs[] = {{random_input(), false}, {executable_input(), false}, {control_input(), true}};
  return inputs[kind];
}

HuffModel& start(std::unique_ptr<HuffModel>& slot, bool primed) {
  HuffModel* m = huff_create(slot);
  if (primed) huff_prime(*m);
  return *m;
}

Bytes encode(const Input& in) {
  std::unique_ptr<HuffModel> slot;
  HuffModel& m = start(slot, in.primed);
  reset_encoder(m);
  StreamPtr out = open_memory();
  encode_block(m, *out, in.data.data(), in.data.size());
  finish_encoder(m, *out);
  return memory_contents(*out);
}

void BM_Encode(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::unique_ptr<HuffModel> slot;
  size_t coded = 0;
  for (auto _ : state) {
    HuffModel& m = start(slot, in.primed);
    reset_encoder(m);
    StreamPtr out = open_memory();
    encode_block(m, *out, in.data.data(), in.data.size());
    finish_encoder(m, *out);
    coded = memory_contents(*out).size();
    benchmark::DoNotOptimize(coded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
  state.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(in.data.size());
}

void BM_Decode(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const Bytes stream = encode(in);
  StreamPtr src = open_memory(stream);
  std::unique_ptr<HuffModel> slot;
  for (auto _ : state) {
    rewind_stream(*src);
    HuffModel& m = start(slot, in.primed);
    set_byte_count(m, static_cast<uint32_t>(in.data.size()));
    reset_decoder(m);
    unsigned sum = 0;
    for (int c; (c = decode_byte(m, *src)) != kEndValue;) sum += static_cast<unsigned>(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}

void kinds(benchmark::internal::Benchmark* b) {
  b->ArgName("input")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Decode)->Apply(kinds);
BENCHMARK(BM_Encode)->Apply(kinds);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
