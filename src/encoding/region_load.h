#pragma once
// Part of one tensor record decoded: a range of its elements, for loads of
// a region of a global tensor. See frame_plan.h for which bytes are read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/load_pipeline.h"
#include "encoding/payload_reader.h"
#include "format/bytes.h"
#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"

namespace tarnwick {

// Bytes per element of a record as stored (raw_size over its element
// count); none for a record whose sizes do not divide (then only whole
// loads apply).
std::optional<std::uint64_t> stored_element_bytes(const TensorEntry& record);

// Elements [begin, end) of the record as stored, before any cast back,
// written into out ((end - begin) stored elements). When the record lists
// its frames only the frames that hold them are read and decompressed, each
// checked against its own hash first; otherwise the whole payload is read
// and checked as a load checks it (hash_compressed, or hash_raw for a delta)
// and cut. A DeltaXor record's frames are applied to the same elements of
// its base record, which is read the same way; a Skipped one reads them
// from its base. Never returns bytes that were not checked. Returns how many
// payload bytes were read from the store. ahead holds the reads of
// element_reads(entry, ..., begin, end) that a PayloadReader made, in that
// order (a part not read ahead is read here). Errors as
// load_tensor_raw_into.
Result<std::uint64_t> load_elements_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                                             CompressionAlgo compression,
                                             const std::optional<std::string>& pack_file,
                                             const LoadContext& context, std::uint64_t begin, std::uint64_t end,
                                             MutableByteSpan out, TakenPayloads ahead = {});

// The parts of a Full record's payload that load_elements_raw_into reads
// for elements [begin, end) from the record's own pack, for a PayloadReader
// to read ahead; none for the records it reads otherwise. pack_file must
// outlive the reader.
std::vector<PayloadToRead> element_reads(const TensorEntry& entry, const std::optional<std::string>* pack_file,
                                         std::uint64_t begin, std::uint64_t end);

}  // namespace tarnwick
