"""Turns the raw results into the figures, the table and the chart."""

GB = 1e9
GIB = 1 << 30
MIB = 1 << 20


def _rate(nbytes, seconds):
    return nbytes / seconds / GB


def figures(r):
    """Rows of (scenario, measure, tarnwick, reference name, reference, ratio,
    target) as dicts; target is ("<=" or ">=", value) or None."""
    limits = r.get("limits")
    if limits:
        compress_gbs = _rate(limits["bytes"], limits["compress_s"])
        decompress_gbs = _rate(limits["bytes"], limits["decompress_s"])
    rows = []

    def row(scenario, measure, ours, reference, theirs, unit, target=None, ratio=None):
        rows.append({
            "scenario": scenario, "measure": measure, "unit": unit,
            "tarnwick": ours, "reference": reference, "reference_value": theirs,
            "ratio": ratio if ratio is not None else (ours / theirs if theirs else None),
            "target": target,
        })

    if "stall" in r:
        stall = r["stall"]
        row("a stall", "save_tensors blocks (median of 10)", stall["stall_median_s"],
            "torch.save", stall["torch_save_median_s"], "s", ("<=", 0.25))
        if limits:
            row("a stall", "save_tensors blocks (median of 10)", stall["stall_median_s"],
                "2-thread memcpy", limits["memcpy_s"], "s")
        if "overlapped_call_median_s" in stall:
            row("a stall", "save_tensors(wait_for_copy=False) blocks (median of 10)",
                stall["overlapped_call_median_s"], "blocking save_tensors", stall["stall_median_s"], "s",
                ("<=", 0.2))
            row("a stall", "wait_for_copy=False: from the call until wait_copied returns",
                stall["overlapped_copied_median_s"], "blocking save_tensors", stall["stall_median_s"], "s")

    save_gbs = None
    if "throughput" in r:
        throughput = r["throughput"]
        raw = throughput["raw_bytes"]
        save_gbs = _rate(raw, throughput["save_median_s"])
        row("b throughput", "full save end to end", save_gbs, "zstd limit", compress_gbs, "GB/s",
            (">=", 0.8))
        # The faster of a buffered and a direct write: whichever this disk prefers.
        write_s = min(limits["write_fsync_s"],
                      limits.get("direct_write_fsync_s", limits["write_fsync_s"]))
        row("b throughput", "full save end to end", save_gbs, "write+fsync limit",
            _rate(raw, write_s), "GB/s")
        row("b throughput", "full save end to end", save_gbs, "compress or write, slower",
            _rate(raw, max(limits["compress_s"], write_s)), "GB/s")
        row("b throughput", "full save end to end", save_gbs, "torch.save+fsync",
            _rate(raw, throughput["torch_save_fsync_median_s"]), "GB/s")
        row("b throughput", "full save, keep_base_in_memory off",
            _rate(raw, throughput["keep_off_save_median_s"]), "zstd limit", compress_gbs, "GB/s")
        row("b throughput", "first full save of the process",
            _rate(raw, throughput["first_save_s"]), "zstd limit", compress_gbs, "GB/s")

    for key, label, target in (("size_all", "every tensor changes", 0.7),
                               ("size_tenth", "10% of tensors change", 0.4)):
        if key not in r:
            continue
        size = r[key]
        row("c size", f"bytes written, 20 saves, {label}", size["written_bytes"] / MIB,
            "torch.save x20", size["torch_written_bytes"] / MIB, "MiB", ("<=", target))
        row("c size", f"bytes on disk, 20 saves, {label}", size["on_disk_bytes"] / MIB,
            "torch.save x20", size["torch_on_disk_bytes"] / MIB, "MiB")

    for key, label in (("load_full", "full snapshot"), ("load_delta", "delta snapshot")):
        if key not in r:
            continue
        load = r[key]
        cache = "cold" if load["cold"] else "warm"
        measures = [(f"load_latest, {label}, {cache}", load["load_median_s"])]
        if "load_into_median_s" in load:
            measures.append((f"load_into touched tensors, {label}, {cache}",
                             load["load_into_median_s"]))
        for measure, seconds in measures:
            ours = _rate(load["raw_bytes"], seconds)
            # A delta decodes two payloads per tensor, its base's and its own.
            goal = 0.7 if key == "load_delta" and measure.startswith("load_into") else 0.8
            row("d load", measure, ours, "zstd decompress limit", decompress_gbs, "GB/s",
                (">=", goal))
            row("d load", measure, ours, "memcpy into fresh memory",
                _rate(limits["bytes"], limits["fresh_memcpy_s"]), "GB/s")
            row("d load", measure, ours, f"read of its packs, {cache}",
                _rate(load["raw_bytes"], load["read_packs_median_s"]), "GB/s")
            row("d load", measure, ours, f"torch.load, {cache}",
                _rate(load["raw_bytes"], load["torch_load_median_s"]), "GB/s")

    for key, label in (("memory_keep_on", "on"), ("memory_keep_off", "off")):
        if key not in r:
            continue
        memory = r[key]
        row("e memory", f"peak RSS above the state, 6 saves, keep_base_in_memory {label}",
            memory["peak_extra_gib"], "the state", memory["raw_bytes"] / GIB, "GiB",
            ("<=", 2.2 if label == "on" else 1.15))
    if "memory_keep_base_off" in r:
        memory = r["memory_keep_base_off"]
        state = memory["raw_bytes"] / GIB
        row("e memory", "peak RSS above the state, 6 saves of 512 MiB, max_full_snapshots=1, "
            "keep_base_in_memory off", memory["peak_extra_gib"], "the state", state, "GiB",
            ("<=", 1.15))
        row("e memory", f"RSS above the state {memory['idle_wait_s']} s after the last save",
            memory["after_idle_extra_gib"], "the state", state, "GiB")
    if "memory_defaults" in r:
        memory = r["memory_defaults"]
        state = memory["raw_bytes"] / GIB
        row("e memory", "peak RSS above the model, first save_state of a 2 GiB model, defaults",
            memory["save_peak_extra_gib"], "the model", state, "GiB", ("<=", 2.2))
        row("e memory", "peak RSS of the process, that save", memory["save_peak_gib"], "the model",
            state, "GiB")
        row("e memory", "load_state into a model the process holds: peak added",
            memory["load_peak_extra_gib"] * 1024, "256 MiB", 256, "MiB", ("<=", 1.0))

    if "small_tensors" in r:
        small = r["small_tensors"]
        row("f 10k small", "stall per save (median)", small["stall_median_s"] * 1e3, None, None,
            "ms")
        row("f 10k small", "end to end per save (median)", small["save_median_s"] * 1e3, None,
            None, "ms")
        row("f 10k small", "after-pack time, saves 46-50", small["after_pack_last5_s"] * 1e3,
            "saves 1-5", small["after_pack_first5_s"] * 1e3, "ms")
        row("f 10k small", "manifest.json after 50 saves", small["manifest_bytes"][-1] / MIB,
            None, None, "MiB")
    if "multi_rank" in r and save_gbs is not None:
        multi = r["multi_rank"]
        row("g 2 ranks", "full save as one 2-rank snapshot",
            _rate(multi["raw_bytes"], multi["save_median_s"]),
            "single-rank full save", save_gbs, "GB/s", (">=", 0.9))
    if "multi_rank" in r and "stall_median_s" in r["multi_rank"]:
        single = r["stall"]["stall_median_s"] if "stall" in r else None
        for rank, stall in sorted(r["multi_rank"]["stall_median_s"].items()):
            row("g 2 ranks", f"save_rank stall per checkpoint, rank {rank}", stall,
                "a: single-rank background stall" if single else None, single, "s",
                ("<=", 1.5) if single else None)
    if "ddp_training" in r:
        ddp = r["ddp_training"]
        row("g train_ddp", "loop slowdown per checkpoint, save_state",
            ddp["slowdown_per_checkpoint_s"]["tarnwick"] * 1e3, "torch.save of each share",
            ddp["slowdown_per_checkpoint_s"]["torch_save"] * 1e3, "ms")
        row("g train_ddp", "stall per checkpoint (median over ranks), save_state",
            ddp["stall_median_s"]["tarnwick"] * 1e3, "torch.save of each share",
            ddp["stall_median_s"]["torch_save"] * 1e3, "ms")
    if "reshard" in r:
        rs = r["reshard"]
        if "save_s" in rs:
            row("r reshard", "save of the pieces, 4 ranks one after another", _rate(rs["raw_bytes"], rs["save_s"]),
                None, None, "GB/s")
            row("r reshard", "raw bytes over stored bytes", rs["raw_bytes"] / rs["stored_bytes"], None, None, "x")
        for world in (3, 1):
            row("r reshard", f"load of a 4-rank snapshot by {world} rank(s)", rs[f"load_{world}_s"],
                "load at the same world size", rs["load_same_world_s"], "s", ("<=", 1.2))
            row("r reshard", f"payload bytes read from packs, {world} rank(s)", rs[f"read_bytes_{world}"] / MIB,
                "bytes of the regions asked", rs[f"asked_bytes_{world}"] / MIB, "MiB", ("<=", 1.1))
        row("r reshard", "export to one safetensors file", _rate(rs["export_bytes"], rs["export_s"]),
            None, None, "GB/s")
        row("r reshard", "export peak memory", rs["export_peak_rss_bytes"] / MIB,
            "largest tensor + 256 MiB", (rs["largest_tensor_bytes"] + (256 << 20)) / MIB, "MiB", ("<=", 1.0))
    if "many_ranks" in r:
        many = r["many_ranks"]
        for ranks, figures in many["by_ranks"].items():
            row("m many ranks", f"R={ranks}: catalogue bytes read per save_rank",
                figures["save_rank_read_bytes_median"] / 1024, None, None, "KiB")
            row("m many ranks", f"R={ranks}: finalize_snapshot", figures["finalize_median_s"],
                None, None, "s")
            row("m many ranks", f"R={ranks}: manifest.json", figures["manifest_bytes"] / MIB,
                None, None, "MiB")
    if "s3" in r:
        s3 = r["s3"]
        if "unavailable" in s3:
            row("h s3", f"not measured: {s3['unavailable']}", None, None, None, "")
        else:
            medians = s3["median_s"]
            for direction, ours, peers in (
                    ("upload", "tarnwick_put", (("boto3 put_object", "boto3_put", 1.0),
                                                ("boto3 upload_fileobj", "boto3_upload_fileobj", None))),
                    ("download", "tarnwick_get", (("boto3 get_object", "boto3_get", 1.0),
                                                  ("boto3 download_fileobj", "boto3_download_fileobj",
                                                   None)))):
                for reference, key, target in peers:
                    row("h s3", f"{direction} of 256 MiB, loopback S3 server",
                        _rate(s3["bytes"], medians[ours]), reference, _rate(s3["bytes"], medians[key]),
                        "GB/s", (">=", target) if target else None)
    if "merge" in r:
        merge = r["merge"]
        row("i merge", f"merge_now, full + {merge['deltas']} deltas", merge["merge_s"],
            "full save end to end", merge["full_save_median_s"], "s", ("<=", 2.0))
        if merge["stall_during_merge_median_s"] is None:
            row("i merge", "not measured: no save overlapped a merge", None, None, None, "")
        else:
            row("i merge", f"save_tensors blocks during a merge "
                f"(median of {merge['overlapped_saves']})", merge["stall_during_merge_median_s"],
                "without a merge", merge["stall_alone_median_s"], "s", ("<=", 1.3))
        for name, what in (("save", "a 64 MiB store's save_tensors + flush"), ("load", "a 64 MiB store's load")):
            during = merge.get(f"{name}_during_merge_median_s")
            if during is None:
                row("i merge", f"{what}: not measured, none overlapped a merge", None, None, None, "")
                continue
            row("i merge", f"{what} during a merge (median of {len(merge[f'{name}_during_merge_s'])})",
                during, "without a merge", merge[f"{name}_alone_median_s"], "s", ("<=", 1.5))
    if "mirror" in r:
        mirror = r["mirror"]
        if "unavailable" in mirror:
            row("j mirror", f"not measured: {mirror['unavailable']}", None, None, None, "")
        else:
            if mirror["stall_during_sync_median_s"] is None:
                row("j mirror", "not measured: no save overlapped an upload", None, None, None, "")
            else:
                row("j mirror", f"save_tensors blocks during an upload "
                    f"(median of {mirror['overlapped_saves']})", mirror["stall_during_sync_median_s"],
                    "without a bucket", mirror["stall_alone_median_s"], "s", ("<=", 1.3))
            row("j mirror", f"bytes uploaded, {mirror['measured_saves']} saves",
                mirror["uploaded_bytes"] / MIB, "their packs + manifest.json",
                mirror["local_bytes"] / MIB, "MiB")
    if "training" in r:
        for label, training in r["training"]["intervals"].items():
            training_rows(row, label, training)
    if "budget" in r:
        budget = r["budget"]
        row("m budget", "largest store after a save, 100 saves", budget["max_store_bytes_seen"] / MIB,
            "max_store_bytes (3x one full)", budget["budget_bytes"] / MIB, "MiB", ("<=", 1.0))
        row("m budget", "saves whose newest snapshot did not load bit-exact",
            budget["newest_not_bit_exact"], None, None, "saves")
    return rows


