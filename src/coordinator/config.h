#pragma once
// The validated constructor settings, immutable once built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "format/dtype.h"
#include "format/error.h"
#include "format/settings.h"
#include "storage/s3_config.h"

namespace tarnwick {

class StorageBackend;

struct CoordinatorConfig {
  RetentionPolicy retention;
  LineageConfig lineage;
  CompressionAlgo compression = CompressionAlgo::zstd(3);
  double delta_max_ratio = 0.95;
  // Present means the merger thread runs.
  std::optional<std::uint64_t> merge_stride;
  std::uint64_t merge_max_chain = 10;
  std::uint32_t world_size = 1;
  std::uint32_t rank = 0;
  // The bucket mirror; present only when a bucket is configured.
  std::shared_ptr<StorageBackend> remote;
  std::optional<S3Config> s3;
  // Present only when a bucket is configured.
  std::optional<std::uint64_t> sync_every_n_saves;
  DTypePolicy save_dtype;
  bool async_save = true;
  bool keep_base_in_memory = true;
};

// Refuses settings no store can work with, before anything is created:
// a zstd level outside zstd's own range, a delta_max_ratio that is NaN or
// negative. Invalid configuration errors that name the setting and what
// it may be.
Result<void> check_config(const CoordinatorConfig& config);

}  // namespace tarnwick
