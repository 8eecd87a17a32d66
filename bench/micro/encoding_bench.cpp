// The encoding primitives against their physical references, on the same
// 64 MiB inputs in one run: compress and decompress against raw zstd one-shot
// calls per 4 MiB frame on the same pool threads, hash_hex against one raw
// XXH3-128 call, the byte transforms and casts against memcpy of the tensor's
// float32 bytes spread over the same threads. Every output is freshly
// allocated, the references' included, as the operations must allocate
// theirs. A second process run with TARNWICK_THREADS=1 gives the
// single-thread column. Repetitions of all rows are interleaved at random,
// so that a change in the machine's load hits operations and references
// alike. Prints one table; arguments (--benchmark_filter=...) pass through.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encoding/blocks.h"
#include "encoding/buffer.h"
#include "encoding/cast.h"
#include "encoding/compression.h"
#include "encoding/delta.h"
#include "encoding/fp8.h"
#include "encoding/hash.h"
#include "encoding/shuffle.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

// 1 << 26 = 67,108,864 bytes, which is 16,777,216 float32 values.
constexpr std::size_t kTensorBytes = std::size_t{64} << 20;
// Set only in the child process that single_thread_medians starts, to tell main to print medians
// instead of the table.
constexpr const char* kRoleVariable = "TARNWICK_MICRO_BENCH_ROLE";
const CompressionAlgo kZstd = CompressionAlgo::zstd(3);

// One source tensor together with every derived form an operation reads, all prepared before
// timing, so that decompress, unshuffle and the widening casts each start from their own matching
// input.
struct Input {
  std::string name;
  ReusedBytes fp32;        // the 64 MiB tensor
  ReusedBytes other;       // the second operand of xor_bytes
  ReusedBytes compressed;  // compress(fp32)
  ReusedBytes shuffled;    // shuffle(fp32, 4)
  ReusedBytes bf16, fp16, fp8;
  float fp8_scale = 1.0f;
};

// The fixed seed makes the tensor the same in every run and in the child process. Each 4-byte step
// holds one float32 drawn with standard deviation 0.02.
ReusedBytes normal_weights(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  ReusedBytes out(kTensorBytes);
  for (std::size_t i = 0; i < kTensorBytes; i += 4) {
    const float x = normal(rng);
    std::memcpy(out.data() + i, &x, 4);
  }
  return out;
}

// One optimizer step's worth of change: every weight moves by about 0.1 %.
ReusedBytes updated(const ReusedBytes& weights) {
  // The fixed seed 99 makes the update repeatable. Each weight is multiplied by 1 + a draw with
  // standard deviation 0.001, so a weight of 0.02 typically moves by about 0.00002.
  std::mt19937 rng(99);
  std::normal_distribution<float> step(0.0f, 1e-3f);
  ReusedBytes out(weights.size());
  for (std::size_t i = 0; i < weights.size(); i += 4) {
    float x;
    std::memcpy(&x, weights.data() + i, 4);
    x *= 1.0f + step(rng);
    std::memcpy(out.data() + i, &x, 4);
  }
  return out;
}

// Derives the compressed, shuffled, bf16, fp16 and fp8 forms from fp32. The fp8 cast also yields
// the quant_scale that fp8_to_fp32 needs to decode those bytes, so it is stored beside them.
Input make_input(std::string name, ReusedBytes fp32, const ReusedBytes& other) {
  Input in;
  in.name = std::move(name);
  in.fp32 = std::move(fp32);
  in.other = other;
  in.compressed = *compress(in.fp32, kZstd);
  in.shuffled = *shuffle(in.fp32, 4);
  in.bf16 = *narrow_from_fp32(in.fp32, "bfloat16");
  in.fp16 = *narrow_from_fp32(in.fp32, "float16");
  CastResult fp8 = *cast_for_save(in.fp32, "float32", DType{DType::Fp8E4m3});
  in.fp8 = std::move(*fp8.bytes);
  in.fp8_scale = *fp8.quant_scale;
  return in;
}

// Built once, on first use. There are three inputs: the weights (with their update as xor's second
// operand), the XOR of the weights and their update, and an all-zero tensor.
std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    const ReusedBytes weights = normal_weights(1);
    const ReusedBytes next = updated(weights);
    v.push_back(make_input("weights", weights, next));
    v.push_back(make_input("xor-delta", *xor_bytes(weights, next), weights));
    v.push_back(make_input("zeros", ReusedBytes(kTensorBytes, 0), ReusedBytes(kTensorBytes, 0)));
    return v;
  }();
  return all;
}

