/*
 * Checks, before a snapshot is finalized, that the pieces the ranks saved of each placed tensor
 * fit together. check_piece_cover groups every rank's records by name, separating those with a
 * global shape from those without. A name that is both is refused, and each placed name's pieces
 * go to check_one. check_one compares every piece's global shape and dtype with the first piece's,
 * tests it for overlap against each earlier piece, and sums the piece volumes. Because overlaps
 * are already refused, the sum equals the global volume only when the pieces cover the tensor.
 */
#include "coordinator/piece_cover.h"

#include <string>
#include <vector>

#include "format/box.h"

namespace tarnwick {
namespace {

struct Piece {
  std::uint32_t rank;
  const TensorEntry* record;
};

std::string rank_list(const std::vector<std::uint32_t>& ranks) {
  std::string text;
  for (const std::uint32_t rank : ranks) text += (text.empty() ? "" : ", ") + std::to_string(rank);
  return text;
}

TarnwickError refuse(std::string text) { return TarnwickError::invalid_config("Cannot finalize: " + std::move(text)); }

Result<void> check_one(const std::string& name, const std::vector<Piece>& pieces) {
  // pieces is never empty here: a name enters placed only together with its first piece.
  const Piece& first = pieces.front();
  const std::vector<std::uint64_t>& global = *first.record->global_shape;
  // original_dtype wins when set, so pieces stored in a cast dtype are compared by the dtype they
  // were saved from.
  const std::string& dtype = first.record->original_dtype.value_or(first.record->dtype);
  std::uint64_t covered = 0;
  std::vector<std::uint32_t> ranks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const TensorEntry& record = *pieces[i].record;
    if (*record.global_shape != global) {
      return Err(refuse("the pieces of tensor '" + name + "' disagree on its global shape: " + shape_text(global) +
                        " on rank " + std::to_string(first.rank) + ", " + shape_text(*record.global_shape) +
                        " on rank " + std::to_string(pieces[i].rank)));
    }
    if (record.original_dtype.value_or(record.dtype) != dtype) {
      return Err(refuse("the pieces of tensor '" + name + "' disagree on its dtype: " + dtype + " on rank " +
                        std::to_string(first.rank) + ", " + record.original_dtype.value_or(record.dtype) +
                        " on rank " + std::to_string(pieces[i].rank)));
    }
    const Box box = piece_box(record);
    // Each piece is tested against every earlier one, and the first overlapping pair found is the
    // one reported.
    for (std::size_t j = 0; j < i; ++j) {
      if (const std::optional<Box> both = intersect(box, piece_box(*pieces[j].record))) {
        return Err(refuse("the pieces of tensor '" + name + "' on ranks " + std::to_string(pieces[j].rank) +
                          " and " + std::to_string(pieces[i].rank) + " overlap at " + box_text(*both)));
      }
    }
    covered += box.volume();
    // Ranks arrive in ascending order from the map, so checking only the last entry keeps each
    // rank once: ranks 0, 0, 1 list as "0, 1".
    if (ranks.empty() || ranks.back() != pieces[i].rank) ranks.push_back(pieces[i].rank);
  }
  // This is the volume of the box at the origin with the global shape. For example, shape [4, 6]
  // gives 24, which two [4, 3] pieces cover with 12 each.
  const std::uint64_t whole = Box{std::vector<std::uint64_t>(global.size(), 0), global}.volume();
  if (covered != whole) {
    return Err(refuse("the pieces of tensor '" + name + "' (global shape " + shape_text(global) + ") on ranks " +
                      rank_list(ranks) + " cover " + std::to_string(covered) + " of its " + std::to_string(whole) +
                      " elements"));
  }
  return {};
}

}  // namespace

Result<void> check_piece_cover(const std::map<std::uint32_t, RankEntry>& ranks) {
  // Names iterate in sorted order, so the first failing name reported is the smallest.
  std::map<std::string, std::vector<Piece>> placed;
  std::map<std::string, std::vector<std::uint32_t>> whole;
  for (const auto& [number, rank] : ranks) {
    for (const TensorEntry& record : rank.tensors) {
      if (record.global_shape) {
        placed[record.name].push_back({number, &record});
      } else {
        whole[record.name].push_back(number);
      }
    }
  }
  for (const auto& [name, pieces] : placed) {
    if (const auto also = whole.find(name); also != whole.end()) {
      std::vector<std::uint32_t> piece_ranks;
      for (const Piece& piece : pieces) piece_ranks.push_back(piece.rank);
      return Err(refuse("tensor '" + name + "' is a piece of a global tensor on rank(s) " + rank_list(piece_ranks) +
                        " but a whole tensor on rank(s) " + rank_list(also->second)));
    }
    TRY_VOID(check_one(name, pieces));
  }
  return {};
}

}  // namespace tarnwick
