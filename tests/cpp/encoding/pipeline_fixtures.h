#pragma once
// Tensors and stored ranks for the save and load pipeline tests.

#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/memory_storage.h"
#include "encoding/load_pipeline.h"
#include "encoding/save_pipeline.h"
#include "format/dtype.h"
#include "encoding/tensor.h"

namespace tarnwick::pipeline_test {

inline TensorData tensor(std::string name, std::string dtype, ReusedBytes data) {
  const std::size_t width = tensor_element_size(dtype).value_or(1);
  return TensorData{std::move(name), {data.size() / width}, std::move(dtype), std::move(data)};
}

// Incompressible bytes, different for every seed.
inline ReusedBytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  ReusedBytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// float32 values like trained weights: small, normally distributed.
inline ReusedBytes weights(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  ReusedBytes bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const float value = dist(rng);
    std::memcpy(bytes.data() + 4 * i, &value, 4);
  }
  return bytes;
}

inline ReusedBytes floats(std::initializer_list<float> values) {
  ReusedBytes bytes(values.size() * 4);
  std::size_t at = 0;
  for (float v : values) {
    std::memcpy(bytes.data() + at, &v, 4);
    at += 4;
  }
  return bytes;
}

// A training step's worth of change: one byte in every `stride` flipped in
// its low bits.
inline ReusedBytes nudged(ReusedBytes bytes, std::size_t stride = 64) {
  for (std::size_t i = 0; i < bytes.size(); i += stride) bytes[i] ^= 0x01;
  return bytes;
}

// Stores a rank the way a pack holds it: payloads back to back from byte
// 32, records' offsets set to match. Returns the records.
inline std::vector<TensorEntry> store_rank(StorageBackend& storage, const std::string& key,
                                           EncodedRank rank) {
  ReusedBytes object(32, 0);
  for (std::size_t i = 0; i < rank.records.size(); ++i) {
    if (rank.payloads[i].empty()) continue;
    rank.records[i].offset = object.size();
    object.insert(object.end(), rank.payloads[i].begin(), rank.payloads[i].end());
  }
  (void)storage.put(key, object);
  return rank.records;
}

inline BaseCache base_cache(std::shared_ptr<MemoryStorage> storage, const std::string& pack_file,
                            const std::vector<TensorEntry>& records, CompressionAlgo compression) {
  BaseCache base{pack_file, compression, std::move(storage), {}, nullptr};
  for (const TensorEntry& record : records) base.entries.emplace(record.name, record);
  return base;
}

inline const DTypePolicy kNoRules{};

inline Uuid uuid(std::uint8_t n) {
  Uuid id;
  id.bytes[15] = n;
  return id;
}

// A few snapshots of one rank in memory, saved through the save pipeline
// and loaded back the way the load path does it.
class MiniStore {
 public:
  struct Snapshot {
    std::optional<Uuid> base;
    CompressionAlgo compression;
    std::string pack;
    std::vector<TensorEntry> records;
  };

  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::map<Uuid, Snapshot> snapshots;

  const std::vector<TensorEntry>& save(const Uuid& id, const std::vector<TensorData>& tensors,
                                       std::optional<Uuid> base = std::nullopt,
                                       const DTypePolicy& policy = kNoRules,
                                       CompressionAlgo algo = CompressionAlgo::zstd(3)) {
    std::optional<BaseCache> cache;
    if (base) {
      const Snapshot& b = snapshots.at(*base);
      cache = pipeline_test::base_cache(storage, b.pack, b.records, b.compression);
    }
    EncodedRank rank =
        encode_rank(tensors, cache ? &*cache : nullptr, SaveSettings{policy, algo, 0.95}).value();
    const std::string pack = "snapshots/" + id.to_string() + "/rank_0.pack";
    Snapshot& s = snapshots[id];
    s = {base, algo, pack, store_rank(*storage, pack, std::move(rank))};
    return s.records;
  }

  BaseLookup lookup() {
    return [this](const Uuid& id, const std::string& name) -> Result<BaseRecord> {
      auto found = snapshots.find(id);
      if (found == snapshots.end()) {
        return Err(TarnwickError::checkpoint_not_found("Base snapshot " + id.to_string()));
      }
      for (const TensorEntry& record : found->second.records) {
        if (record.name == name) return BaseRecord{record, found->second.compression, found->second.pack};
      }
      return Err(TarnwickError::checkpoint_not_found("Tensor '" + name + "' not in base snapshot " +
                                                     id.to_string()));
    };
  }

  BaseView view_of(const Uuid& id) {
    const Snapshot& s = snapshots.at(id);
    BaseView view{id, {}, s.compression, s.pack};
    for (const TensorEntry& record : s.records) view.entries.emplace(record.name, record);
    return view;
  }

  // Every tensor of the snapshot by name, aliases resolved from their
  // targets; with_view decides whether base records come from a BaseView
  // or from the lookup.
  Result<std::map<std::string, ReusedBytes>> load(const Uuid& id, bool with_view = true) {
    const Snapshot& s = snapshots.at(id);
    std::optional<BaseView> view;
    if (with_view && s.base) view = view_of(*s.base);
    LoadContext context{s.base, s.compression, s.pack, view ? &*view : nullptr, lookup(), *storage};
    std::map<std::string, ReusedBytes> tensors;
    std::vector<LoadTarget> targets;
    for (const TensorEntry& record : s.records) {
      if (record.storage == TensorStorage::Alias) continue;
      TRY(std::uint64_t size, loaded_size(record));
      ReusedBytes& bytes = tensors[record.name];
      bytes.resize(size);
      targets.push_back({&record, bytes});
    }
    TRY_VOID(load_in_pool(targets, context));
    for (const TensorEntry& record : s.records) {
      if (record.storage == TensorStorage::Alias) tensors[record.name] = tensors.at(*record.alias_of);
    }
    return tensors;
  }
};

}  // namespace tarnwick::pipeline_test
