"""python3 -m tarnwick_tools beside a process that keeps saving into the
store and merging it: a consistent catalogue each time, a snapshot merged
away while it is read is not damage, and nothing is written."""

import os
import subprocess
import sys
import time

import tarnwick
from tarnwick_tools.cli import main

WRITER = """
import os, sys, time, torch, tarnwick
store, stop = sys.argv[1], sys.argv[2]
manager = tarnwick.TarnwickManager(store, async_save=False, merge_stride=5, merge_max_chain=3,
                                   max_full_snapshots=2, max_deltas_per_full=6)
g = torch.Generator().manual_seed(0)
state = {"w": torch.randn(8192, generator=g), "b": torch.randn(1024, generator=g)}
step = 0
while not os.path.exists(stop):
    step += 1
    state["w"] = state["w"] + 1e-3 * torch.randn(8192, generator=g)
    manager.save_tensors(step, dict(state, tied=state["w"]))
    time.sleep(0.005)
"""


def test_list_and_verify_beside_a_live_saving_and_merging_run(capsys, tmp_path):
    store, stop = str(tmp_path / "store"), str(tmp_path / "stop")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, store, stop], stderr=subprocess.DEVNULL)
    writes = []

    def audit(event, args):
        if not watching:
            return
        path = os.fspath(args[0]) if args and isinstance(args[0], (str, bytes, os.PathLike)) else ""
        if not isinstance(path, str) or not os.path.abspath(path).startswith(store):
            return
        writing = event == "open" and (
            any(c in (args[1] or "r") for c in "wax+") if isinstance(args[1], str) else
            (args[2] or 0) & (os.O_WRONLY | os.O_RDWR | os.O_CREAT))
        if writing or event in ("os.remove", "os.rename", "os.mkdir", "os.rmdir", "shutil.rmtree"):
            writes.append((event, path))

    watching = False
    sys.addaudithook(audit)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(store, "manifest.json")):
            assert time.monotonic() < deadline and writer.poll() is None
            time.sleep(0.05)
        watching = True
        steps, dropped, merged = set(), 0, 0
        deadline = time.monotonic() + 120
        call = 0
        while call < 200 or not merged:  # until the run has merged beside the calls
            assert time.monotonic() < deadline, "no merge within 120 s of saves"
            call += 1
            command = ("list", "--json") if call % 2 else ("verify",)
            status = main([command[0], store, *command[1:]])
            out, err = capsys.readouterr()
            assert status == 0, (command, out, err)
            assert "DAMAGED" not in out and "Traceback" not in err, (out, err)
            dropped += "was dropped from the store while it was verified" in out
            if command[0] == "list":
                rows = __import__("json").loads(out)
                steps.update(row["step"] for row in rows)
                # A merged snapshot may itself be dropped soon after by retention.
                merged += any(row["metadata"].get("full_merge") == "true" for row in rows)
        watching = False
        assert writer.poll() is None, "the run kept saving throughout"
        assert len(steps) > 10, "the catalogue moved under the calls"
        assert writes == []
        print(f"{dropped} verify calls met a snapshot merged away under them")
        assert merged, "merges ran beside the calls"
    finally:
        watching = False
        open(stop, "w").close()
        writer.wait(timeout=60)