// ---- references ----

ReusedBytes fresh(std::size_t n) { return std::move(*try_allocate(n)); }

// Splits the copy into blocks of kBlockBytes with the same for_each_block the transforms use, into
// a freshly allocated output, so it is the copying floor those operations are compared against.
ReusedBytes parallel_memcpy(ByteSpan data) {
  ReusedBytes out = fresh(data.size());
  for_each_block(data.size(), kBlockBytes, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out.data() + begin, data.data() + begin, end - begin);
  });
  return out;
}

// frames is the ceiling of size / kFrameBytes; with 4 MiB frames, (67,108,864 − 1) / 4,194,304 + 1
// = 16. Each frame writes into its own slot of ZSTD_compressBound bytes, so the threads never
// share output.
ReusedBytes raw_zstd_compress(ByteSpan data) {
  const std::size_t frames = (data.size() - 1) / kFrameBytes + 1;
  const std::size_t slot = ZSTD_compressBound(kFrameBytes);
  ReusedBytes out = fresh(frames * slot);
  (void)parallel_for(frames, [&](std::size_t i) -> Result<void> {
    // Only the last frame can be shorter than kFrameBytes.
    const std::size_t length = std::min(kFrameBytes, data.size() - i * kFrameBytes);
    benchmark::DoNotOptimize(
        ZSTD_compress(out.data() + i * slot, slot, data.data() + i * kFrameBytes, length, kZstd.level));
    return {};
  });
  return out;
}

// First walks the payload sequentially, reading each frame's compressed size and content size from
// zstd, to get every frame's input offset and output offset. Then it decompresses the frames in
// parallel into disjoint ranges of an output of content bytes.
ReusedBytes raw_zstd_decompress(ByteSpan payload, std::size_t content) {
  struct Frame {
    std::size_t offset, size, out_offset, content;
  };
  std::vector<Frame> frames;
  for (std::size_t offset = 0, out = 0; offset < payload.size();) {
    const std::size_t size = ZSTD_findFrameCompressedSize(payload.data() + offset, payload.size() - offset);
    const std::size_t n = ZSTD_getFrameContentSize(payload.data() + offset, size);
    frames.push_back({offset, size, out, n});
    offset += size;
    out += n;
  }
  ReusedBytes out = fresh(content);
  (void)parallel_for(frames.size(), [&](std::size_t i) -> Result<void> {
    const Frame& f = frames[i];
    benchmark::DoNotOptimize(
        ZSTD_decompress(out.data() + f.out_offset, f.content, payload.data() + f.offset, f.size));
    return {};
  });
  return out;
}

// ---- the levels the saver's pace can choose ----

// The configured default and the faster levels, on what a save compresses:
// a float tensor in full, and a delta shuffled as saves store it.
constexpr int kPaceLevels[] = {3, 1, -1, -3};

// The xor-delta input is compressed in its shuffled form, as saves store deltas; the other inputs
// are compressed as raw float32.
const ReusedBytes& level_input(const Input& in) { return in.name == "xor-delta" ? in.shuffled : in.fp32; }

// ---- the rows of the table ----

struct Row {
  // op is both the label in the table and the dispatch key in run_op, so the two must match
  // exactly; reference is turned into a benchmark name by reference_key.
  std::string op;
  std::string reference;
};

// The order of this list is the order of the table's rows.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"compress zstd-3", "zstd one-shot per frame"},
      {"decompress", "zstd one-shot per frame"},
      {"hash_hex", "XXH3_128bits"},
      {"shuffle n=4", "memcpy"},
      {"unshuffle n=4", "memcpy"},
      {"xor_bytes", "memcpy"},
      {"fp32 -> bf16", "memcpy"},
      {"fp32 -> fp16", "memcpy"},
      {"fp32 -> fp8 (amax+encode)", "memcpy"},
      {"bf16 -> fp32", "memcpy"},
      {"fp16 -> fp32", "memcpy"},
      {"fp8 -> fp32", "memcpy"},
  };
  return all;
}

// DoNotOptimize keeps the result alive, and ClobberMemory makes the compiler treat its writes as
// observed, so the work cannot be dropped.
template <class T>
void keep(T&& value) {
  benchmark::DoNotOptimize(value);
  benchmark::ClobberMemory();
}

