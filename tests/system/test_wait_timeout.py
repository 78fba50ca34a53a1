"""-wait gives up after its passes when the service does not come up."""

import time

from helpers import gone, parent_of, wait_until


def test_wait_gives_up_on_a_slow_start(svc):
    began = time.monotonic()
    r = svc.run(svc.command(args=["startdelay:40000"], opts=["-wait", "10"]))
    waited = time.monotonic() - began
    assert r.returncode == 1
    assert 19 <= waited < 35, "ten passes of 1 + 1 seconds"
    child = svc.pid()
    assert child and not svc.is_up(child)
    controller = parent_of(child)
    # The service goes on starting; a stop through the pid file still works
    # once it is up.
    svc.wait_running(60)
    stop = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert stop.returncode == 0
    wait_until(lambda: gone(controller), 30, "the controller to end")
