"""-watchdog: a VM that sends no heartbeat (stopped, starved by a heap too
small to live in, deadlocked) is dumped and restarted; a busy one is not; a
service manager's watchdog hears WATCHDOG=1 only while heartbeats arrive."""

import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BUILD, CLASSES, Service
from helpers import wait_until

HUNG = re.compile(r"^Service hung: no heartbeat for (\d+) s$")


@pytest.fixture
def services():
    """A factory of services, each in a directory of its own."""
    made = []

    def make():
        d = tempfile.mkdtemp(prefix="vesk-watchdog-")
        os.chmod(d, 0o1777)  # sticky, as the output files' walk wants it
        made.append(Service(d))
        return made[-1]
    yield make
    for s in made:
        s.cleanup()
        subprocess.run(["rm", "-rf", str(s.dir)], check=False)


def start(s, mode, seconds=3, vm=(), env=None):
    """The Hanging service in `mode` under -watchdog `seconds`, in the
    foreground; its controller's Popen."""
    words = s.command(clas="Hanging", args=[mode], opts=[
        "-nodetach", "-outfile", str(s.out), *(["-watchdog", str(seconds)] if seconds else []),
        *vm])
    return s.popen(words, env=s.env(env))


def dump(s):
    try:
        return s.out.read_text(errors="replace")
    except FileNotFoundError:
        return ""


# How each hang shows, and what else the log and the dump then hold.
HANGS = [
    # A VM stopped from outside: the controller lets it go on to write its dump.
    ("stopped", "healthy", (), [], ["Full thread dump"]),
    # Two threads, each holding the monitor the other waits for.
    ("deadlocked", "deadlock", (), ["Threads deadlocked:", '"worker-a" BLOCKED on',
                                    "    at app//Hanging.lockBoth(Hanging.java"],
     ["Full thread dump", "Found one Java-level deadlock"]),
    # A heap that its live data fills: the collector runs without end.
    ("starved", "starve", ("-Xmx24m",), [], ["Full thread dump"]),
]


def test_a_hung_service_is_dumped_killed_and_restarted(services):
    # The three side by side: each waits out the restart pause.
    runs = []
    for name, mode, vm, log_lines, dump_lines in HANGS:
        s = services()
        runs.append((name, s, start(s, mode, vm=vm), log_lines, dump_lines))
    firsts = {name: s.wait_running() for name, s, *_ in runs}
    os.kill(firsts["stopped"], signal.SIGSTOP)
    hung_at = {}
    for name, s, p, log_lines, dump_lines in runs:
        # A starving heap silences its heartbeats once the collector leaves
        # them no turn: from 5 s to over 30 s after the start, as the
        # collector's runs fall and as busy the processors are.
        line = wait_until(lambda: next((m for m in s.log("error") if HUNG.match(m)), None),
                          90, f"the {name} service to be found hung")
        hung_at[name] = time.monotonic()
        assert int(HUNG.match(line).group(1)) >= 3, line
        wait_until(lambda: "Service killed by signal 9" in s.log("error"), 10, "the kill")
        errors = s.log("error")
        for expected in log_lines:
            assert any(m.startswith(expected) for m in errors), (name, expected, errors)
        for expected in dump_lines:
            assert expected in dump(s), (name, expected)
        assert p.poll() is None, "the controller lives on"
    for (name, s, p, *_), (_, mode, *_) in zip(runs, HANGS):
        second = wait_until(lambda: (c := s.pid()) not in (None, firsts[name], p.pid) and c,
                            90, f"the {name} service's new child")
        assert time.monotonic() - hung_at[name] >= 55, "restarted after the back-off"
        s.wait_running()
        assert s.record().count("start " + mode) == 2
        assert second != firsts[name]


def test_a_busy_service_is_never_found_hung(services):
    # All processors allocating in a heap the service fits in, for a dozen
    # watchdog periods; and the heartbeats that say so reach the service
    # manager meanwhile.
    s = services()
    p = start(s, "busy", seconds=2, vm=("-Xmx256m",), env={"WATCHDOG_USEC": "2000000"})
    child = s.wait_running()
    began = time.monotonic()
    while time.monotonic() - began < 25:
        s.read_notifications()  # as a service manager reads them, at once
        time.sleep(0.1)
    assert p.poll() is None
    assert s.pid() == child
    assert [m for m in s.log("error") if HUNG.match(m)] == []
    s.read_notifications()
    pings = [t for pid, t in s.pings if pid == p.pid and t >= began]
    assert len(pings) >= 25, pings
    assert max(b - a for a, b in zip([began] + pings, pings + [time.monotonic()])) < 2
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_the_service_managers_watchdog_hears_only_heartbeats(services):
    # No -watchdog: vesk restarts nothing itself, but WATCHDOG=1 stops while
    # the VM is stopped, and comes again once it runs.
    s = services()
    p = start(s, "healthy", seconds=0, env={"WATCHDOG_USEC": "1000000"})
    child = s.wait_running()

    def pings_since(t):
        s.read_notifications()
        return [at for pid, at in s.pings if pid == p.pid and at >= t]
    wait_until(lambda: len(pings_since(time.monotonic() - 1)) >= 2, 10, "WATCHDOG=1")
    os.kill(child, signal.SIGSTOP)
    time.sleep(0.5)  # a heartbeat on its way may still arrive
    pings_since(0)
    stopped = time.monotonic()
    while time.monotonic() - stopped < 3:
        assert pings_since(stopped) == []
        time.sleep(0.1)
    assert s.pid() == child and p.poll() is None
    os.kill(child, signal.SIGCONT)
    wait_until(lambda: pings_since(stopped), 5, "WATCHDOG=1 again")
    assert [m for m in s.log("error") if HUNG.match(m)] == []
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_a_loader_without_heartbeats_is_refused(services):
    # An application's own loader of the previous release cannot beat: the
    # watchdog asked for is not faked.
    s = services()
    previous = BUILD / "test-loaders/previous/vesk-daemon.jar"
    p = s.popen(s.command(args=["a"], cp=False, opts=[
        "-cp", f"{previous}:{CLASSES}", "-nodetach", "-watchdog", "5"]))
    assert p.wait(timeout=60) == 1
    assert "Cannot start the heartbeat: the loader org/vesk/daemon/support/DaemonLoader " \
           "has none" in s.log("error")
    assert s.record() == []
