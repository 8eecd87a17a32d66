"""The host rig itself: hosts with names, pids and addresses of their own
that reach each other and nothing else, die and come back, and leave
nothing behind."""

import subprocess
import sys
import time

# Listens on the host's address, answers one connection with the host name
# and the pid namespace it runs in.
SERVE = """
import os, socket
with socket.create_server((os.environ["ADDRESS"], 5000)) as server:
    print("listening", flush=True)
    connection, _ = server.accept()
    connection.sendall(f"{socket.gethostname()} {os.readlink('/proc/self/ns/pid')}".encode())
    connection.close()
"""
ASK = """
import socket, sys
with socket.create_connection((sys.argv[1], 5000), timeout=10) as connection:
    print(connection.recv(200).decode())
"""


def machine_network():
    return [subprocess.run(["ip", "-o", *what], capture_output=True, text=True, check=True).stdout
            for what in (["link"], ["addr"], ["route"])]


def namespaces():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout


def ask(rig, asker, server):
    """What host `server` answers host `asker` over the bridge."""
    serving = rig.run(server, [sys.executable, "-c", SERVE], env={"ADDRESS": rig.address(server)},
                      stdout=subprocess.PIPE, text=True)
    assert serving.stdout.readline() == "listening\n"
    asked = rig.run(asker, [sys.executable, "-c", ASK, rig.address(server)], stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
    out, _ = asked.communicate(timeout=30)
    assert asked.returncode == 0, out
    serving.wait(timeout=30)
    return out.split()


def run_out(rig, i, argv):
    done = rig.run(i, argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.communicate(timeout=30)[0]


def test_hosts_reach_each_other_die_come_back_and_leave_nothing(host_rig):
    before = machine_network()
    rig = host_rig(2)
    assert machine_network() == before, "the machine's own namespace is left as it was"
    assert [run_out(rig, i, ["hostname"]) for i in (0, 1)] == ["host0\n", "host1\n"]
    assert run_out(rig, 0, ["ip", "route"]).split()[0] == "10.250.0.0/24", "no route out"

    assert ask(rig, 0, 1) == ["host1", rig.hosts[1].pid_namespace]
    sleeper = rig.run(1, ["sleep", "60"])
    deadline = time.monotonic() + 10
    while len(rig.pids(1)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(rig.pids(1)) == 2, "pid 1 and the sleeper"
    rig.kill(1)
    assert rig.pids(1) == [] and sleeper.wait(timeout=10) != 0
    rig.come_back(1)
    # The kernel may give the new pid namespace the number of the old.
    assert ask(rig, 0, 1) == ["host1", rig.hosts[1].pid_namespace]
    assert rig.pids(1) == [rig.hosts[1].pid1], "nothing of the last life"

    rig.close()
    assert rig.tag not in namespaces()
    assert machine_network() == before

