"""What the controller does for an operator and for a service that ends by
itself: a service that ends unasked after it was up is restarted, whatever
its code, with the cause named where it is known; SIGQUIT gives the VM's
thread dump and SIGUSR1 (a reopening of the output files) and SIGUSR2 end
nothing; the VM's own warnings reach the error file; an orderly stop of a
main-form server writes no error."""

import os
import signal
import subprocess
import time

import pytest

from conftest import JDK, VESK, exit_line
from helpers import gone, parent_of, wait_until

CRASH = "Service ended unexpectedly with status {} after it had started"
OOM = "An OutOfMemoryError ended the Java VM (ExitOnOutOfMemoryError)"


@pytest.mark.parametrize("how,opts,code,lines", [
    ("oom", ["-Xmx24m", "-XX:+ExitOnOutOfMemoryError"], 3, [OOM]),
    ("exit:3", ["-XX:+ExitOnOutOfMemoryError"], 3, ["Service called System.exit(3)"]),
    ("exit:1", [], 1, ["Service called System.exit(1)"]),
])
def test_an_unexpected_end_after_the_start_is_restarted(svc, how, opts, code, lines):
    p = svc.popen(svc.command("Unexpected", args=[how], opts=["-nodetach", "-debug", *opts]))
    first = svc.wait_running()
    svc.wait_log(CRASH.format(code))
    errors = svc.log("error")
    for line in lines:
        assert line in errors
    if how != "oom":
        assert OOM not in errors, "a System.exit of the service's is no lack of memory"
    assert exit_line("load_failed") not in errors
    # Restarted with the back-off, as a killed child is; a reload request
    # cuts the pause short.
    svc.wait_log("Waiting 60 s to prevent looping")
    assert svc.pid() == p.pid, "while no child runs, the pid file names the controller"
    assert p.poll() is None
    p.send_signal(signal.SIGHUP)
    second = wait_until(lambda: (c := svc.pid()) not in (first, p.pid, None) and c, 60,
                        "a new child")
    assert parent_of(second) == p.pid
    wait_until(lambda: svc.record().count("start") == 2, 60, "the second start")
    p.kill()


def test_codes_before_the_start_keep_their_meaning(svc):
    # A VM that cannot even load the class ends with 3 before any start.
    r = svc.run(svc.command("NoSuchClass", opts=["-nodetach", "-XX:+ExitOnOutOfMemoryError"]))
    assert r.returncode == 1
    errors = svc.log("error")
    assert exit_line("load_failed") in errors
    assert not [e for e in errors if "unexpectedly" in e or "OutOfMemory" in e]


def test_operator_signals_to_the_controller(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-outfile", str(svc.out)]))
    child = svc.wait_running()
    os.kill(p.pid, signal.SIGQUIT)
    wait_until(lambda: svc.out.exists() and "Full thread dump" in svc.out.read_text(), 30,
               "the thread dump")
    for sig in (signal.SIGUSR1, signal.SIGUSR2):
        os.kill(p.pid, sig)
    time.sleep(0.5)
    assert p.poll() is None, "the controller lives"
    assert svc.pid() == child and svc.is_up(child), "the same child serves on"
    assert parent_of(child) == p.pid
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["init ", "start", "stop", "destroy"]
    assert gone(child)
    assert svc.log("error") == []


def _vm_warnings(java, opts):
    """The warnings java itself writes for `opts`, on standard output."""
    r = subprocess.run([java, *opts, "-version"], capture_output=True, text=True, timeout=60)
    return [l for l in r.stdout.splitlines() if "[warning]" in l or "[error" in l]


WARNS = [
    # No large pages configured: java warns (where the machine has none).
    (JDK / "bin" / "java", ["-XX:+UseLargePages"]),
    # A class-data archive that is none (on the later runtime only).
    (os.environ.get("VESK_JDK25", "/usr/lib/jvm/temurin-25-jdk-amd64") + "/bin/java",
     ["-Xshare:auto", "-XX:SharedArchiveFile={dir}/bad.jsa"]),
]


@pytest.mark.parametrize("java,opts", WARNS)
def test_the_vms_warnings_go_to_the_error_file(svc, java, opts):
    if not os.path.exists(java):
        pytest.skip(f"no {java}")
    (svc.dir / "bad.jsa").write_bytes(b"no archive\n" * 100)
    opts = [o.format(dir=svc.dir) for o in opts]
    expected = [w.split("]", 1)[1] for w in _vm_warnings(java, opts)]  # without the uptime
    if not expected:
        pytest.skip(f"java warns of nothing for {opts} here")
    home = os.path.dirname(os.path.dirname(java))
    words = ["-home", home, *svc.command(opts=["-nodetach", "-outfile", str(svc.out), *opts])]
    words.remove("-Xshare:auto") if "-Xshare:auto" in opts else None
    p = svc.popen(words)
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    err = svc.err.read_text()
    for w in expected:
        assert w in err, err
    assert "[warning]" not in svc.out.read_text()
    # A command line that configures the VM's log itself keeps its own.
    os.unlink(svc.out)
    os.unlink(svc.err)
    p = svc.popen([*words[:-1], "-Xlog:all=warning:stdout", words[-1]])
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert "[warning]" in svc.out.read_text()
    assert "[warning]" not in svc.err.read_text()


def test_why_the_vm_cannot_start_goes_to_the_error_file(svc):
    # java writes it on standard output, where a daemon's output is lost.
    r = svc.run(svc.command(opts=["-nodetach", "-outfile", str(svc.out), "-Xmx1k"]), timeout=60)
    assert r.returncode == 1
    assert "Too small maximum heap" in svc.err.read_text()
    assert "Too small maximum heap" not in svc.out.read_text()
    # The service's output is its own again once the VM exists.
    p = svc.popen(svc.command(args=["print"], opts=["-nodetach", "-outfile", str(svc.out)]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert "out from init" in svc.out.read_text()
    assert "Too small maximum heap" not in svc.out.read_text()


def test_an_orderly_stop_of_a_main_server_writes_no_error(svc):
    p = svc.popen(svc.command("HookedServer", opts=["-nodetach", "-ready", "start"]))
    child = svc.wait_running()
    svc.wait_record("main")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert gone(child)
    assert svc.record() == ["main", "hook"]
    assert svc.log("error") == []


def _status(svc):
    r = subprocess.run([str(VESK), "-status", "-pidfile", str(svc.pidfile)], capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout


def test_status_is_0_only_while_the_service_is_up(svc):
    # A container's health probe: starting, between two children and gone
    # are not up.
    p = svc.popen(svc.command(args=["startdelay:1500"], opts=["-nodetach", "-debug"]))
    svc.wait_record("start")
    code, out = _status(svc)
    assert code == 150 and out.startswith("Running, not up: "), out
    child = svc.wait_running()
    code, out = _status(svc)
    assert (code, out) == (0, f"Running: PID file {svc.pidfile} is held by controller {p.pid} "
                              f"and its child {child}\n")
    os.kill(child, signal.SIGKILL)
    svc.wait_log("Waiting 60 s to prevent looping")
    code, out = _status(svc)
    assert code == 150 and out.startswith(f"Running, not up: PID file {svc.pidfile} is held by "
                                          f"controller {p.pid}, between two children; restart "
                                          f"pending in "), out
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert _status(svc)[0] == 3
