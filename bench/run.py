"""The benchmark suite: tarnwick beside torch.save / torch.load and this
machine's limits, in one run. Prints a table of ratios, writes
bench/results/latest.json and bench/results/latest.png, and removes every
file it wrote elsewhere.

Usage (from the repository root, after the build):
    PYTHONPATH=build python3 bench/run.py [--build build] [--scratch DIR] [--only GROUP,...]
`make bench` does exactly that, without --only.
"""

import argparse
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave nothing behind in bench/

from common import drop_page_cache, median, write_big_state  # noqa: E402
import report  # noqa: E402

ZSTD_LEVEL = 3  # the manager's default compression_level
LIMIT_RUNS = 3
LOAD_RUNS = 5  # each load in a fresh process, as a resumed run loads


def worker(scenario, environment=None, capture_stderr=False, **arguments):
    """Runs a scenario in a fresh interpreter and returns (result, stderr)."""
    env = dict(os.environ, **(environment or {}))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("TARNWICK_FSYNC", None)  # measure with fsync on, as users run it
    completed = subprocess.run(
        [sys.executable, os.path.join(HERE, "worker.py"), scenario, json.dumps(arguments)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE if capture_stderr else None,
        text=True, check=True)
    lines = [line for line in completed.stdout.splitlines() if line.startswith("RESULT ")]
    return json.loads(lines[-1][len("RESULT "):]), completed.stderr


def machine_limits(build, state_path, scratch):
    helper = os.path.join(build, "tarnwick_machine_limits")
    output = subprocess.run([helper, state_path, str(ZSTD_LEVEL), str(LIMIT_RUNS), scratch],
                            stdout=subprocess.PIPE, text=True, check=True).stdout
    return json.loads(output)


def cpu_stall_micros():
    """Microseconds some task waited for a CPU since boot (None without PSI):
    other work on the machine shows up here and in every figure."""
    try:
        with open("/proc/pressure/cpu") as f:
            return int(f.readline().split("total=")[1])
    except (OSError, IndexError, ValueError):
        return None


# Scenario groups in run order, as --only names them.
GROUPS = ("limits", "stall", "throughput", "size", "load", "memory", "small_tensors", "multi_rank",
          "many_ranks", "reshard", "s3", "merge", "mirror", "training", "budget")
TRAINING_RUNS = 3
# Each mode of the training loop: the scenario's mode, its environment and
# arguments. "async" is the default background saver, which keeps pace by
# its compression level; "async_fixed" keeps level 3 whatever the pace, and
# "async_level_1" is level 1 throughout.
TRAINING_MODES = {
    "none": ("none", {}, {}),
    "torch_save": ("torch_save", {}, {}),
    "sync": ("sync", {}, {}),
    "async": ("async", {}, {}),
    "async_fixed": ("async", {}, {"adaptive_compression": False}),
    "async_same_priority": ("async", {"TARNWICK_BACKGROUND_NICE": "0"}, {}),
    "async_level_1": ("async", {}, {"compression_level": 1}),
    "helpers": ("helpers", {}, {}),
    "helpers_blocking": ("helpers_blocking", {}, {}),
}
# Seconds of training after a checkpoint whose steps are set beside as many
# before it (see training_at).
WINDOW_S = 2.0
# The checkpoint intervals: seconds of training between checkpoints (turned
# into steps by a measured step), the number of checkpoints, and the modes
# run at each. At 0.75 s the saver falls behind at level 3; at 3 s and 10 s
# it keeps up, which shows what keeping pace costs where nothing needs it.
TRAINING_INTERVALS = (
    ("0.75s", 0.75, 20, ("none", "torch_save", "sync", "async", "async_fixed", "async_same_priority",
                         "async_level_1", "helpers", "helpers_blocking")),
    ("3s", 3.0, 6, ("none", "torch_save", "async", "async_fixed")),
    ("10s", 10.0, 3, ("none", "torch_save", "async", "async_fixed")),
)


def training_step_s(scratch):
    """The median time of a training step of scenario l on this machine."""
    result, _ = worker("training", mode="none", scratch=scratch, every=1, checkpoints=5)
    return median(result["step_times_s"][1:])


def training_at(scratch, every, checkpoints, names, window, repeats=TRAINING_RUNS):
    """The training loop of scenario l at one interval in the given modes,
    the modes taking turns so that a slow spell of the machine spreads over
    all of them."""
    runs = {name: [] for name in names}
    threads = None
    for _ in range(repeats):
        for name in names:
            mode, environment, arguments = TRAINING_MODES[name]
            result, _ = worker("training", environment=environment, mode=mode, scratch=scratch,
                               every=every, checkpoints=checkpoints, **arguments)
            runs[name].append(result)
            threads = result["torch_threads"]

    def medians(measure):
        return {name: median([measure(run) for run in runs[name]]) for name in names}

    # What checkpoints cost a run, measured inside the run so that the
    # guest's drift (a step's time wanders by 20-30% over seconds to
    # minutes) cancels out: the calls, the final flush, and what the steps
    # took beyond undisturbed steps of the same run, less the same for the
    # runs without checkpoints. With several steps between checkpoints, the
    # `window` steps after each checkpoint (WINDOW_S of training, longer
    # than a background save takes here) are set beside as many just before
    # it; the last checkpoint has no steps after it, and its save is in the
    # final flush. With a checkpoint after every step, every step is
    # disturbed: the run's own steps outside its timed loop (half before
    # it, half after its final flush) serve instead.
    def excess(run):
        steps = run["step_times_s"]
        if window == 0:
            own = median(run["baseline_step_times_s"])
            return sum(step - own for step in steps)
        return sum(sum(steps[c:c + window]) - sum(steps[c - window:c])
                   for c in range(every, len(steps) - window + 1, every))

    unsaved = median([excess(run) for run in runs["none"]]) if "none" in runs else None

    def checkpoint_cost(run):
        return sum(run["stalls_s"]) + run["seconds"] - run["before_final_flush_s"] + excess(run) - unsaved

    return {"seconds": {name: [run["seconds"] for run in runs[name]] for name in names},
            "median_s": medians(lambda run: run["seconds"]),
            "before_final_flush_median_s": medians(lambda run: run["before_final_flush_s"]),
            "final_flush_median_s": medians(lambda run: run["seconds"] - run["before_final_flush_s"]),
            "steps_median_s": medians(lambda run: run["steps_s"]),
            "checkpoint_cost_s": {name: [checkpoint_cost(run) for run in runs[name]] for name in names},
            "checkpoint_cost_median_s": medians(checkpoint_cost),
            "stalls_sum_median_s": medians(lambda run: sum(run["stalls_s"])),
            "queue_waits_sum_median_s": medians(lambda run: sum(run["queue_waits_s"])),
            "store_bytes_median": medians(lambda run: run["store_bytes"]),
            "stalls_s": {name: [run["stalls_s"] for run in runs[name]] for name in names},
            "queue_waits_s": {name: [run["queue_waits_s"] for run in runs[name]] for name in names},
            "step_times_s": {name: [run["step_times_s"] for run in runs[name]] for name in names},
            "levels": {name: [run["levels"] for run in runs[name]] for name in names},
            "every_steps": every, "checkpoints": checkpoints, "window_steps": window,
            "torch_threads": threads, "runs": repeats}


def training(scratch, intervals=None, runs=TRAINING_RUNS):
    """Scenario l at every interval, or at those named (labels)."""
    step = training_step_s(scratch)
    results = {}
    for label, seconds, checkpoints, names in TRAINING_INTERVALS:
        if intervals is None or label in intervals:
            every = max(1, round(seconds / step))
            window = min(every // 2, math.ceil(WINDOW_S / step))
            results[label] = training_at(scratch, every, checkpoints, names, window, runs)
            results[label]["interval_s"] = every * step
    return {"step_s": step, "intervals": results}


def run_suite(build, scratch, log, only=None, training_options=None):
    state_path = os.path.join(scratch, "state-1g.bin")
    results = {}
    if only is not None and {"throughput", "load"} & only:
        only = only | {"limits"}  # their figures are ratios to the limits

    def step(name, fn, group=None):
        if only is not None and (group or name) not in only:
            return
        log(f"[bench] {name} ...")
        start = time.perf_counter()
        results[name] = fn()
        results[name]["bench_seconds"] = round(time.perf_counter() - start, 1)

    log("[bench] writing the 1 GiB state ...")
    write_big_state(state_path)
    step("limits", lambda: machine_limits(build, state_path, scratch))
    step("stall", lambda: worker("stall", state_path=state_path, scratch=scratch)[0])
    step("throughput", lambda: worker("throughput", state_path=state_path, scratch=scratch)[0])
    step("profile", lambda: {"report": report.last_profile_report(worker(
        "throughput", environment={"TARNWICK_PROFILE": "1"}, capture_stderr=True,
        state_path=state_path, scratch=scratch, profile_only=True)[1])}, "throughput")
    step("size_all", lambda: worker("size", scratch=scratch, changing=1.0)[0], "size")
    step("size_tenth", lambda: worker("size", scratch=scratch, changing=0.1)[0], "size")

    cold = drop_page_cache()
    store = os.path.join(scratch, "load")
    for kind, delta in (("load_full", False), ("load_delta", True)):
        torch_path = os.path.join(scratch, f"{kind}.pt")

        def load_step(delta=delta, torch_path=torch_path):
            result, _ = worker("load", step="setup", state_path=state_path, store=store,
                               torch_path=torch_path, delta=delta)
            result.update(worker("load", step="verify", store=store, torch_path=torch_path)[0])
            seconds = {"tarnwick": [], "into": [], "torch": [], "read": []}
            all_cold = True
            for _ in range(LOAD_RUNS):
                for what in seconds:
                    measured, _ = worker("load", step="measure", store=store,
                                         torch_path=torch_path, cold=cold, what=what)
                    seconds[what].append(measured["seconds"])
                    all_cold = all_cold and measured["cold"]
            os.remove(torch_path)
            result.update({
                "cold": all_cold,
                "load_s": seconds["tarnwick"], "load_median_s": median(seconds["tarnwick"]),
                "torch_load_s": seconds["torch"],
                "torch_load_median_s": median(seconds["torch"]),
                "read_packs_s": seconds["read"], "read_packs_median_s": median(seconds["read"]),
            })
            if "into" in seconds:
                result.update({"load_into_s": seconds["into"],
                               "load_into_median_s": median(seconds["into"])})
            return result

        step(kind, load_step, "load")

    for keep in (True, False):
        step(f"memory_keep_{'on' if keep else 'off'}", lambda keep=keep: worker(
            "memory", sequence="loop", state_path=state_path, scratch=scratch,
            keep_base_in_memory=keep)[0], "memory")
    step("memory_keep_base_off", lambda: worker(
        "memory", sequence="keep_base_off", state_path=state_path, scratch=scratch)[0], "memory")
    step("memory_defaults", lambda: worker("memory", sequence="defaults", scratch=scratch)[0],
         "memory")
    step("small_tensors", lambda: worker("small_tensors", scratch=scratch)[0])
    step("multi_rank", lambda: worker("multi_rank", state_path=state_path, scratch=scratch)[0])
    step("many_ranks", lambda: worker("many_ranks", scratch=scratch)[0])
    step("reshard", lambda: worker("reshard", state_path=state_path, scratch=scratch)[0])
    step("ddp_training", lambda: worker("ddp_training", scratch=scratch)[0], "multi_rank")
    step("s3", lambda: worker("s3", scratch=scratch)[0])
    step("merge", lambda: worker("merge", state_path=state_path, scratch=scratch)[0])
    step("mirror", lambda: worker("mirror", state_path=state_path, scratch=scratch)[0])
    step("training", lambda: training(scratch, **(training_options or {})))
    step("budget", lambda: worker("budget", scratch=scratch)[0])
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build directory with the helper")
    parser.add_argument("--scratch", default=None,
                        help="where the stores and torch files go (removed afterwards)")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--only", default=None, metavar="GROUP,...",
                        help="run only these scenarios (of: " + ", ".join(GROUPS) + "); the "
                        "results go to only.json instead of latest.json, without a chart")
    parser.add_argument("--training-intervals", default=None, metavar="LABEL,...",
                        help="scenario l at these intervals only (of: " +
                        ", ".join(label for label, *_ in TRAINING_INTERVALS) + ")")
    parser.add_argument("--training-runs", type=int, default=TRAINING_RUNS,
                        help="runs of each mode of scenario l (default %(default)s)")
    args = parser.parse_args()
    training_options = {"runs": args.training_runs}
    if args.training_intervals is not None:
        training_options["intervals"] = set(args.training_intervals.split(","))
    only = None
    if args.only is not None:
        only = set(filter(None, args.only.split(",")))
        unknown = only - set(GROUPS)
        if unknown:
            parser.error(f"unknown scenario {', '.join(sorted(unknown))}; "
                         f"known: {', '.join(GROUPS)}")

    def log(line):
        print(line, file=sys.stderr, flush=True)

    started = time.time()
    stalled_before = cpu_stall_micros()
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-", dir=args.scratch)
    try:
        results = run_suite(args.build, scratch, log, only, training_options)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    duration = time.time() - started
    stalled = cpu_stall_micros()
    contention = None
    if stalled is not None and stalled_before is not None:
        contention = round((stalled - stalled_before) / 1e6 / duration, 3)
    document = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        "machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                    "load_average_at_end": os.getloadavg(),
                    "cpu_contention": contention},
        "duration_s": round(duration, 1),
        "results": results,
        "figures": report.figures(results),
    }
    os.makedirs(args.out, exist_ok=True)
    name = "latest.json" if only is None else "only.json"
    with open(os.path.join(args.out, name), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    machine = document["machine"]
    print(f"tarnwick bench, {document['when']}: {machine['cpus']} CPUs, "
          f"{document['duration_s']} s, CPU contention {machine['cpu_contention']}\n")
    print(report.table(document))
    if "profile" in results:
        print("\nTARNWICK_PROFILE of one full save of the 1 GiB state (b):")
        print(results["profile"]["report"])
    if only is not None:
        log(f"[bench] wrote {args.out}/{name} in {document['duration_s']} s")
        return
    report.chart(document, os.path.join(args.out, "latest.png"))
    log(f"[bench] wrote {args.out}/latest.json and latest.png in {document['duration_s']} s")


if __name__ == "__main__":
    main()
