"""A small tmpfs for tests of a disk that really fills up."""

import contextlib
import os
import shutil
import subprocess

import pytest


@contextlib.contextmanager
def mounted_tmpfs(mount_point, mib):
    """A tmpfs of mib MiB mounted at mount_point (created) for the with
    block. It needs root: the test is skipped where mounting is refused."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        # Lazily: a manager a test still references holds its lock files
        # open until it is collected.
        subprocess.run(["umount", "--lazy", str(mount_point)], check=True)