TRAINING_NAMES = {"none": "no checkpoints", "torch_save": "torch.save", "sync": "manager, synchronous",
                  "async": "background saver (keeps pace)",
                  "async_fixed": "background saver, level 3 fixed",
                  "async_same_priority": "background saver, threads at normal priority",
                  "async_level_1": "background saver, compression_level=1",
                  "helpers": "save_state, copy overlapped until the next step",
                  "helpers_blocking": "save_state, wait_for_copy=True"}


def training_rows(row, label, training):
    """Scenario l at one checkpoint interval: each mode beside no checkpoints
    and torch.save, what the background saver's bytes and stalls are beside
    a fixed level 3, and where its slowdown goes."""
    scenario = f"l training {label}"
    medians, seconds = training["median_s"], training["seconds"]
    if "interval_s" in training:
        row(scenario, f"training between checkpoints ({training['every_steps']} steps, "
            f"{training['checkpoints']} checkpoints)", training["interval_s"], None, None, "s")
    for mode, name in TRAINING_NAMES.items():
        if mode not in medians:
            continue
        spread = f"{min(seconds[mode]):.1f}-{max(seconds[mode]):.1f} s"
        row(scenario, f"{name} (median of {training['runs']}, {spread})", medians[mode],
            None if mode == "none" else "no checkpoints", None if mode == "none" else medians["none"], "s")
    base = medians["none"]
    torch_slowdown = medians["torch_save"] - base
    for mode in ("sync", "async", "async_fixed", "async_same_priority", "async_level_1", "helpers",
                 "helpers_blocking"):
        if mode not in medians:
            continue
        slowdown = medians[mode] - base
        row(scenario, f"slowdown end to end, {TRAINING_NAMES[mode]}", slowdown, "time without checkpoints",
            base, "s")
        row(scenario, f"slowdown end to end, {TRAINING_NAMES[mode]}", slowdown, "slowdown with torch.save",
            torch_slowdown, "s")
    # The same measured against each run's own undisturbed steps, so that
    # the guest's drift between runs cancels out (see training_at in
    # run.py); the targets are judged on it.
    cost = training.get("checkpoint_cost_median_s")
    if cost:
        for mode in ("torch_save", "sync", "async", "async_fixed", "async_same_priority", "async_level_1",
                     "helpers", "helpers_blocking"):
            if mode not in cost:
                continue
            # A slowdown below zero says the runs without checkpoints met a
            # slower machine, not that a target was met: none is judged then.
            judged = mode == "async" and cost[mode] >= 0 and cost["torch_save"] > 0
            row(scenario, f"slowdown within runs, {TRAINING_NAMES[mode]}", cost[mode],
                "time without checkpoints", base, "s", ("<=", 0.02) if judged and label == "10s" else None)
            if mode != "torch_save":
                row(scenario, f"slowdown within runs, {TRAINING_NAMES[mode]}", cost[mode],
                    "torch.save's, within runs", cost["torch_save"], "s",
                    ("<=", 0.15) if judged and label == "0.75s" else None)
        if "helpers" in cost:
            # The overlapped copy against the blocking background save of
            # the same runs.
            judged = cost["async"] > 0 and label == "0.75s"
            row(scenario, "slowdown within runs, save_state with the copy overlapped", cost["helpers"],
                "background saver (keeps pace), blocking copy", cost["async"], "s",
                ("<=", 0.5) if judged else None)
            row(scenario, "slowdown within runs, save_state with the copy overlapped", cost["helpers"],
                "save_state, wait_for_copy=True", cost["helpers_blocking"], "s")
    if "helpers" in medians:
        row(scenario, "save_state blocks, all saves, copy overlapped", training["stalls_sum_median_s"]["helpers"],
            "wait_for_copy=True", training["stalls_sum_median_s"]["helpers_blocking"], "s")
    levels = sorted({level for run in training["levels"]["async"] for level in run}, reverse=True)
    row(scenario, f"store bytes at the end, keeping pace (levels used: {', '.join(map(str, levels))})",
        training["store_bytes_median"]["async"] / MIB, "level 3 fixed",
        training["store_bytes_median"]["async_fixed"] / MIB, "MiB", ("<=", 1.15))
    row(scenario, "save_tensors blocks, all saves, keeping pace", training["stalls_sum_median_s"]["async"],
        "level 3 fixed", training["stalls_sum_median_s"]["async_fixed"], "s")
    # Where the background saver's slowdown goes: the training steps
    # themselves, the calls to save_tensors, the final flush.
    row(scenario, "background saver: the training steps alone", training["steps_median_s"]["async"],
        "without checkpoints", training["steps_median_s"]["none"], "s")
    row(scenario, "background saver: save_tensors blocks, all saves "
        f"(waiting for the previous save {training['queue_waits_sum_median_s']['async']:.2f} s)",
        training["stalls_sum_median_s"]["async"], None, None, "s")
    row(scenario, "background saver: final flush", training["final_flush_median_s"]["async"], None, None, "s")