// Each call builds and discards a freshly allocated result. A name not listed here aborts the run.
void run_op(const std::string& op, const Input& in) {
  if (op == "compress zstd-3") return keep(compress(in.fp32, kZstd));
  if (op == "decompress") return keep(decompress(in.compressed, kZstd));
  if (op == "hash_hex") return keep(hash_hex(in.fp32));
  if (op == "shuffle n=4") return keep(shuffle(in.fp32, 4));
  if (op == "unshuffle n=4") return keep(unshuffle(in.shuffled, 4));
  if (op == "xor_bytes") return keep(xor_bytes(in.fp32, in.other));
  if (op == "fp32 -> bf16") return keep(narrow_from_fp32(in.fp32, "bfloat16"));
  if (op == "fp32 -> fp16") return keep(narrow_from_fp32(in.fp32, "float16"));
  if (op == "fp32 -> fp8 (amax+encode)") return keep(cast_for_save(in.fp32, "float32", DType{DType::Fp8E4m3}));
  if (op == "bf16 -> fp32") return keep(widen_to_fp32(in.bf16, "bfloat16"));
  if (op == "fp16 -> fp32") return keep(widen_to_fp32(in.fp16, "float16"));
  if (op == "fp8 -> fp32") return keep(fp8_to_fp32(in.fp8, E4M3FN, in.fp8_scale));
  std::abort();
}

// Benchmark names take the form operation/input, for example "xor_bytes/zeros"; the reporter's map
// and both printers look results up by this name.
std::string key(const std::string& what, const std::string& input) { return what + "/" + input; }

// For each of the three inputs, registers the 12 operations, 4 references and 4 zstd levels, which
// is 60 benchmarks in all.
void register_all() {
  for (const Input& in : inputs()) {
    auto add = [&](const std::string& name, auto body) {
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        for (auto _ : state) body();
      })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    };
    // A pointer into the static vector is enough, because the vector is never resized after it is
    // built.
    const Input* p = &in;
    for (const Row& row : rows()) add(key(row.op, in.name), [p, op = row.op] { run_op(op, *p); });
    add(key("zstd compress", in.name), [p] { keep(raw_zstd_compress(p->fp32)); });
    add(key("zstd decompress", in.name), [p] { keep(raw_zstd_decompress(p->compressed, p->fp32.size())); });
    add(key("XXH3_128bits", in.name), [p] { keep(XXH3_128bits(p->fp32.data(), p->fp32.size())); });
    add(key("memcpy", in.name), [p] { keep(parallel_memcpy(p->fp32)); });
    for (const int level : kPaceLevels) {
      add(key("level " + std::to_string(level), in.name),
          [p, level] { keep(compress(level_input(*p), CompressionAlgo::zstd(level))); });
    }
  }
}

// Speed comes from the pool run's medians. The ratio comes from one more, untimed compression. For
// example, 0.05 s per iteration gives 67,108,864 / 0.05 / 1e9 ≈ 1.34 GB/s. A level that was
// filtered out prints 0 GB/s.
void print_levels(const std::map<std::string, double>& two) {
  std::printf("zstd levels on what a save compresses (the xor-delta shuffled), %zu pool threads:\n"
              "GB/s of the 64 MiB, and raw size / compressed size\n\n",
              pool_concurrency());
  std::printf("%-10s %6s %8s %7s\n", "input", "level", "GB/s", "ratio");
  for (const Input& in : inputs()) {
    for (const int level : kPaceLevels) {
      const auto it = two.find(key("level " + std::to_string(level), in.name));
      const double seconds = it == two.end() ? 0.0 : it->second;
      const std::size_t size = compress(level_input(in), CompressionAlgo::zstd(level))->size();
      std::printf("%-10s %6d %8.2f %7.3f\n", in.name.c_str(), level, seconds > 0 ? kTensorBytes / seconds / 1e9 : 0.0,
                  static_cast<double>(kTensorBytes) / static_cast<double>(size));
    }
  }
  std::printf("\n");
}

// Median seconds per iteration, by benchmark name.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  // Overriding without calling the console reporter's methods suppresses its context block and its
  // rows, so only this file's own tables are printed.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The time is in the benchmark's unit, milliseconds here, so dividing by 1e3 gives
        // seconds.
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
      }
    }
  }
};

