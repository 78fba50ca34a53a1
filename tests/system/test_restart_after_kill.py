"""A child killed by a signal is started again after the back-off; in
between the pid file names the controller."""

import os
import signal
import time

from helpers import wait_until


def test_killed_child_is_restarted_after_the_back_off(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]))
    first = svc.wait_running()
    os.kill(first, signal.SIGKILL)
    svc.wait_log("Service killed by signal 9")
    began = time.monotonic()
    assert "Waiting 60 s to prevent looping" in svc.log("debug")
    assert svc.pid() == p.pid, "while no child runs, the pid file names the controller"
    second = wait_until(lambda: (c := svc.pid()) not in (first, p.pid) and c, 120, "a new child")
    assert time.monotonic() - began >= 59
    svc.wait_running()
    assert svc.record().count("start") == 2
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert not svc.pidfile.exists()
    assert second != first