def last_profile_report(stderr_text):
    """The last save report (from its "[tarnwick profile] step" line on)."""
    lines = stderr_text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("[tarnwick profile] step ")]
    if not starts:
        return ""
    block = []
    for line in lines[starts[-1]:]:
        if block and not line.startswith("  "):
            break
        block.append(line)
    return "\n".join(block)


def _met(row):
    if not row["target"] or row["ratio"] is None:
        return ""
    sign, value = row["target"]
    ok = row["ratio"] <= value if sign == "<=" else row["ratio"] >= value
    return f"{sign} {value}  {'met' if ok else 'MISSED'}"


def _number(value):
    if value is None:
        return ""
    return f"{value:.3f}" if abs(value) < 10 else f"{value:.0f}"


def table(document):
    header = ("scenario", "measure", "tarnwick", "unit", "versus", "theirs", "ratio", "target")
    lines = []
    for row in document["figures"]:
        lines.append((row["scenario"], row["measure"], _number(row["tarnwick"]), row["unit"],
                      row["reference"] or "", _number(row["reference_value"]),
                      f"{row['ratio']:.2f}x" if row["ratio"] is not None else "", _met(row)))
    widths = [max(len(str(line[i])) for line in [header] + lines) for i in range(len(header))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(line, widths)) + " |"
            for line in lines]
    return "\n".join(out)


def chart(document, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [row for row in document["figures"] if row["target"] and row["ratio"] is not None]
    labels = [f"{row['scenario']}\n{row['measure']}\nvs {row['reference']}" for row in rows]
    ratios = [row["ratio"] for row in rows]
    colours = ["tab:green" if _met(row).endswith("met") else "tab:red" for row in rows]
    figure, axes = plt.subplots(figsize=(10, 0.9 * len(rows) + 1.5))
    positions = range(len(rows))
    axes.barh(positions, ratios, color=colours)
    for y, row in zip(positions, rows):
        axes.plot([row["target"][1]] * 2, [y - 0.4, y + 0.4], color="black", linewidth=2)
        axes.text(row["ratio"], y, f" {row['ratio']:.2f}x", va="center")
    axes.set_yticks(list(positions), labels, fontsize=8)
    axes.invert_yaxis()
    axes.set_xlabel("ratio (black bar: target; green: met, red: missed)")
    axes.set_title(f"tarnwick against its references, {document['when']}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
