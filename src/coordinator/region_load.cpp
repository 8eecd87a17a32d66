// Loading regions of global tensors from a snapshot of any world size.
//
// 1. Under the manifest lock the record is found and the snapshot and its
//    base are pinned until the load returns, as for a load of one rank.
// 2. Every request is matched to its pieces: the records of its name in
//    every rank (an alias stands for its target's bytes at its own place).
//    The region must lie inside the global shape and the pieces that
//    overlap it must cover it; a name without a placement saved by several
//    ranks is this rank's own. All of this is checked before any read.
// 3. Each (request, piece) pair is decoded in parallel: the piece's
//    elements from the first to the last the region needs (only the frames
//    that hold them where the record lists its frames), cast back, then
//    copied row by row into the caller's buffer (or decoded straight into
//    it where the part is one run of it). A reader thread reads the frames
//    of the tasks ahead of them, in their order. Pieces do not overlap
//    (finalization checked it), so no two tasks write the same bytes.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/core.h"
#include "encoding/buffer.h"
#include "encoding/cast.h"
#include "encoding/payload_reader.h"
#include "encoding/region_load.h"
#include "format/box.h"
#include "format/dtype.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

struct Piece {
  std::uint32_t rank = 0;
  const RankEntry* part = nullptr;
  const TensorEntry* place = nullptr;  // where it lies (its own record)
  const TensorEntry* bytes = nullptr;  // whose bytes (an alias's target)
};

struct Task {
  std::size_t request = 0;
  Piece piece;
  Box region;  // of the request
  Box part;    // the piece's share of it
  // Where the part lies: bytes [lo, hi) of the piece (in the caller's
  // dtype) hold it, in `runs` runs of the caller's buffer, the first at
  // first_dst.
  std::uint64_t lo = 0, hi = 0, runs = 0, first_dst = 0;
};

// The task's extent in the piece and in the caller's buffer.
void measure(Task& task, std::uint64_t width) {
  task.lo = ~std::uint64_t{0};
  task.hi = task.runs = task.first_dst = 0;
  for_each_run(task.part, piece_box(*task.piece.place), task.region, width,
               [&](std::uint64_t src, std::uint64_t dst, std::uint64_t length) {
                 task.lo = std::min(task.lo, src);
                 task.hi = std::max(task.hi, src + length);
                 if (task.runs++ == 0) task.first_dst = dst;
               });
}

std::string rank_list(const std::vector<std::uint32_t>& ranks) {
  std::string text;
  for (const std::uint32_t rank : ranks) text += (text.empty() ? "" : ", ") + std::to_string(rank);
  return text;
}

// The non-alias record an alias chain of a rank ends at; null when it ends
// nowhere.
const TensorEntry* target_of(const RankEntry& part, const TensorEntry& record) {
  const TensorEntry* at = &record;
  for (std::size_t hops = 0; at->storage == TensorStorage::Alias && hops <= part.tensors.size(); ++hops) {
    if (!at->alias_of) return nullptr;
    const auto found = std::ranges::find(part.tensors, *at->alias_of, &TensorEntry::name);
    if (found == part.tensors.end()) return nullptr;
    at = &*found;
  }
  return at->storage == TensorStorage::Alias ? nullptr : at;
}

// Base records of the piece's own rank, looked up in the manifest.
BaseLookup lookup_for(Core& core, std::uint32_t rank) {
  return [&core, rank](const Uuid& base_id, const std::string& name) -> Result<BaseRecord> {
    const Manifest manifest = core.catalogue->current().manifest;
    const Snapshot* base = manifest.find(base_id);
    if (base == nullptr) return Err(TarnwickError::checkpoint_not_found("Base snapshot " + base_id.to_string()));
    const auto r = base->ranks.find(rank);
    if (r == base->ranks.end()) {
      return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(rank) + " not in base snapshot " +
                                                     base_id.to_string()));
    }
    for (const TensorEntry& record : r->second.tensors) {
      if (record.name == name) return BaseRecord{record, base->compression, r->second.pack_file};
    }
    return Err(TarnwickError::checkpoint_not_found("Tensor '" + name + "' not in base snapshot " +
                                                   base_id.to_string()));
  };
}

TarnwickError bad_region(const RegionRequest& request, const Box& region, std::string why) {
  return TarnwickError::invalid_config("region " + box_text(region) + " of tensor '" + request.name + "': " +
                                       std::move(why));
}

