"""A reload on SIGHUP to the controller (or -reload) gives a fresh child with a fresh VM
at once; the 60-second pause stays for crashes and for reloads that did
not come through the controller. A storm of SIGHUPs is safe."""

import os
import pwd
import signal
import threading
import time

import pytest

from conftest import is_root
from helpers import children, free_port, gone, parent_of, status_field, wait_until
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
