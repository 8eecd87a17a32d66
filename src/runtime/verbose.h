#pragma once
// Lines about routine work (a sync or a restore that copied files) go to
// stderr only when TARNWICK_VERBOSE is "1" or "true": a sync every few
// saves would otherwise fill the training log with lines nobody needs.
// Failures are printed whatever it says.

namespace tarnwick {

// Read from the environment once, at first use; any thread.
bool verbose_logging();

// Overrides the environment from now on (tests).
void set_verbose_logging(bool on);

}  // namespace tarnwick
