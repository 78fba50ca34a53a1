"""A truthful lifecycle: the pid file's locks tell who runs, -stop works at
any moment, no request is lost, and every service form ends with its
service."""

import os
import signal
import subprocess
import time

import pytest

from conftest import BUILD, CLASSES, JAR, exit_line
from helpers import wait_until


@pytest.mark.parametrize("pause_by", ["kill", "reload"])
def test_stop_during_the_back_off_stops_for_good(svc, pause_by):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]))
    first = svc.wait_running()
    # A reload that did not come through the controller (the signal to the
    # child itself, as the service's own request takes) pauses as a crash.
    os.kill(first, signal.SIGKILL if pause_by == "kill" else signal.SIGHUP)
    svc.wait_log("Waiting 60 s to prevent looping")
    assert svc.pid() == p.pid, "between two children the pid file names the controller"
    t = time.monotonic()
    r = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert r.returncode == 0
    assert time.monotonic() - t < 10
    assert p.wait(timeout=10) == 0
    assert svc.record().count("start") == 1, "no child after the stop"
    assert not svc.pidfile.exists()


@pytest.mark.parametrize("stop_by", ["signal", "command"])
def test_stop_while_a_reload_is_under_way_wins(svc, stop_by):
    # The child takes two seconds to stop for the reload; the stop comes
    # meanwhile, the way `systemctl reload x; systemctl stop x` sends them,
    # or as -stop, which reaches the controller through the pid file.
    p = svc.popen(svc.command(args=["stopdelay:2000"], opts=["-nodetach", "-debug"]))
    svc.wait_running()
    p.send_signal(signal.SIGHUP)
    svc.wait_record("stop")
    if stop_by == "signal":
        p.send_signal(signal.SIGTERM)
    else:
        assert svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"]).returncode == 0
    assert p.wait(timeout=60) == 0
    assert "Service shut down" in svc.log("debug")
    assert "Reloading service" not in svc.log("debug")
    assert svc.record().count("start") == 1
    assert not svc.pidfile.exists()


def test_a_vm_that_aborts_before_the_start_is_a_failure(svc):
    t = time.monotonic()
    r = svc.run(svc.command(opts=["-nodetach", "-javaagent:" + str(svc.dir / "missing.jar")]))
    assert r.returncode == 1
    assert time.monotonic() - t < 30, "not retried"
    assert "Java VM aborted while it was created" in svc.log("error")
    assert exit_line("vm_aborted") in svc.log("error")
    assert not svc.pidfile.exists()


@pytest.mark.parametrize("clas,args,record", [
    ("ServerLike", ["a", "b"], ["main a b"]),
    ("ThreadMain", ["x"], ["main x"]),
    ("MainForms", ["serve"], ["main serve", "main returned"]),
    ("InitlessReflective", [], ["init", "start"]),
])
def test_the_form_a_class_takes(svc, clas, args, record):
    r = svc.run(svc.command(clas=clas, opts=["-nodetach", "-check", "-debug"]))
    assert r.returncode == 0
    form = "reflective" if clas == "InitlessReflective" else "main"
    assert f"Service form: {form}" in svc.log("debug")
    p = svc.popen(svc.command(clas=clas, args=args, opts=["-nodetach"]))
    svc.wait_running()
    wait_until(lambda: svc.record() == record, 30, f"the record {record}")
    time.sleep(1)
    assert p.poll() is None, "its threads serve on"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert not svc.pidfile.exists()


