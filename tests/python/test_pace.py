"""The background saver keeps pace: saves that arrive while the previous one
is still running are written at a faster zstd level, never above the
configured one, and read back as any other."""

import os
import subprocess
import sys
import textwrap

import pytest

# Saves back to back: each arrives while the previous one, 32 MiB to
# compress, is still running (the states are made first, so no work of the
# caller's lets a save finish before the next arrives). Prints the levels
# list_snapshots gives, and whether every snapshot loads back as saved.
CHILD = textwrap.dedent("""
    import sys
    import torch
    import tarnwick
    manager = tarnwick.TarnwickManager(sys.argv[1], adaptive_compression=sys.argv[2] == "on",
                                       max_deltas_per_full=0)
    states = [{"w": torch.randn(8 << 20)} for _ in range(3)]
    ids = [manager.save_tensors(step, state) for step, state in enumerate(states)]
    manager.flush()
    same = all(bytes(manager.load(i)["w"]) == s["w"].numpy().tobytes() for i, s in zip(ids, states))
    print([row["compression_level"] for row in manager.list_snapshots()], same)
""")


@pytest.mark.parametrize("adaptive", ["on", "off"])
def test_saves_that_fall_behind_use_a_faster_level_and_load_back(store, adaptive):
    environment = dict(os.environ, TARNWICK_PROFILE="1")
    child = subprocess.run([sys.executable, "-c", CHILD, store, adaptive], capture_output=True, text=True,
                           env=environment, timeout=300)
    assert child.returncode == 0, child.stderr
    levels, same = child.stdout.strip().rsplit(" ", 1)
    assert same == "True"
    pace_lines = [line for line in child.stderr.splitlines() if line.startswith("[tarnwick profile] pace:")]
    if adaptive == "off":
        assert levels == "[3, 3, 3]" and pace_lines == []
        return
    assert levels == "[3, 1, -1]"
    assert pace_lines[0].startswith("[tarnwick profile] pace: zstd level 3 -> 1 after the save of step 0: "
                                    "the next save arrived while one that took ")
    assert pace_lines[1].startswith("[tarnwick profile] pace: zstd level 1 -> -1 after the save of step 1: ")
