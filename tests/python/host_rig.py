"""Several hosts on this machine, for tests of jobs whose hosts die and come
back.

Each host has a network namespace of its own with one address on a private
subnet, linked by a veth pair to a bridge that lives in a namespace of its
own: nothing is added to the machine's own namespace and nothing is routed
out. Each life of a host is a new UTS and pid namespace (own host name,
own pids) inside that network namespace: killing a host SIGKILLs every
process of its pid namespace; bringing it back makes a new pid namespace
with the same host name, network namespace and address. Files are the
machine's, so a directory is shared by every host as a parallel file
system would be.

Making namespaces needs root; `HostRig.create` skips the test with the
reason where they cannot be made."""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

PREFIX = "tarnwick-rig-"
SUBNET = "10.250.0.{}"
# Bounds on the rig's own waits; a command's run is bounded by its caller.
SETUP_SECONDS = 20
KILL_SECONDS = 20

# The first process of a host's life (pid 1 of its pid namespace): sets the
# host name, says so, and reaps whatever is orphaned onto it until killed.
INIT = """
import os, socket, sys, time
socket.sethostname(sys.argv[1])
print("up", flush=True)
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.2)
"""


def _die_with_parent():
    """In a child before exec: SIGKILL when the process that started it
    ends, so that hosts do not outlive a test run killed before its
    teardown (killing a host's pid 1 kills the whole host)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _ip(*args, check=True):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=SETUP_SECONDS)
    if check and done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _remove_stale_namespaces():
    """Namespaces a rig left when its process was killed before it could
    remove them (their names carry its pid)."""
    for name in _ip("netns", "list").stdout.split():
        if name.startswith(PREFIX):
            owner = name[len(PREFIX):].split("-", 1)[0]
            if owner.isdigit() and int(owner) != os.getpid() and not _alive(int(owner)):
                _ip("netns", "del", name, check=False)


class Host:
    """One host: its network namespace and its current life."""

    def __init__(self, index, netns, name, address):
        self.index, self.netns, self.name, self.address = index, netns, name, address
        self.init = None   # the unshare process outside, whose child is pid 1
        self.pid1 = None   # pid 1 of the host's pid namespace, as the machine sees it
        self.pid_namespace = None
        self.lives = 0

    def up(self):
        return self.pid1 is not None and _alive(self.pid1)


class HostRig:
    """Hosts 0..count-1 on a bridge. `run(i, argv)` starts a command on host
    i, `kill(i)` kills every process of host i with SIGKILL, `come_back(i)`
    starts host i's next life. `close()` kills every host and removes every
    namespace; `create` is the usual way in, as a context manager."""

    def __init__(self, count):
        self.tag = f"{PREFIX}{os.getpid()}-{id(self) & 0xffff:x}"
        self.bridge = f"{self.tag}-br"
        self.hosts = [Host(i, f"{self.tag}-h{i}", f"host{i}", SUBNET.format(i + 1)) for i in range(count)]
        self.processes = []
        self.namespaces = []

    @classmethod
    def create(cls, count):
        """A rig of count hosts, every host up; skips the test where network
        and pid namespaces cannot be made."""
        missing = [tool for tool in ("ip", "unshare", "nsenter") if shutil.which(tool) is None]
        if missing:
            pytest.skip(f"the host rig needs {', '.join(missing)} (iproute2, util-linux)")
        if os.geteuid() != 0:
            pytest.skip("the host rig needs root to make network, UTS and pid namespaces")
        _remove_stale_namespaces()
        rig = cls(count)
        try:
            rig._add_namespace(rig.bridge, skip_on_failure=True)
            rig._wire()
            for i in range(count):
                rig.come_back(i)
        except BaseException:
            rig.close()
            raise
        return rig

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _add_namespace(self, name, skip_on_failure=False):
        added = _ip("netns", "add", name, check=False)
        if added.returncode != 0:
            message = f"cannot make a network namespace here: {added.stderr.strip()}"
            if skip_on_failure:
                pytest.skip(message)
            raise RuntimeError(message)
        self.namespaces.append(name)

    def _wire(self):
        _ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.bridge, "link", "set", "br0", "up")
        for host in self.hosts:
            self._add_namespace(host.netns)
            # Both ends are made inside their namespaces: the machine's own
            # namespace never holds either.
            _ip("link", "add", "eth0", "netns", host.netns, "type", "veth",
                "peer", "name", f"port{host.index}", "netns", self.bridge)
            _ip("-n", self.bridge, "link", "set", f"port{host.index}", "master", "br0", "up")
            _ip("-n", host.netns, "addr", "add", f"{host.address}/24", "dev", "eth0")
            _ip("-n", host.netns, "link", "set", "eth0", "up")
            _ip("-n", host.netns, "link", "set", "lo", "up")

    def address(self, i):
        return self.hosts[i].address

    def name(self, i):
        return self.hosts[i].name

    def come_back(self, i):
        """Starts host i's next life: a new pid and UTS namespace with the
        same host name in the same network namespace. The host must be
        down (killed, or never started)."""
        host = self.hosts[i]
        if host.up():
            raise RuntimeError(f"{host.name} is up: kill it first")
        init = subprocess.Popen(
            ["ip", "netns", "exec", host.netns, "unshare", "--uts", "--pid", "--fork", "--mount-proc",
             "--kill-child", sys.executable, "-c", INIT, host.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=_die_with_parent)
        host.init = init
        ready, _, _ = select.select([init.stdout], [], [], SETUP_SECONDS)
        line = init.stdout.readline() if ready else b""
        if line != b"up\n":
            init.kill()
            _, err = init.communicate(timeout=KILL_SECONDS)
            raise RuntimeError(f"{host.name} did not come up: {err.decode().strip()}")
        host.pid1 = self._child_of(init.pid)
        host.pid_namespace = os.readlink(f"/proc/{host.pid1}/ns/pid")
        host.lives += 1

    @staticmethod
    def _child_of(pid):
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if len(children) != 1:
            raise RuntimeError(f"unshare {pid} has children {children}, not one")
        return int(children[0])

    def run(self, i, argv, *, env=None, cwd=None, **popen):
        """Starts argv on host i, in its network, UTS, pid and mount
        namespaces, in a session of its own. Returns the Popen (of the
        nsenter that waits for it)."""
        host = self.hosts[i]
        if not host.up():
            raise RuntimeError(f"{host.name} is down")
        popen.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(
            ["nsenter", "--target", str(host.pid1), "--net", "--uts", "--pid", "--mount",
             f"--wd={cwd or os.getcwd()}", "--", *argv],
            env=env, start_new_session=True, **popen)
        self.processes.append(process)
        return process

    def stop(self, process):
        """Kills a command `run` started, with every process it started on
        its host (its process group), and waits for it."""
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=KILL_SECONDS)

    def pids(self, i):
        """The pids (as the machine sees them) of every process of host i's
        current life."""
        wanted = self.hosts[i].pid_namespace
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/ns/pid") == wanted:
                        found.append(int(entry))
                except OSError:  # gone meanwhile
                    pass
        return found

    def open_files(self, i):
        """The paths of the files host i's processes have open."""
        paths = set()
        for pid in self.pids(i):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    paths.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
        return paths

    def kill(self, i):
        """Kills every process of host i with SIGKILL, at once, and waits
        until they are gone."""
        host = self.hosts[i]
        if host.pid1 is None:
            return
        for pid in [host.pid1] + self.pids(i):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + KILL_SECONDS
        while self.pids(i) and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            host.init.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(host.init.pid, signal.SIGKILL)
            host.init.wait(timeout=KILL_SECONDS)
        host.init.stdout.close()
        host.init.stderr.close()
        left = self.pids(i)
        host.pid1 = host.init = None
        if left:
            raise RuntimeError(f"{host.name}: processes {left} outlived SIGKILL for {KILL_SECONDS} s")

    def close(self):
        """Kills every host and every command started, then removes every
        namespace (the veth pairs and the bridge go with them)."""
        problems = []
        for i in range(len(self.hosts)):
            try:
                self.kill(i)
            except Exception as error:
                problems.append(str(error))
        for process in self.processes:
            try:
                self.stop(process)
            except subprocess.TimeoutExpired:
                problems.append(f"process {process.pid} outlived SIGKILL")
        for name in reversed(self.namespaces):
            done = _ip("netns", "del", name, check=False)
            if done.returncode != 0:
                problems.append(f"ip netns del {name}: {done.stderr.strip()}")
        self.namespaces = []
        if problems:
            raise RuntimeError("the host rig did not come down cleanly: " + "; ".join(problems))
