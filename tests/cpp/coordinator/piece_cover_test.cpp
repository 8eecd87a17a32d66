/*
 * Tests check_piece_cover, which checks across ranks that the pieces of a sharded tensor tile its
 * global shape exactly: no overlap, no gap, and agreement on global shape and dtype. piece()
 * builds a record "w" with a global shape, offsets and local shape, and ranks_of puts the i-th
 * record on rank i. Each case is either accepted or rejected with an exact error text.
 */
#include "coordinator/piece_cover.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// offsets give where the piece starts in the global tensor and shape its extent; 4x4 split at row
// 2 gives offsets {0,0} and {2,0}, both of shape {2,4}.
TensorEntry piece(std::vector<std::uint64_t> global, std::vector<std::uint64_t> offsets,
                  std::vector<std::uint64_t> shape, std::string dtype = "float32") {
  TensorEntry record;
  record.name.assign(1, 'w');
  record.shape = std::move(shape);
  record.dtype = std::move(dtype);
  record.global_shape = std::move(global);
  record.global_offsets = std::move(offsets);
  return record;
}

// Rank r gets record r, so ranks are numbered 0 to n-1.
std::map<std::uint32_t, RankEntry> ranks_of(std::vector<TensorEntry> records) {
  std::map<std::uint32_t, RankEntry> ranks;
  for (std::uint32_t r = 0; r < records.size(); ++r) ranks[r].tensors.push_back(std::move(records[r]));
  return ranks;
}

TEST(PieceCover, RefusesWhatDoesNotMakeUpTheGlobalTensor) {
  // No global shape or offsets: a whole tensor rather than a piece.
  TensorEntry whole;
  whole.name.assign(1, 'w');
  whole.shape = {4, 4};
  whole.dtype = "float32";
  struct Case {
    std::vector<TensorEntry> records;
    std::string error;  // empty: accepted
  };
  // Rows 0-2 against rows 2-3 overlap at row 2. Rows 0 and 2-3 cover 4 + 8 = 12 of 16 elements.
  // Whole tensors on every rank are accepted.
  const std::vector<Case> cases = {
      {{piece({4, 4}, {0, 0}, {2, 4}), piece({4, 4}, {2, 0}, {2, 4})}, ""},
      {{piece({4, 4}, {0, 0}, {4, 2}), piece({4, 4}, {0, 2}, {4, 2})}, ""},
      {{piece({4, 4}, {0, 0}, {3, 4}), piece({4, 4}, {2, 0}, {2, 4})},
       "Cannot finalize: the pieces of tensor 'w' on ranks 0 and 1 overlap at [2:3, 0:4]"},
      {{piece({4, 4}, {0, 0}, {1, 4}), piece({4, 4}, {2, 0}, {2, 4})},
       "Cannot finalize: the pieces of tensor 'w' (global shape [4, 4]) on ranks 0, 1 cover 12 of its 16 elements"},
      {{piece({4, 4}, {0, 0}, {2, 4}), piece({5, 4}, {2, 0}, {2, 4})},
       "Cannot finalize: the pieces of tensor 'w' disagree on its global shape: [4, 4] on rank 0, [5, 4] on rank 1"},
      {{piece({4, 4}, {0, 0}, {2, 4}), piece({4, 4}, {2, 0}, {2, 4}, "float16")},
       "Cannot finalize: the pieces of tensor 'w' disagree on its dtype: float32 on rank 0, float16 on rank 1"},
      {{piece({4, 4}, {0, 0}, {2, 4}), whole},
       "Cannot finalize: tensor 'w' is a piece of a global tensor on rank(s) 0 but a whole tensor on rank(s) 1"},
      {{whole, whole}, ""},  // per-rank state
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_piece_cover(ranks_of(c.records));
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is read only when the
      // check was refused.
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick
