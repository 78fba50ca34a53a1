"""Readiness notification to a service manager's socket (NOTIFY_SOCKET):
the messages, their order and their sender (the controller alone) across
start, reload and stop, and a service that cannot speak as the unit."""

import os
import re
import signal
import socket
import struct
import time

import pytest

from conftest import is_root, run
from helpers import wait_until


class NotifySocket:
    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.settimeout(0.2)
        self.got = []  # (sender pid, {variable: value})

    def poll(self):
        try:
            data, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return
        pid = None
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", payload[:12])[0]
        fields = dict(line.split("=", 1) for line in data.decode().split("\n") if line)
        self.got.append((pid, fields))

    def wait_for(self, key, count=1, timeout=120):
        def seen():
            self.poll()
            return sum(1 for _, f in self.got if key in f) >= count
        wait_until(seen, timeout, f"notification {key}")


def test_ready_reload_and_stop(svc):
    ns = NotifySocket(str(svc.dir / "notify"))
    p = svc.popen(svc.command(opts=["-nodetach"]),
                  env=svc.env({"NOTIFY_SOCKET": str(svc.dir / "notify")}))
    ns.wait_for("READY")
    first = svc.pid()
    # To the child itself: a reload that the controller did not forward
    # waits out the restart pause, whose reason the controller tells.
    os.kill(first, signal.SIGHUP)
    ns.wait_for("RELOADING")
    ns.wait_for("READY", 2)
    second = svc.pid()
    p.send_signal(signal.SIGTERM)
    ns.wait_for("STOPPING")
    assert p.wait(timeout=60) == 0
    kinds = [next(k for k in ("READY", "RELOADING", "STOPPING", "STATUS") if k in f)
             for _, f in ns.got]
    # The controller says why the service is down for a minute.
    assert kinds == ["READY", "RELOADING", "STATUS", "READY", "STOPPING"]
    assert re.fullmatch(r"Restarting in 60 s: the service asked for its own reload after "
                        r"[0-9.]+ s, less than 60 s \(restart 1 in a row\)",
                        ns.got[2][1].get("STATUS", "")), ns.got[2][1]
    assert list(ns.got[2][1]) == ["STATUS"]
    # The controller says all, for each child: the service never speaks.
    assert [pid for pid, _ in ns.got] == [p.pid] * 5
    ready = [f for _, f in ns.got if "READY" in f]
    assert all(f["MAINPID"] == str(p.pid) and f["READY"] == "1" for f in ready)
    assert ready[0]["STATUS"] == f"DaemonService running in process {first}"
    assert ready[1]["STATUS"] == f"DaemonService running in process {second}"
    reloading = next(f for _, f in ns.got if "RELOADING" in f)
    assert abs(int(reloading["MONOTONIC_USEC"]) / 1e6 - time.clock_gettime(
        time.CLOCK_MONOTONIC)) < 120


# A program that the service runs, as root and as nobody, looks for the
# manager's socket in its environment and, finding it, would say READY=1
# and WATCHDOG=1 as the unit. It finds none, and what the manager hears
# comes from the controller alone.
FORGER = """import os, socket, sys
name = os.environ.get("NOTIFY_SOCKET")
with open(sys.argv[1], "a") as f:
    f.write(f"forger-env {name}\\n")
if name:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(b"READY=1\\nWATCHDOG=1", name.replace("@", "\\0", 1))
"""


@pytest.mark.parametrize("user", [None, "nobody"])
def test_the_service_and_its_programs_cannot_reach_the_manager(svc, user):
    if user and not is_root():
        pytest.skip("needs root")
    ns = NotifySocket(str(svc.dir / "notify"))
    os.chmod(svc.dir / "notify", 0o777)  # so that nobody could send, had it the name
    seen = svc.dir / "forger"
    opts = ["-nodetach"] + (["-user", user] if user else [])
    p = svc.popen(svc.command(clas="Runner", opts=opts,
                              args=["/usr/bin/python3", "-c", FORGER, str(seen)]),
                  env=svc.env({"NOTIFY_SOCKET": str(svc.dir / "notify")}))
    ns.wait_for("READY")
    svc.wait_record("spawned 0")
    assert "notify-socket none" in svc.record(), "the service's environment names the socket"
    assert seen.read_text() == "forger-env None\n"
    p.send_signal(signal.SIGTERM)
    ns.wait_for("STOPPING")
    assert p.wait(timeout=60) == 0
    ns.poll()
    assert [pid for pid, _ in ns.got] == [p.pid, p.pid], ns.got
    assert not any("WATCHDOG" in f for _, f in ns.got)


def test_abstract_socket_and_no_socket(svc):
    name = f"@vesk-test-{os.getpid()}"
    ns = NotifySocket("\0" + name[1:])
    p = svc.popen(svc.command(opts=["-nodetach"]), env=svc.env({"NOTIFY_SOCKET": name}))
    ns.wait_for("READY")
    p.send_signal(signal.SIGTERM)
    ns.wait_for("STOPPING")
    assert p.wait(timeout=60) == 0


def test_unreachable_socket_changes_nothing(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]),
                  env=svc.env({"NOTIFY_SOCKET": str(svc.dir / "nobody-listens")}))
    svc.wait_log("Waiting for a signal to be delivered")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert any(m.startswith(f"Cannot notify {svc.dir}/nobody-listens") for m in svc.log("debug"))


def test_a_manager_that_reads_nothing_holds_up_nothing(svc):
    # A socket whose queue is full and stays full: every message finds no
    # room. The start, a reload and the stop go on all the same.
    path = str(svc.dir / "full")
    full = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    full.bind(path)
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sender.setblocking(False)
    try:
        while True:
            sender.sendto(b"X=1", path)
    except BlockingIOError:
        pass  # full
    try:
        env = svc.env({"NOTIFY_SOCKET": path})
        assert svc.run(svc.command(opts=["-wait", "20", "-debug"]), env=env,
                       timeout=60).returncode == 0
        first = svc.pid()
        os.kill(first, signal.SIGHUP)  # the child's own: RELOADING=1, then the pause
        svc.wait_log("Waiting 60 s to prevent looping", timeout=30)
        assert run(["-stop", "-pidfile", str(svc.pidfile)], env=env, timeout=60).returncode == 0
        assert any(m.startswith(f"Cannot notify {path}") for m in svc.log("debug"))
    finally:
        sender.close()
        full.close()
