"""A VM abort ends the child with the reload code; the controller starts a
new one, never in a tighter loop than the 60-second back-off."""

import signal
import time

from conftest import wait_until


def test_vm_abort_is_restarted_with_the_back_off(svc):
    p = svc.popen(svc.command(clas="Crasher", opts=["-nodetach", "-debug"]))
    svc.wait_record("start")
    first = time.monotonic()
    svc.wait_log("Reloading service")
    wait_until(lambda: svc.record().count("start") == 2, 120, "the second start")
    second = time.monotonic()
    assert second - first >= 59
    assert svc.log("debug").count("Waiting 60 s to prevent looping") >= 1
    # A stop during the next back-off ends the controller in order.
    wait_until(lambda: svc.log("debug").count("Waiting 60 s to prevent looping") == 2, 60,
               "the second back-off")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert not svc.pidfile.exists()
