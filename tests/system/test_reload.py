"""A reload on SIGHUP to the controller (or -reload) gives a fresh child with a fresh VM
at once; the 60-second pause stays for crashes and for reloads that did
not come through the controller. A storm of SIGHUPs is safe."""

import os
import pwd
import re
import shutil
import signal
import socket
import threading
import time

import pytest

from conftest import CLASSES, is_root, messages
from helpers import (children, free_port, gone, ofd_bytes, parent_of, pid_in, status_field,
                     wait_until)
from reload_client import Client


@pytest.mark.parametrize("reload_by", ["signal", "command"])
def test_a_reload_from_outside_reloads_the_service_at_once(svc, reload_by):
    user = ["-user", "nobody"] if is_root() else []
    r = svc.run(svc.command(args=["a", "b"], opts=["-wait", "10", "-debug", "-outfile",
                                                   str(svc.out), *user]))
    assert r.returncode == 0, svc.log()
    first = svc.pid()
    controller = parent_of(first)
    began = time.monotonic()
    if reload_by == "signal":
        os.kill(controller, signal.SIGHUP)
    else:
        assert svc.run(["-reload", "-pidfile", str(svc.pidfile)]).returncode == 0
    svc.wait_log("Reloading service")
    second = wait_until(lambda: (p := svc.wait_running(120)) != first and p, 120,
                        "a new child")
    assert time.monotonic() - began < 30, "a reload from outside waits for nothing"
    assert "Reload requested from outside: starting the service at once" in svc.log("debug")
    assert "Waiting 60 s to prevent looping" not in svc.log("debug")
    assert parent_of(second) == controller
    assert gone(first)
    assert not svc.is_up(first)
    if is_root():
        assert status_field(second, "Uid")[0] == str(pwd.getpwnam("nobody").pw_uid)
    assert svc.record() == ["init a b", "start", "stop", "destroy"] * 1 + ["init a b", "start"]
    stop = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert stop.returncode == 0
    assert not svc.pidfile.exists()
    wait_until(lambda: gone(controller), 30, "the controller to end")


@pytest.mark.parametrize("mode, most_children, line", [
    # The next child starts while the old one serves: two at most.
    ([], 2, "Reload requested from outside: handing over to the next service process"),
    (["-nohandover"], 1, "Reload requested from outside: starting the service at once"),
])
def test_a_storm_of_a_thousand_sighups_is_safe(svc, mode, most_children, line):
    # With the listening socket held, every connection made during the storm
    # is answered by whichever child runs.
    port = free_port()
    p = svc.popen(svc.command(clas="InheritedServer",
                              opts=["-nodetach", "-debug", "-listen", f"127.0.0.1:{port}",
                                    *mode]))
    first = svc.wait_running()
    client = Client("127.0.0.1", port, "line", timeout=120)
    client.thread.start()
    client.wait_answers(3, 60)
    most = []
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            most.append(len([c for c in children(p.pid) if c[1] != "Z"]))
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    for _ in range(1000):
        os.kill(p.pid, signal.SIGHUP)
    last = wait_until(lambda: (c := svc.pid()) not in (None, first, p.pid) and svc.is_up(c)
                      and c, 120, "a child after the storm")
    client.wait_answers(3, 120)
    time.sleep(2)  # whatever the storm still has on its way
    watching.set()
    watcher.join()
    client.done.set()
    client.thread.join(130)
    assert p.poll() is None, "the controller survived the storm"
    assert max(most) == most_children, "never more children at once"
    assert client.counts["refused"] == 0 and client.counts["failed"] == 0, client.counts
    last = svc.pid()
    assert svc.is_up(last) and parent_of(last) == p.pid
    starts = svc.log("debug").count(line)
    assert 1 <= starts < 1000, "the signals coalesce: far fewer reloads than signals"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert gone(last)


def test_a_child_killed_while_it_reloads_is_followed_at_once(svc):
    # The operator's reload is under way when the child dies instead of
    # ending for it: the next child is what was asked for, with no pause.
    p = svc.popen(svc.command(args=["stopdelay:60000"], opts=["-nodetach", "-debug"]))
    first = svc.wait_running()
    os.kill(p.pid, signal.SIGHUP)
    svc.wait_record("stop")
    os.kill(first, signal.SIGKILL)
    svc.wait_log("Service killed by signal 9")
    began = time.monotonic()
    second = wait_until(lambda: (c := svc.wait_running(120)) != first and c, 120, "a new child")
    assert time.monotonic() - began < 30, "the reload that was asked for waits for nothing"
    assert "Waiting 60 s to prevent looping" not in svc.log("debug")
    assert parent_of(second) == p.pid
    # Killed in the same way while a stop is on its way: the stop is done.
    p.send_signal(signal.SIGTERM)
    wait_until(lambda: svc.record().count("stop") == 2, 60, "the second child's stop")
    os.kill(second, signal.SIGKILL)
    assert p.wait(timeout=60) == 0
    assert gone(second)


def ask(port, request="pid", timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode() + b"\n")
        return s.makefile().readline().strip()


def running_children(controller):
    return sorted(c for c, s, _ in children(controller) if s != "Z")