// Step 2 for one request: its region and the pieces that overlap it.
Result<void> plan_request(const Snapshot& snapshot, std::uint32_t own_rank, std::size_t index,
                          const RegionRequest& request, const std::vector<Piece>& found, std::vector<Task>& tasks) {
  const std::string id = snapshot.id.to_string();
  if (found.empty()) {
    return Err(TarnwickError::checkpoint_not_found("tensor '" + request.name + "' is not in snapshot " + id +
                                                   " (no rank saved it)"));
  }
  std::vector<Piece> pieces;
  const bool placed = found.front().place->global_shape.has_value();
  if (placed) {
    pieces = found;
  } else if (found.size() == 1) {
    pieces = found;
  } else {
    std::vector<std::uint32_t> holders;
    for (const Piece& piece : found) {
      holders.push_back(piece.rank);
      if (piece.rank == own_rank) pieces = {piece};
    }
    if (pieces.empty()) {
      return Err(TarnwickError::checkpoint_not_found(
          "tensor '" + request.name + "' was saved by ranks " + rank_list(holders) +
          " of snapshot " + id + " without a placement, each its own; rank " + std::to_string(own_rank) +
          " did not save it (the snapshot was written at world_size " +
          std::to_string(world_size_of(snapshot, 0)) + ")"));
    }
  }
  const TensorEntry& first = *pieces.front().place;
  const std::vector<std::uint64_t> global = placed ? *first.global_shape : first.shape;
  const std::string dtype = first.original_dtype.value_or(first.dtype);
  Box region{request.offsets.value_or(std::vector<std::uint64_t>(global.size(), 0)), request.shape.value_or(global)};
  if (region.offsets.size() != global.size() || region.shape.size() != global.size()) {
    return Err(bad_region(request, region,
                          "it has " + std::to_string(region.shape.size()) + " dimensions and the tensor " +
                              std::to_string(global.size()) + " (global shape " + shape_text(global) + ")"));
  }
  if (!region.inside(global)) {
    return Err(bad_region(request, region, "it lies outside the global shape " + shape_text(global)));
  }
  if (request.dtype && *request.dtype != dtype) {
    return Err(bad_region(request, region, "the buffer is of " + *request.dtype + ", the tensor of " + dtype));
  }
  const std::optional<std::size_t> width = tensor_element_size(dtype);
  if (!width) return Err(bad_region(request, region, "its dtype " + dtype + " has no known element size"));
  if (request.out.size() != region.volume() * *width) {
    return Err(bad_region(request, region,
                          "the buffer holds " + std::to_string(request.out.size()) + " bytes, the region " +
                              std::to_string(region.volume() * *width) + " (" + dtype + ")"));
  }
  std::uint64_t covered = 0;
  std::vector<std::uint32_t> ranks;
  for (const Piece& piece : pieces) {
    const std::optional<Box> part = intersect(piece_box(*piece.place), region);
    if (!part) continue;
    covered += part->volume();
    ranks.push_back(piece.rank);
    tasks.push_back({index, piece, region, *part});
  }
  if (covered != region.volume()) {
    return Err(TarnwickError::checkpoint_not_found(
        "region " + box_text(region) + " of tensor '" + request.name + "' in snapshot " + id + ": the pieces" +
        (ranks.empty() ? std::string() : " on ranks " + rank_list(ranks)) + " hold " + std::to_string(covered) +
        " of its " + std::to_string(region.volume()) + " elements"));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> Core::load_regions(const Uuid& id, std::vector<RegionRequest>& requests) {
  Snapshot snapshot;
  std::optional<PinGuard> pins;
  const bool listed = catalogue->read([&](const Manifest& manifest) {
    const Snapshot* found = manifest.find(id);
    if (found == nullptr) return false;
    snapshot = *found;
    std::vector<Uuid> ids{snapshot.id};
    if (snapshot.base_snapshot_id) ids.push_back(*snapshot.base_snapshot_id);
    pins.emplace(inflight->pin(std::move(ids)));
    return true;
  });
  if (!listed) return Err(TarnwickError::checkpoint_not_found("Snapshot " + id.to_string()));
  if (snapshot.ranks.empty()) {
    return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(config.rank) + " not found in snapshot " +
                                                   id.to_string()));
  }

  std::map<std::string, std::vector<Piece>> by_name;
  for (const auto& [number, part] : snapshot.ranks) {
    for (const TensorEntry& record : part.tensors) {
      by_name[record.name].push_back({number, &part, &record, target_of(part, record)});
    }
  }
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto found = by_name.find(requests[i].name);
    TRY_VOID(plan_request(snapshot, config.rank, i, requests[i],
                          found == by_name.end() ? std::vector<Piece>{} : found->second, tasks));
  }
  for (const Task& task : tasks) {
    if (task.piece.bytes == nullptr) {
      return Err(TarnwickError::checkpoint_not_found("Alias '" + task.piece.place->name + "' of rank " +
                                                     std::to_string(task.piece.rank) + " has no target"));
    }
  }

  std::vector<BaseLookup> lookups;
  std::map<std::uint32_t, std::size_t> lookup_of;
  for (const auto& [number, part] : snapshot.ranks) {
    lookup_of[number] = lookups.size();
    lookups.push_back(lookup_for(*this, number));
  }
  // The frames each task needs are read ahead of the tasks, in their order,
  // so that workers decode while the disk reads.
  std::vector<std::vector<PayloadToRead>> reads;
  for (Task& task : tasks) {
    const std::uint64_t width = *tensor_element_size(task.piece.place->original_dtype.value_or(task.piece.place->dtype));
    measure(task, width);
    reads.push_back(element_reads(*task.piece.bytes, &task.piece.part->pack_file, task.lo / width, task.hi / width));
  }
  PayloadReader reader(std::move(reads), *storage);
  std::atomic<std::uint64_t> bytes_read{0};
  TRY_VOID(run_in_pool([&]() -> Result<void> {
    return parallel_for(tasks.size(), [&](std::size_t t) -> Result<void> {
      TakenPayloads ahead = reader.take(t);
      const Task& task = tasks[t];
      const Piece& piece = task.piece;
      const TensorEntry& record = *piece.bytes;
      const Box box = piece_box(*piece.place);
      const std::string& dtype = piece.place->original_dtype.value_or(piece.place->dtype);
      const std::uint64_t width = *tensor_element_size(dtype);
      const std::uint64_t lo = task.lo, hi = task.hi;
      const std::uint64_t begin = lo / width, end = hi / width;
      const LoadContext context{.base_snapshot_id = snapshot.base_snapshot_id,
                                .compression = snapshot.compression,
                                .pack_file = piece.part->pack_file,
                                .base_view = nullptr,
                                .lookup = lookups[lookup_of.at(piece.rank)],
                                .storage = *storage,
                                .snapshot_id = snapshot.id,
                                .rank = piece.rank};
      Result<void> done = [&]() -> Result<void> {
        const std::optional<std::uint64_t> stored_width = stored_element_bytes(record);
        if (!stored_width) {
          return Err(TarnwickError::integrity_check(
              "a whole number of elements in tensor '" + record.name + "' of rank " + std::to_string(piece.rank),
              std::to_string(record.raw_size) + " bytes for shape " + shape_text(record.shape)));
        }
        std::uint8_t* out = requests[task.request].out.data();
        // A part that is one run of the caller's buffer and needs no cast
        // back decodes straight into its place.
        if (task.runs == 1 && *stored_width == width && !cast_back_applies(record.dtype, record.original_dtype)) {
          TRY(const std::uint64_t read,
              load_elements_raw_into(record, snapshot.base_snapshot_id, snapshot.compression, piece.part->pack_file,
                                     context, begin, end, MutableByteSpan(out + task.first_dst, hi - lo),
                                     std::move(ahead)));
          bytes_read += read;
          return {};
        }
        TRY(ReusedBytes stored, allocate_output((end - begin) * *stored_width));
        TRY(const std::uint64_t read,
            load_elements_raw_into(record, snapshot.base_snapshot_id, snapshot.compression, piece.part->pack_file,
                                   context, begin, end, stored, std::move(ahead)));
        bytes_read += read;
        ReusedBytes cast;
        ByteSpan elements = stored;
        if (cast_back_applies(record.dtype, record.original_dtype)) {
          TRY(cast, allocate_output((end - begin) * width));
          TRY_VOID(cast_back_into(stored, record.dtype, record.original_dtype, record.quant_scale, cast));
          elements = cast;
        }
        if (elements.size() != (end - begin) * width) {
          return Err(TarnwickError::integrity_check(std::to_string((end - begin) * width) + " bytes of tensor '" +
                                                        record.name + "'",
                                                    std::to_string(elements.size()) + " bytes"));
        }
        for_each_run(task.part, box, task.region, width, [&](std::uint64_t src, std::uint64_t dst, std::uint64_t length) {
          std::memcpy(out + dst, elements.data() + (src - lo), length);
        });
        return {};
      }();
      if (!done) {
        std::string where = "tensor '" + requests[task.request].name + "', region " + box_text(task.region) +
                            ", piece " + box_text(box) + " of rank " + std::to_string(piece.rank);
        if (piece.part->pack_file) where += " in pack " + *piece.part->pack_file;
        return Err(std::move(done).error().at(std::move(where)));
      }
      return {};
    });
  }));
  return bytes_read.load();
}

}  // namespace tarnwick
