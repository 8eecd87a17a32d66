#pragma once
// Where a record's stored bytes are: the one lookup that loads, saves
// (reading their base), merges and verification share.

#include <optional>
#include <string>

#include "format/error.h"
#include "format/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// The record's stored bytes: read_range(pack_file, offset, compressed_size)
// when all of them come back; else (no pack, or the range does not lie
// inside it) its filename object (the older layout), cut to compressed_size
// when that fits; else Checkpoint not found "No filename for tensor
// '{name}'". Errors of the reads themselves are returned as they are.
Result<RangeRead> read_payload(const TensorEntry& entry, const std::optional<std::string>& pack_file,
                               StorageBackend& storage);

}  // namespace tarnwick
