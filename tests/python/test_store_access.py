"""Who may read a store, and what an IO error says about where it failed."""

import os
import stat
import subprocess
import sys
import tempfile

import pytest
import torch

import tarnwick

NOBODY = 65534


def saved_store(root, umask):
    previous = os.umask(umask)
    try:
        manager = tarnwick.TarnwickManager(root, async_save=False)
        snap = manager.save_tensors(0, {"w": torch.arange(4, dtype=torch.float32)})
        del manager
    finally:
        os.umask(previous)
    return snap


@pytest.mark.parametrize("umask, file_mode, dir_mode", [(0o022, 0o644, 0o755), (0o027, 0o640, 0o750)])
def test_store_files_and_directories_follow_the_umask(tmp_path, umask, file_mode, dir_mode):
    root = tmp_path / "store"
    saved_store(str(root), umask)
    seen = []
    for folder, _, files in os.walk(root):
        assert stat.S_IMODE(os.stat(folder).st_mode) == dir_mode, folder
        for name in files:
            assert stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode) == file_mode, name
            seen.append(os.path.relpath(os.path.join(folder, name), root))
    stored = [path for path in seen if not path.startswith("locks" + os.sep)]
    assert len(stored) == 2 and "manifest.json" in stored, seen  # and the pack
    assert os.path.join("locks", "writer") in seen


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="reading as another user needs root to become that user")
@pytest.mark.parametrize("umask, readable", [(0o022, True), (0o077, False)])
def test_another_user_reads_the_store_as_the_umask_allows(umask, readable):
    # tmp_path lies in a folder only its owner may enter.
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        root = os.path.join(folder, "store")
        snap = saved_store(root, umask)
        code = ("import sys, tarnwick\n"
                "try:\n"
                "    m = tarnwick.TarnwickManager(sys.argv[1], read_only=True)\n"
                "    print(len(m.load(sys.argv[2])['w']))\n"
                "except RuntimeError as e:\n"
                "    print(e)\n")

        def become_nobody():
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", code, root, snap], preexec_fn=become_nobody, env=env,
                             capture_output=True, text=True, timeout=60).stdout.strip()
    if readable:
        assert out == "16"
    else:
        assert out == f'IO error: Permission denied (os error 13) at path "{root}/manifest.json"'


def test_io_errors_name_the_path_they_were_about(tmp_path):
    # A store root that is a file: test_constructor.py.
    manifest_a_folder = tmp_path / "folder_manifest"
    (manifest_a_folder / "manifest.json").mkdir(parents=True)
    with pytest.raises(RuntimeError) as raised:
        tarnwick.TarnwickManager(str(manifest_a_folder))
    assert str(raised.value) == f'IO error: Is a directory (os error 21) at path "{manifest_a_folder}/manifest.json"'

    root = tmp_path / "store"
    manager = tarnwick.TarnwickManager(str(root), async_save=False)
    (root / "snapshots").write_text("in the way")
    with pytest.raises(RuntimeError) as raised:
        manager.save_tensors(0, {"w": torch.ones(2)})
    assert str(raised.value).startswith("IO error: Not a directory (os error 20) at path "
                                        f'"{root}/snapshots/'), str(raised.value)
