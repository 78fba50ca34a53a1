"""A VM crash is a crash: the controller names the VM's error report and
starts a new child each time, never in a tighter loop than the 60-second
back-off."""

import re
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
    crashes = [m for m in svc.log() if m.startswith("Java VM crashed")]
    assert len(crashes) >= 2 and "Reloading service" not in svc.log("debug")
    # A stop during the next back-off ends the controller in order.
    wait_until(lambda: svc.log("debug").count("Waiting 60 s to prevent looping") == 3, 60,
               "the third back-off")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert not svc.pidfile.exists()


def test_a_crash_in_start_is_a_crash(svc):
    p = svc.popen(svc.command(clas="Crasher", args=["instart"], opts=["-nodetach", "-debug"]))
    svc.wait_log("Waiting 60 s to prevent looping")
    crashes = [m for m in svc.log() if m.startswith("Java VM crashed")]
    assert len(crashes) == 1, svc.log()
    report = re.fullmatch(r"Java VM crashed; its error report is (.*hs_err_(\d+)\.log)",
                          crashes[0])
    assert report, crashes[0]
    child = int(report.group(2))
    assert child != p.pid and report.group(1) == str(svc.dir / f"hs_err_{child}.log")
    assert "SIGSEGV" in open(report.group(1)).read(), "the VM's own report of the crash"
    debug = svc.log("debug")
    assert "Reloading service" not in debug
    assert not any(m.startswith("Service exit with a return value") for m in svc.log())
    # The pause, not the end: a stop during it ends the controller in order.
    assert p.poll() is None
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert svc.record() == ["start"]
