#pragma once
// A store with a full snapshot and deltas of it holding every kind of
// record, for the merge tests: a tensor rewritten every step (Full), slight
// changes to float32 (a shuffled DeltaXor) and to bytes (an unshuffled
// one), an unchanged tensor (Skipped), a tied copy (Alias) and tensors cast
// to bf16, fp16 and fp8 (with a scale).

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coordinator/core.h"
#include "runtime/reused_buffers.h"
#include "merger/full_merge.h"
#include "storage/faulty_storage.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick::merge_test {

inline ReusedBytes random_floats(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  ReusedBytes bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const float value = normal(generator);
    std::memcpy(bytes.data() + 4 * i, &value, 4);
  }
  return bytes;
}

// A few elements of a float32 tensor nudged, as one training step would.
inline void nudge(ReusedBytes& floats, std::uint64_t step) {
  for (std::size_t i = step; i * 4 < floats.size(); i += 97) {
    float value;
    std::memcpy(&value, floats.data() + 4 * i, 4);
    value += 1e-3f;
    std::memcpy(floats.data() + 4 * i, &value, 4);
  }
}

inline TensorData tensor(std::string name, std::string dtype, const ReusedBytes& data) {
  const std::size_t width = tensor_element_size(dtype).value_or(1);
  return TensorData{std::move(name), {data.size() / width}, std::move(dtype), data};
}

struct MergeFixture {
  ScratchDir dir;
  std::shared_ptr<FaultyStorage> storage =
      std::make_shared<FaultyStorage>(std::make_shared<LocalStorage>(dir.path()));
  std::shared_ptr<Core> core;
  ReusedBytes moving = random_floats(4096, 1);
  ReusedBytes bytes = random_floats(2048, 2);
  const ReusedBytes frozen = random_floats(2048, 3);
  ReusedBytes cast = random_floats(4096, 4);

  explicit MergeFixture(CoordinatorConfig config = {}) {
    config.async_save = false;
    config.retention.full_snapshot_every_steps = 1'000'000;
    config.retention.max_deltas_per_full = 1'000;
    config.lineage.rollback_interval_steps = 0;
    config.save_dtype = *DTypePolicy::from_rules(
        {{"bf16/*", "bf16"}, {"fp16/*", "fp16"}, {"fp8/*", "fp8"}});
    core = std::make_shared<Core>(config, storage, *open_manifest(*storage, config));
  }

  MergeStore merge_store() const {
    return {core->storage, core->catalogue, core->inflight, core->pending_deletes,
            core->set_aside_files, core->config.compression};
  }

  std::vector<TensorData> state(std::uint64_t step) {
    if (step > 0) {
      nudge(moving, step);
      nudge(cast, step);
      bytes[step % bytes.size()] ^= 0x5a;
    }
    return {tensor("full", "float32", random_floats(2048, 100 + step)),
            tensor("moving", "float32", moving),
            tensor("bytes", "uint8", bytes),
            tensor("frozen", "int64", frozen),
            tensor("tied", "float32", moving),
            tensor("bf16/w", "float32", cast),
            tensor("fp16/w", "float32", cast),
            tensor("fp8/w", "float32", cast)};
  }

  Uuid save(std::uint64_t step, Metadata metadata = {}) {
    const Uuid id = *Uuid::new_v4();
    EXPECT_TRUE(core->save_sync(id, step, state(step), std::move(metadata)));
    return id;
  }

  std::map<std::string, ReusedBytes> load(const Uuid& id) {
    Result<LoadedTensors> loaded = core->load(id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? std::map<std::string, ReusedBytes>(loaded->begin(), loaded->end())
                  : std::map<std::string, ReusedBytes>{};
  }

  std::vector<Snapshot> snapshots() {
    const Manifest m = manifest();
    return {m.snapshots.begin(), m.snapshots.end()};
  }

  Manifest manifest() { return core->catalogue->current().manifest; }

  // Changes the catalogue in memory only, as another process's manifest
  // read back would.
  void change(const std::function<void(Manifest&)>& fn) {
    Manifest m = manifest();
    fn(m);
    core->catalogue->replace(std::move(m));
  }

  Manifest manifest_on_disk() { return *open_manifest(*storage, core->config); }

  // Every file of the store, relative to its root; its locks aside.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      std::string file = entry.path().lexically_relative(dir.path()).string();
      if (entry.is_regular_file() && !file.starts_with("locks/")) out.insert(std::move(file));
    }
    return out;
  }
};

}  // namespace tarnwick::merge_test