def test_reflective_methods_that_return_values_and_a_static_destroy(svc):
    p = svc.popen(svc.command(clas="ValuedReflective", args=["a"], opts=["-nodetach"]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["init a", "start", "stop", "destroy"]


# A reflective service whose private method names a class that is not there
# at run time: the form counts public methods alone, as getMethods does.
MISSING_TYPE = """
public class NamesMissing {
    public void start() { Recorder.record("start"); }
    public void stop() { Recorder.record("stop"); }
    private void use(Gone gone) {}
}
class Gone {}
"""


def test_a_reflective_service_that_names_a_missing_class_in_a_private_method(svc):
    from conftest import JDK
    src = svc.dir / "src"
    src.mkdir()
    (src / "NamesMissing.java").write_text(MISSING_TYPE)
    subprocess.run([str(JDK / "bin/javac"), "--release", "8", "-cp", str(CLASSES), "-d",
                    str(src), str(src / "NamesMissing.java")], check=True, capture_output=True)
    (src / "Gone.class").unlink()
    cp = f"{src}:{CLASSES}"
    r = svc.run(svc.command(clas="NamesMissing", cp=False,
                            opts=["-nodetach", "-check", "-debug", "-cp", cp]))
    assert r.returncode == 0, svc.log()
    assert "Service form: reflective" in svc.log("debug")
    p = svc.popen(svc.command(clas="NamesMissing", cp=False, opts=["-nodetach", "-cp", cp]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["start", "stop"]


@pytest.mark.parametrize("what,status,line", [
    ("throw", 1, "Service failed: java.lang.IllegalStateException: boom"),
    ("return", 0, None),
    ("exit:3", 1, "Service called System.exit(3)"),
])
def test_a_main_ends_its_service(svc, what, status, line):
    r = svc.run(svc.command(clas="MainForms", args=[what], opts=["-nodetach"]))
    assert r.returncode == status, svc.log()
    assert not svc.pidfile.exists()
    if line:
        assert line in svc.log("error")
    if what == "throw":
        assert exit_line("start_failed") in svc.log("error")
        assert "IllegalStateException: boom" in svc.err.read_text(), "the stack trace"
    if what == "exit:3":
        assert "Service exit with a return value of 3" in svc.log("error")
    if what == "return":
        assert svc.log("error") == []


def test_system_exit_with_the_reload_code_reloads(svc):
    p = svc.popen(svc.command(clas="MainForms", args=["exit:123"], opts=["-nodetach", "-debug"]))
    svc.wait_log("Reloading service")
    assert "Service called System.exit(123)" in svc.log("error")
    svc.wait_log("Waiting 60 s to prevent looping")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0


def test_an_application_bundling_the_previous_loader_starts_and_stops(svc):
    # The previous release's vesk-daemon.jar, as an application carries it
    # on its class path: vesk runs that loader instead of appending its own.
    previous = BUILD / "test-loaders/previous/vesk-daemon.jar"
    cp = f"{previous}:{CLASSES}"
    p = svc.popen(svc.command(args=["a"], cp=False, opts=["-cp", cp, "-nodetach", "-debug"]))
    svc.wait_running()
    assert svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"]).returncode == 0
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["init a", "start", "stop", "destroy"]
    assert svc.log("error") == []
    assert "No native method ended in the loader: not bound" in svc.log("debug")


OWN_COPY = ("Class org/vesk/daemon/support/DaemonLoader defined from this launcher's copy of "
            "vesk-daemon.jar")
NAMED_JAR = ("The loader comes from the vesk-daemon.jar on the class path or the boot class "
             "path")


@pytest.mark.parametrize("opts,loader_line,api", [
    # Only the service's classes: the launcher defines the library itself.
    (["-cp", str(CLASSES)], OWN_COPY, "api boot true"),
    # The library on the class path or the boot class path: the VM reads it there.
    (["-cp", f"{CLASSES}:{JAR}"], NAMED_JAR, "api class path true"),
    (["-Xbootclasspath/a:" + str(JAR), "-cp", str(CLASSES)], NAMED_JAR, "api boot true"),
])
def test_a_service_of_the_library_reaches_one_copy_of_its_interfaces(svc, opts, loader_line,
                                                                      api):
    # The service implements Daemon, compiled against vesk-daemon.jar: the
    # loader takes it for that form only when both see the same interface.
    p = svc.popen(svc.command(args=["api"], cp=False, opts=["-nodetach", "-debug", *opts]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["init api", api, "start", "stop", "destroy"]
    assert loader_line in svc.log("debug")
    assert "Service form: daemon" in svc.log("debug")
    assert svc.log("error") == []
