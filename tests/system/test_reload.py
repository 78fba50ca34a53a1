"""A reload on SIGHUP gives a fresh child with a fresh VM (after the
60-second back-off, since the first child lived less than a minute)."""

import os
import pwd
import signal
import time

from conftest import is_root
from helpers import gone, parent_of, status_field, wait_until


def test_sighup_to_the_controller_reloads_the_service(svc):
    user = ["-user", "nobody"] if is_root() else []
    r = svc.run(svc.command(args=["a", "b"], opts=["-wait", "10", "-debug", "-outfile",
                                                   str(svc.out), *user]))
    assert r.returncode == 0, svc.log()
    first = svc.pid()
    controller = parent_of(first)
    os.kill(controller, signal.SIGHUP)
    svc.wait_log("Reloading service")
    began = time.monotonic()
    second = wait_until(lambda: (p := svc.wait_running(120)) != first and p, 120,
                        "a new child")
    assert time.monotonic() - began >= 59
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