// Registration happens here rather than at static initialization, so each process registers only
// when it is about to run.
std::map<std::string, double> run_benchmarks() {
  register_all();
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  return collector.seconds;
}

// The single-thread medians, from a child process whose pool has one worker.
// Arguments (a --benchmark_filter, say) are passed on.
std::map<std::string, double> single_thread_medians(const std::string& self, int argc, char** argv) {
  std::map<std::string, double> medians;
  // The environment prefix gives the child a one-worker pool and the single role. The path and
  // every argument are single-quoted for the shell.
  std::string command = std::string("TARNWICK_THREADS=1 ") + kRoleVariable + "=single '" + self + "'";
  for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return medians;
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    char name[400];
    double seconds;
    // The child prints one name, a tab and the seconds per line. Lines that do not parse are
    // skipped, and names are capped at 399 characters.
    if (std::sscanf(line, "%399[^\t]\t%lf", name, &seconds) == 2) medians[name] = seconds;
  }
  pclose(child);
  return medians;
}

// Maps the shared zstd reference label to the matching benchmark name. The memcpy and XXH3_128bits
// labels already are benchmark names.
std::string reference_key(const std::string& op, const std::string& reference) {
  if (reference == "zstd one-shot per frame") return op == "decompress" ? "zstd decompress" : "zstd compress";
  return reference;
}

void print_table(const std::map<std::string, double>& two, const std::map<std::string, double>& one) {
  std::printf("\nEncoding primitives on 64 MiB inputs, %zu pool threads (medians of 5; GB/s of the\n"
              "float32 tensor's 64 MiB; ratio = reference time / operation time; speedup = one\n"
              "thread's time / the pool's time)\n\n",
              pool_concurrency());
  std::printf("%-26s %-10s %8s  %-24s %8s %6s  %8s %7s\n", "operation", "input", "GB/s", "reference",
              "GB/s", "ratio", "1-thread", "speedup");
  // Targets: ratio at least 0.9; speedup at least 1.7 (marked * when missed).
  auto gbps = [](double seconds) { return seconds > 0 ? kTensorBytes / seconds / 1e9 : 0.0; };
  // Returns 0 for a missing name, for example a filtered benchmark or a child that printed
  // nothing. That 0 then prints as 0 GB/s, ratio and speedup.
  auto get = [](const std::map<std::string, double>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  for (const Row& row : rows()) {
    for (const Input& in : inputs()) {
      const double op = get(two, key(row.op, in.name));
      const double ref = get(two, key(reference_key(row.op, row.reference), in.name));
      const double single = get(one, key(row.op, in.name));
      // For example, a reference at 10 ms and an operation at 12 ms give 0.83, which is marked *.
      // A single-thread time of 40 ms against 20 ms on the pool gives a speedup of 2.00.
      const double ratio = op > 0 ? ref / op : 0.0;
      const double speedup = op > 0 ? single / op : 0.0;
      std::printf("%-26s %-10s %8.2f  %-24s %8.2f %5.2f%s  %8.2f %6.2f%s\n", row.op.c_str(), in.name.c_str(),
                  gbps(op), row.reference.c_str(), gbps(ref), ratio, ratio < 0.9 ? "*" : " ", gbps(single),
                  speedup, speedup < 1.7 ? "*" : " ");
    }
  }
  std::printf("\n");
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  // The unmodified arguments are kept for the child, which adds the interleave flag itself when it
  // runs this same main.
  const std::vector<char*> original(argv, argv + argc);
  std::vector<char*> args = original;
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  const char* role = std::getenv(tarnwick::kRoleVariable);
  if (role != nullptr && std::string(role) == "single") {
    for (const auto& [name, seconds] : tarnwick::run_benchmarks()) std::printf("%s\t%.9f\n", name.c_str(), seconds);
    return 0;
  }
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for the '\0' written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::fprintf(stderr, "measuring with one thread...\n");
  // The single-thread child runs to completion before this process registers and runs its own
  // benchmarks, so the two never compete for the machine.
  const auto one = tarnwick::single_thread_medians(self, static_cast<int>(original.size()),
                                                  const_cast<char**>(original.data()));
  std::fprintf(stderr, "measuring with the pool...\n");
  const auto two = tarnwick::run_benchmarks();
  tarnwick::print_table(two, one);
  tarnwick::print_levels(two);
  return 0;
}
