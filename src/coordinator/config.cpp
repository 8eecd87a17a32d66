/*
 * Refuses settings that cannot work, in a fixed order: the zstd level is checked first, then
 * delta_max_ratio, and only the first failure is returned.
 */
#include "coordinator/config.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "encoding/compression.h"

namespace tarnwick {

Result<void> check_config(const CoordinatorConfig& config) {
  // Only zstd levels are range-checked; if zstd_level_range gave 1..22, level 23 would be refused
  // with "1..22" in the message.
  if (config.compression.is_zstd()) {
    const LevelRange levels = zstd_level_range();
    const int level = config.compression.level;
    if (level < levels.min || level > levels.max) {
      return Err(TarnwickError::invalid_config(
          "compression_level " + std::to_string(level) + " is outside zstd's levels " +
          std::to_string(levels.min) + ".." + std::to_string(levels.max) +
          " (0 stores payloads uncompressed; negative levels are faster and compress less)"));
    }
  }
  // NaN compares false with everything, so it must be named.
  if (std::isnan(config.delta_max_ratio) || config.delta_max_ratio < 0) {
    // %g prints NaN as "nan" and -0.5 as "-0.5"; any double it prints fits in 32 bytes.
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", config.delta_max_ratio);
    return Err(TarnwickError::invalid_config(
        std::string("delta_max_ratio must be a number of 0 or more (a tensor is stored as a delta "
                    "when the delta compresses below that fraction of the full payload), not ") +
        shown));
  }
  return {};
}

}  // namespace tarnwick