def test_a_next_child_that_fails_before_it_is_up_leaves_the_old_one_serving(svc):
    # The service's classes as deployed: a broken deploy (the class gone)
    # fails the next child's load, after the old VM loaded it long ago.
    classes = svc.dir / "classes"
    shutil.copytree(CLASSES, classes)
    port = free_port()
    p = svc.popen(svc.command(clas="InheritedServer", cp=False,
                              opts=["-nodetach", "-debug", "-listen", f"127.0.0.1:{port}",
                                    "-cp", str(classes)]))
    first = svc.wait_running()
    (classes / "InheritedServer.class").rename(classes / "InheritedServer.class.away")
    # -reload waits for the outcome, and reports the failure.
    r = svc.run(["-reload", "-pidfile", str(svc.pidfile)])
    assert r.returncode == 1 and messages(r.stderr) == [
        f"Reload failed: the service runs on as before (PID file {svc.pidfile})"], r.stderr
    line = wait_until(lambda: next((m for m in svc.log("error")
                                    if m.startswith("Reload failed")), None), 60,
                      "the reload's failure")
    [failed] = [int(w) for w in re.findall(r"process (\d+) ended", line)]
    assert line == (f"Reload failed: the next service process {failed} ended before it was "
                    f"up; process {first} serves on")
    assert failed != first and gone(failed)
    # The old child serves on and is still the pid file's; the file marks the
    # hand-over failed for a command that waits on the reload.
    assert int(ask(port)) == first and svc.pid() == first and svc.is_up(first)
    status = svc.run(["-status", "-pidfile", str(svc.pidfile)])
    assert status.returncode == 0 and f"and its child {first}\n" in status.stdout
    # Bytes 2 and 5: up, and up by its rule.
    assert ofd_bytes(svc.pidfile) == {0, 2, 4, 5}
    assert running_children(p.pid) == [first]
    # Mended, the next reload hands over, and the mark goes.
    (classes / "InheritedServer.class.away").rename(classes / "InheritedServer.class")
    p.send_signal(signal.SIGHUP)
    second = wait_until(lambda: (n := int(ask(port))) != first and n, 60, "the next child")
    wait_until(lambda: gone(first), 30, "the old child's end")
    assert svc.pid() == second and ofd_bytes(svc.pidfile) == {0, 2, 5}
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert gone(second) and not svc.pidfile.exists()


@pytest.mark.parametrize("when, act, controller_ends", [
    # A stop goes to both children, whichever phase the hand-over is in.
    ("next starts", "stop", True),
    ("old stops", "stop", True),
    # A crash of either: the other is the service.
    ("next starts", "kill old", False),
    ("next starts", "kill next", False),
    # The watchdog watches both: a next child that hangs is a failed reload.
    ("next starts", "hang next", False),
])
def test_a_hand_over_cut_short(svc, when, act, controller_ends):
    port = free_port()
    watchdog = ["-watchdog", "2"] if act == "hang next" else []
    # takelater: the service takes the handed socket, as one on -listen must.
    p = svc.popen(svc.command(args=["startdelay:3000", "stopdelay:3000", "takelater"],
                              opts=["-nodetach", "-debug", "-listen", f"127.0.0.1:{port}",
                                    *watchdog]))
    first = svc.wait_running(60)
    p.send_signal(signal.SIGHUP)
    nxt = wait_until(lambda: (c := [x for x in running_children(p.pid) if x != first]) and c[0],
                     30, "the next child")
    if when == "next starts":
        wait_until(lambda: svc.record().count("start") == 2, 30, "the next child's start")
        assert svc.pid() == first and ofd_bytes(svc.pidfile) >= {0, 2, 3}
    else:
        wait_until(lambda: svc.record().count("stop") == 1, 30, "the old child's stop")
        assert svc.pid() == nxt and 3 not in ofd_bytes(svc.pidfile)
    assert running_children(p.pid) == sorted([first, nxt])
    if act == "stop":
        p.send_signal(signal.SIGTERM)
    elif act == "hang next":
        os.kill(nxt, signal.SIGSTOP)
    else:
        os.kill(first if act == "kill old" else nxt, signal.SIGKILL)
    if controller_ends:
        assert p.wait(timeout=60) == 0
        assert gone(first) and gone(nxt) and not svc.pidfile.exists()
        return
    serving = nxt if act == "kill old" else first
    wait_until(lambda: running_children(p.pid) == [serving], 30, "one child left")
    wait_until(lambda: svc.pid() == serving and svc.is_up(serving), 30, "the survivor up")
    status = svc.run(["-status", "-pidfile", str(svc.pidfile)])
    assert status.returncode == 0 and f"and its child {serving}\n" in status.stdout
    assert ofd_bytes(svc.pidfile) == ({0, 2, 5} if act == "kill old" else {0, 2, 4, 5})
    if act in ("kill next", "hang next"):
        assert any(m.startswith(f"Reload failed: the next service process {nxt} ended")
                   for m in svc.log("error"))
        assert "Service killed by signal 9" in svc.log("error")
    if act == "hang next":
        assert "Service hung: no heartbeat for 2 s" in svc.log("error")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert gone(serving) and not svc.pidfile.exists()
