"""A VM abort ends the child with the reload code; the controller starts a
new one each time, never in a tighter loop than the 60-second back-off."""

import signal
import time

from helpers import wait_until


def test_repeated_vm_aborts_are_restarted_a_minute_apart(svc):
    p = svc.popen(svc.command(clas="Crasher", opts=["-nodetach", "-debug"]))
    starts = []
    for n in (1, 2, 3):
        wait_until(lambda: svc.record().count("start") >= n, 150, f"start {n}")
        starts.append(time.monotonic())
        assert svc.record().count("start") == n, "never more than one start at a time"
    assert starts[1] - starts[0] >= 59 and starts[2] - starts[1] >= 59
    assert svc.log("debug").count("Reloading service") >= 2
    # A stop during the next back-off ends the controller in order.
    wait_until(lambda: svc.log("debug").count("Waiting 60 s to prevent looping") == 3, 60,
               "the third back-off")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert not svc.pidfile.exists()
