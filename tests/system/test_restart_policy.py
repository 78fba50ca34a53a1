"""The restart policy an operator sets (-backoff, -restarts) and sees (the
log line of each pause, -status, STATUS=), and -reload, which returns once
the service is up again."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import CLASSES, EXIT, VESK
from helpers import gone, wait_until


def status(svc):
    r = subprocess.run([str(VESK), "-status", "-pidfile", str(svc.pidfile)], capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout


def reload(svc, *opts):
    return subprocess.run([str(VESK), "-reload", "-pidfile", str(svc.pidfile), *opts],
                          capture_output=True, text=True, timeout=120)


def new_child(svc, controller, old, timeout=60):
    return wait_until(lambda: (c := svc.pid()) not in (old, controller, None) and c, timeout,
                      "a new child")


def restart_lines(svc):
    return [m for m in svc.log("error") if m.startswith(("Restarting ", "Giving up"))]


# How each end is brought about, and the words the policy's line gives it.
def kill(svc, child):
    os.kill(child, signal.SIGKILL)


def stop_it(svc, child):
    # No heartbeat from a stopped VM: -watchdog 1 ends it.
    os.kill(child, signal.SIGSTOP)


@pytest.mark.parametrize("opts, args, end, cause", [
    (["-backoff", "0.1"], [], kill, "the service was killed by signal 9"),
    (["-backoff", "0.1", "-watchdog", "1"], [], stop_it, "the service hung"),
], ids=["killed", "hung"])
def test_a_young_child_is_restarted_after_the_set_backoff(svc, opts, args, end, cause):
    p = svc.popen(svc.command(args=args, opts=["-nodetach", *opts]))
    child = svc.wait_running()
    for n, pause in ((1, "0.1"), (2, "0.2"), (3, "0.4")):
        end(svc, child)
        t = time.monotonic()
        # The next child starts within about a second, not after a minute.
        child = new_child(svc, p.pid, child, timeout=15 if end is stop_it else 5)
        took = time.monotonic() - t
        assert end is stop_it or took < 1.5, f"restart {n} took {took:.2f} s"
        line = wait_until(lambda: len(restart_lines(svc)) == n and restart_lines(svc)[-1], 10,
                          "the restart's line")
        assert re.fullmatch(rf"Restarting in {pause} s: {cause} after [0-9.]+ s "
                            rf"\(restart {n} in a row\)", line), line
        svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


@pytest.mark.parametrize("args, crash, cause", [
    # Killed from outside, each child.
    ([], True, "the service was killed by signal 9"),
    # The service asks for its own reload half a second after each start.
    (["later:reload"], False, "the service asked for its own reload"),
], ids=["killed", "own-reload"])
def test_a_crash_loop_past_the_limit_ends_the_controller(svc, args, crash, cause):
    p = svc.popen(svc.command(args=args,
                              opts=["-nodetach", "-backoff", "0.1", "-restarts", "2/60"]))
    child = svc.wait_running()
    for _ in range(3):
        if crash:
            os.kill(child, signal.SIGKILL)
        if _ < 2:
            child = new_child(svc, p.pid, child)
            svc.wait_running()
    assert p.wait(timeout=60) == EXIT["gave_up"]
    lines = restart_lines(svc)
    assert [re.sub(r"after [0-9.]+ s", "after T s", m) for m in lines] == [
        f"Restarting in 0.1 s: {cause} after T s (restart 1 in a row)",
        f"Restarting in 0.2 s: {cause} after T s (restart 2 in a row)",
        f"Giving up: 2 restarts within 60 s, and {cause} after T s",
    ]
    assert not svc.pidfile.exists()
    assert status(svc)[0] == 3


def test_status_shows_the_pending_restart(svc):
    # No option: the pause of a minute after a child that lived less, said
    # in the log and by -status.
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]))
    child = svc.wait_running()
    os.kill(child, signal.SIGKILL)
    svc.wait_log("Waiting 60 s to prevent looping")
    line = restart_lines(svc)[-1]
    assert re.fullmatch(r"Restarting in 60 s: the service was killed by signal 9 after [0-9.]+ s, "
                        r"less than 60 s \(restart 1 in a row\)", line), line
    code, out = status(svc)
    m = re.fullmatch(rf"Running, not up: PID file {re.escape(str(svc.pidfile))} is held by "
                     rf"controller {p.pid}, between two children; restart pending in ([0-9.]+) s\n",
                     out)
    assert code == 150 and m, out
    assert 50 <= float(m.group(1)) <= 60
    # A stop ends the pause at once, and the mark with the controller.
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=20) == 0
    assert status(svc)[0] == 3


def private_classes(svc):
    """A copy of the test's classes that the test can take away."""
    copy = svc.dir / "classes"
    shutil.copytree(CLASSES, copy)
    return copy


@pytest.mark.parametrize("when", ["up", "pause"])
def test_reload_returns_once_the_service_is_up_again(svc, when):
    classes = private_classes(svc)
    words = svc.command(args=["startdelay:1500"], opts=["-nodetach"], cp=False)
    p = svc.popen(["-cp", str(classes), *words])
    child = svc.wait_running()
    if when == "pause":
        os.kill(child, signal.SIGKILL)
        wait_until(lambda: status(svc)[1].endswith(" s\n") and "pending" in status(svc)[1], 30,
                   "the pause")
    t = time.monotonic()
    r = reload(svc)
    took = time.monotonic() - t
    assert r.returncode == 0, r.stderr
    # Up when it returns: a new child, marked up, and the start's delay
    # waited out, not the pause.
    assert status(svc)[0] == 0
    second = svc.pid()
    assert second not in (child, p.pid)
    assert 1.4 < took < 30, took
    assert svc.is_up(second) or wait_until(lambda: svc.is_up(second), 5, "READY=1")

    # The next one cannot load its class: -reload fails as -wait would.
    shutil.rmtree(classes)
    if when == "pause":
        os.kill(second, signal.SIGKILL)
        wait_until(lambda: "pending" in status(svc)[1], 30, "the pause")
    r = reload(svc)
    assert r.returncode == 1, r.stderr
    assert "ended before it was up" in r.stderr, r.stderr
    assert p.wait(timeout=60) == 1


def test_reload_gives_up_after_the_wait_time(svc):
    p = svc.popen(svc.command(args=["startdelay:30000"], opts=["-nodetach"]))
    wait_until(lambda: status(svc)[0] == 150 and svc.pid() not in (None, p.pid), 60,
               "the first child")
    t = time.monotonic()
    r = reload(svc, "-wait", "10")
    assert r.returncode == 1, r.stderr
    assert "Service not up again after 20 s" in r.stderr
    assert 19 < time.monotonic() - t < 40
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=90) == 0
    assert gone(p.pid)


def test_wait_learns_that_the_controller_gave_up(svc):
    # -restarts 0: the first end that would be restarted ends the
    # controller instead; a -wait still waiting exits with its status.
    words = svc.command(args=["startdelay:30000"], opts=["-wait", "60", "-restarts", "0"])
    p = svc.popen(words)
    child = wait_until(lambda: (c := svc.pid()) and "start" in " ".join(svc.record()) and c, 60,
                       "the service's start")
    os.kill(child, signal.SIGKILL)
    assert p.wait(timeout=60) == EXIT["gave_up"]
    assert restart_lines(svc) == [
        "Giving up: 0 restarts within 600 s, and the service was killed by signal 9 after "
        + re.search(r"after ([0-9.]+) s", restart_lines(svc)[0]).group(1) + " s"]
    assert not svc.pidfile.exists()
