"""Faults and load with the real VM: racing launchers, signal storms, a
killed controller, resource faults and hostile files."""

import os
import random
import signal
import subprocess
import threading
import time

import pytest

from conftest import as_nobody, LOG_LINE, VESK, exit_line, is_root, make_home, messages, run
from helpers import gone, parent_of, wait_until


def test_signal_storm(svc):
    # The service takes a second to stop, so most of the storm reaches a
    # child that has a request already.
    p = svc.popen(svc.command(args=["stopdelay:1000"], opts=["-nodetach", "-debug"]))
    child = svc.wait_running()
    kinds = [signal.SIGHUP, signal.SIGTERM, signal.SIGINT]
    sent = []

    def storm(seed):
        rnd = random.Random(seed)
        for _ in range(150):
            target = rnd.choice([p.pid, child])
            try:
                os.kill(target, rnd.choice(kinds))
                sent.append(target)
            except ProcessLookupError:
                pass  # the child has ended: the rest goes to the controller
            time.sleep(rnd.random() / 200)

    senders = [threading.Thread(target=storm, args=(i,)) for i in range(4)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    assert len(sent) >= 300
    wait_until(lambda: gone(child), 60, "the first child to end")
    # Whatever the storm left behind (a pause, or a new child that the storm's
    # last SIGHUP reached), the controller ends in order on SIGTERM: during a
    # pause at once, with a child running through the child's stop.
    def stopped():
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                return False
        return True
    wait_until(stopped, 120, "the controller to end")
    assert p.returncode == 0
    text = svc.err.read_text()
    lines = text.splitlines()
    assert text.endswith("\n")
    assert all(LOG_LINE.match(l) for l in lines), [l for l in lines if not LOG_LINE.match(l)]
    own = [messages(l)[0] for l in lines if LOG_LINE.match(l).group(1) == str(child)]
    caught = [m for m in own if m.startswith("Caught ")]
    assert caught, own
    first = caught[0]
    controller = [messages(l)[0] for l in lines if LOG_LINE.match(l).group(1) == str(p.pid)]
    outcome = next(m for m in controller if m in ("Service shut down", "Reloading service"))
    assert outcome == ("Reloading service" if "SIGHUP" in first else "Service shut down")
    assert own.count("Shutdown or reload requested: exiting") == 1
    assert own.count("Shutdown or reload already scheduled") >= 10


def test_a_killed_controller_takes_the_service_with_it(svc):
    r = svc.run(svc.command(opts=["-wait", "10"]))
    assert r.returncode == 0
    child = svc.pid()
    controller = parent_of(child)
    os.kill(controller, signal.SIGKILL)
    # The child ends with it (killed: no stop runs), and nothing holds the
    # file it leaves: a restart of the controller starts cleanly.
    wait_until(lambda: gone(controller) and gone(child), 30, "both to end")
    assert svc.record() == ["init ", "start"]
    assert svc.pid() == child
    stop = run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert (stop.returncode, messages(stop.stderr)) == (
        255, [f"Not running: no process holds PID file {svc.pidfile}"])


def test_class_path_naming_missing_files(svc):
    r = svc.run(svc.command(opts=["-nodetach", "-cp", "/nonexistent/a.jar:/nonexistent/dir"],
                            cp=False))
    assert r.returncode == 1
    # The loader comes from the launcher's own library; the service is missing.
    assert "Cannot load daemon" in svc.log()
    assert exit_line("load_failed") in svc.log()
    # Missing entries beside the real ones are skipped by the VM.
    p = svc.popen(svc.command(opts=["-nodetach", "-cp", svc.cp() + ":/nonexistent/b.jar"],
                              cp=False))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


@pytest.mark.skipif(not is_root(), reason="needs root to run as another user")
def test_unreadable_jvm_cfg(svc):
    home = make_home(svc.dir / "jdk", ["lib/server/libjvm.so"], "-server KNOWN\n")
    cfg = home / "lib/jvm.cfg"
    os.chmod(cfg, 0)
    r = subprocess.run([str(VESK), "-help"], env={"JAVA_HOME": str(home)}, capture_output=True,
                       text=True, preexec_fn=as_nobody)
    assert r.returncode == 0
    assert messages(r.stderr) == [f"Cannot parse VM configuration file {cfg}"]
    assert r.stdout.splitlines()[6] == "           "


def test_jvm_cfg_that_is_a_directory(svc):
    home = make_home(svc.dir / "jdk", ["lib/server/libjvm.so"])
    (home / "lib/jvm.cfg").mkdir()
    r = run(["-help"], env={"JAVA_HOME": str(home)})
    assert r.returncode == 0
    assert r.stdout.splitlines()[6] == "            'null'"
