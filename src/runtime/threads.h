#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

// Names the calling thread. Linux keeps 15 bytes of a name and refuses
// longer ones, so only the first 15 are set.
void set_current_thread_name(std::string_view name);

// The nice value background threads take: TARNWICK_BACKGROUND_NICE (0 to
// 19) when set, else kBackgroundNice.
//
// Saves, merges and uploads run beside training, which is what the user
// waits for. At equal priority the scheduler shares a contended CPU evenly
// between a training thread and our workers, so a background save slows
// every training step it overlaps; at a higher nice value the training
// thread wins the CPU and the background work takes what is left, which on
// an idle machine is everything. Only threads of our own take it: the
// background saver, the pack writer, the merger, the syncer and the pool's
// workers (which also make the shadow copy, while the training thread
// waits and leaves its CPU free). Linux lets a thread raise its nice value
// but not lower it again without privilege, so it stays for the thread's
// life.
inline constexpr int kBackgroundNice = 10;
int background_nice(std::optional<std::uint64_t> configured);

// How far a background thread steps back: Background takes the
// background nice value; Uploads takes 19 (the least a thread can have)
// whenever background threads step back at all. The syncer's uploads are
// the least urgent work there is, and at the pool's nice value they would
// share a CPU evenly with the workers making a save's shadow copy, which
// the training thread waits for: that made saves block 1.5x as long while
// a pack was uploaded.
enum class StepBack { Background, Uploads };

// Gives the calling thread the nice value of how; a refusal by the system
// leaves the thread as it was.
void lower_current_thread_priority(StepBack how = StepBack::Background);

}  // namespace tarnwick
