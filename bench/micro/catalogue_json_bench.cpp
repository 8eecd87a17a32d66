// The catalogue's JSON against the libraries that could read and write it,
// on the catalogue of bench f after its first save: one snapshot of 10,000
// tensors of 16 KiB (3.4 MB of compact JSON). "tarnwick" rows are what the
// store runs (format/manifest_json: records to text and back). The library
// rows do less than that and so bound what a library-based reader or writer
// could reach: nlohmann-json's SAX parse with a handler that builds nothing,
// its parse into its own tree, its dump of records turned into its tree and
// of a tree already built; simdjson's on-demand walk over every value with
// strings copied out (no records). Prints Google Benchmark's table.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#ifdef TARNWICK_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "format/manifest_json.h"

namespace tarnwick {
namespace {

// Builds one snapshot with a single rank, keyed 0, that holds 10,000 tensor records. The rank
// totals are summed in the same loop, so they always agree with the records: total_raw ends at
// 10,000 × 16,384 = 163,840,000 and full_count at 10,000.
Manifest catalogue() {
  RankEntry rank;
  rank.pack_file = "snapshots/67e55044-10b1-426f-9247-bb680e5fe0c8/rank_0.pack";
  for (std::uint64_t i = 0; i < 10'000; ++i) {
    TensorEntry t;
    t.name = "blocks." + std::to_string(i) + ".param";
    t.shape = {4096};
    t.dtype = "float32";
    // The stride of 15,200 is larger than the largest compressed_size, 15,100 + 96 = 15,196, so no
    // two records overlap. For example, record 0 covers 4,096..19,195 and record 1 starts at
    // 19,296.
    t.offset = 4096 + i * 15'200;
    t.compressed_size = 15'100 + i % 97;
    t.raw_size = 16'384;
    t.hash_raw = "000102030405060708090a0b0c0d0e0f";
    t.hash_compressed = "101112131415161718191a1b1c1d1e1f";
    t.shuffled = true;
    rank.tensors.push_back(std::move(t));
    // The total is read through back() because t has already been moved into the vector.
    rank.total_compressed += rank.tensors.back().compressed_size;
    rank.total_raw += 16'384;
    ++rank.full_count;
  }
  Snapshot s;
  // The id is the same string that appears as the directory in pack_file above.
  s.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  s.step = 1;
  // The rank map's key is the number 0, and tree_of looks it up with at(0).
  s.ranks = {{0, std::move(rank)}};
  s.compression = CompressionAlgo::zstd(3);
  s.finalized = true;
  Manifest m;
  m.snapshots = {std::move(s)};
  return m;
}

// A function-local static, so the catalogue is built on the first call and every later benchmark
// reuses it.
const Manifest& records() {
  static const Manifest m = catalogue();
  return m;
}

// The store's own text for the catalogue, built once. Every reader parses it, finish() takes its
// size as the bytes per iteration, and write_nlohmann_dump_only compares nlohmann's output against
// it.
const std::string& text() {
  static const std::string t = *manifest_to_json(records());
  return t;
}

// Each iteration counts the size of the store's text for readers and writers alike, so every row's
// throughput is in the same unit, whatever the row builds.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void read_tarnwick(benchmark::State& state) {
  // A view over the static string, so no copy is made or timed per iteration.
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text().data()), text().size());
  // The Result is destroyed inside each iteration, so freeing the parsed manifest is timed along
  // with the parse.
  for (auto _ : state) benchmark::DoNotOptimize(manifest_from_json(bytes));
  finish(state);
}

void write_tarnwick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(manifest_to_json(records()));
  finish(state);
}

// Every value callback returns true, so the parse runs to the end while storing nothing; this row
// times nlohmann's tokenizing alone. Only parse_error returns false, which stops the parse.
struct NullHandler : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void read_nlohmann_sax(benchmark::State& state) {
  for (auto _ : state) {
    // The handler holds no state, so building it in each iteration costs only its construction.
    NullHandler handler;
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(text(), &handler));
  }
  finish(state);
}

void read_nlohmann_tree(benchmark::State& state) {
  // ordered_json keeps members in their input order, the same tree type that tree_of builds for
  // the write rows.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text()));
  finish(state);
}

// An absent optional becomes JSON null and a present one becomes a string, matching how the store
// writes its optional text fields.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The same members in the same order as the store writes them.
nlohmann::ordered_json tree_of(const Manifest& m) {
  // Reads only the first snapshot and rank 0, which is all that catalogue() creates. Fields the
  // catalogue never sets are written as fixed null or empty values.
  const Snapshot& s = *m.snapshots.begin();
  const RankEntry& r = s.ranks.at(0);
  nlohmann::ordered_json tensors = nlohmann::ordered_json::array();
  for (const TensorEntry& t : r.tensors) {
    // Each brace list of pairs becomes a JSON object, and ordered_json keeps the member order
    // listed here.
    tensors.push_back({{"name", t.name},
                       {"shape", t.shape},
                       {"dtype", t.dtype},
                       {"original_dtype", optional_json(t.original_dtype)},
                       {"quant_scale", nullptr},
                       {"storage", tensor_storage_name(t.storage)},
                       {"alias_of", optional_json(t.alias_of)},
                       {"filename", optional_json(t.filename)},
                       {"offset", t.offset},
                       {"compressed_size", t.compressed_size},
                       {"raw_size", t.raw_size},
                       {"hash_raw", t.hash_raw},
                       {"hash_compressed", optional_json(t.hash_compressed)},
                       {"shuffled", t.shuffled}});
  }
  nlohmann::ordered_json rank = {{"rank", r.rank},
                                 {"tensors", std::move(tensors)},
                                 {"pack_file", optional_json(r.pack_file)},
                                 {"total_compressed", r.total_compressed},
                                 {"total_raw", r.total_raw},
                                 {"skipped_count", r.skipped_count},
                                 {"delta_count", r.delta_count},
                                 {"full_count", r.full_count}};
  // The rank key is the string "0" because JSON object keys are strings. The compression member is
  // spelled out as Zstd with a level, which matches the zstd(3) set in catalogue().
  nlohmann::ordered_json snapshot = {{"id", s.id.to_string()},
                                     {"step", s.step},
                                     {"created_at", format_rfc3339(s.created_at)},
                                     {"ranks", {{"0", std::move(rank)}}},
                                     {"base_snapshot_id", nullptr},
                                     {"metadata", nlohmann::ordered_json::object()},
                                     {"compression", {{"Zstd", {{"level", s.compression.level}}}}},
                                     {"finalized", s.finalized}};
  // The top-level members, in the store's order, closing the tree that dump() must turn into
  // exactly text().
  return {{"format_version", m.format_version},
          {"world_size", m.world_size},
          {"snapshots", {std::move(snapshot)}},
          {"retention",
           {{"max_full_snapshots", m.retention.max_full_snapshots},
            {"max_deltas_per_full", m.retention.max_deltas_per_full},
            {"full_snapshot_every_steps", m.retention.full_snapshot_every_steps},
            {"max_total_snapshots", nullptr}}},
          {"lineage",
           {{"rollback_interval_steps", m.lineage.rollback_interval_steps},
            {"max_rollback_snapshots", m.lineage.max_rollback_snapshots}}}};
}

void write_nlohmann_from_records(benchmark::State& state) {
  // Times converting the records into a tree and dumping it, the full cost a writer based on
  // nlohmann-json would pay.
  for (auto _ : state) benchmark::DoNotOptimize(tree_of(records()).dump());
  finish(state);
}

void write_nlohmann_dump_only(benchmark::State& state) {
  // The tree is built once, outside the loop, so only dump() is timed.
  const nlohmann::ordered_json tree = tree_of(records());
  // If the output does not equal the store's text, the row is marked as an error, and the loop
  // that follows runs no iterations.
  if (tree.dump() != text()) state.SkipWithError("nlohmann-json's text differs from the store's");
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  finish(state);
}

#ifdef TARNWICK_BENCH_SIMDJSON
// Recurses over every value in document order, as on-demand parsing requires: each field's value
// is consumed before the loop moves to the next field. The returned count depends on every key,
// string, number, boolean and null, so none of the reads can be optimized away.
std::size_t walk(simdjson::ondemand::value value) {
  std::size_t seen = 0;
  switch (value.type().value()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) {
        // The key is copied into a std::string to match the cost of building records.
        seen += std::string(field.unescaped_key().value()).size();
        seen += walk(field.value().value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) seen += walk(element.value());
      break;
    case simdjson::ondemand::json_type::string:
      seen += std::string(value.get_string().value()).size();
      break;
    case simdjson::ondemand::json_type::number:
      seen += value.get_uint64().value() & 1;
      break;
    case simdjson::ondemand::json_type::boolean:
      seen += value.get_bool().value();
      break;
    case simdjson::ondemand::json_type::null:
      seen += value.is_null().value();
      break;
  }
  return seen;
}

void read_simdjson_ondemand(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    // Building the padded copy is inside the timed loop, so its cost counts against simdjson.
    const simdjson::padded_string padded(text());  // the copy a reader of stored bytes makes
    // The parser is declared outside the loop, so its internal buffers are reused across
    // iterations.
    auto document = parser.iterate(padded);
    benchmark::DoNotOptimize(walk(document.get_value().value()));
  }
  finish(state);
}
#endif

void configure(benchmark::internal::Benchmark* b) {
  // Reports in milliseconds of wall time. Each benchmark runs at least 0.5 s per repetition, five
  // repetitions, and only the aggregates across repetitions are reported.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(read_tarnwick)->Apply(configure);
BENCHMARK(read_nlohmann_sax)->Apply(configure);
BENCHMARK(read_nlohmann_tree)->Apply(configure);
#ifdef TARNWICK_BENCH_SIMDJSON
BENCHMARK(read_simdjson_ondemand)->Apply(configure);
#endif
BENCHMARK(write_tarnwick)->Apply(configure);
BENCHMARK(write_nlohmann_from_records)->Apply(configure);
BENCHMARK(write_nlohmann_dump_only)->Apply(configure);

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  // A writable char array because the argument vector is of char*. It is inserted right after the
  // program name, so the user's own arguments follow it unchanged.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  // Initialize consumes the flags it recognizes and lowers count to match.
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
