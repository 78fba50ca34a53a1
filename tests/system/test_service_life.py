"""A service's whole life through the launcher as typed: attached and
detached, stopped by signals, by -stop and by its own requests."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import exit_line, messages
from helpers import gone, parent_of, wait_until

LIFE = ["init a b", "start", "stop", "destroy"]


def test_attached_life_ends_on_sigterm(svc):
    p = svc.popen(svc.command(args=["a", "b"], opts=["-nodetach"]))
    child = svc.wait_running()
    assert svc.pidfile.read_text() == f"{child}\n"
    assert parent_of(child) == p.pid
    assert os.stat(svc.pidfile).st_mode & 0o777 == 0o600
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record() == LIFE
    assert not svc.pidfile.exists()
    assert not svc.is_up(child)


def test_detached_with_wait_then_stop(svc):
    r = svc.run(svc.command(args=["a", "b"], opts=["-wait", "10"]))
    assert r.returncode == 0, r.stderr + str(svc.log())
    child = svc.pid()
    assert child and svc.is_up(child), "the service is up when -wait returns"
    controller = parent_of(child)
    assert os.getsid(controller) == controller, "the controller leads a session of its own"
    stop = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert stop.returncode == 0
    assert not svc.pidfile.exists()
    assert not svc.is_up(child)
    wait_until(lambda: gone(controller), 30, "the controller to end")
    assert svc.record() == LIFE


def test_detached_without_wait_returns_at_once(svc):
    r = svc.run(svc.command())
    assert r.returncode == 0
    svc.wait_running()


def test_wait_reports_a_service_that_fails(svc):
    r = svc.run(svc.command(args=["fail:start"], opts=["-wait", "10"]))
    assert r.returncode == 1
    assert exit_line("start_failed") in svc.log("error")
    assert not svc.pidfile.exists()


@pytest.mark.parametrize("args,opts,code", [
    (["fail:init"], [], "load_failed"),
    (["fail:start"], [], "start_failed"),
    ([], ["-XX:+NoSuchOptionAnywhere"], "vm_failed"),
    ([], ["-jvm", "nosuchvm"], "vm_failed"),
])
def test_child_exit_codes_end_the_controller(svc, args, opts, code):
    r = svc.run(svc.command(args=args, opts=["-nodetach", *opts]))
    assert r.returncode == 1
    assert exit_line(code) in svc.log("error")
    assert not svc.pidfile.exists()


def test_missing_class_fails_to_load(svc):
    r = svc.run(svc.command(clas="NoSuchService", opts=["-nodetach"]))
    assert r.returncode == 1
    assert "Cannot load daemon" in svc.log("error")
    assert "java.lang.ClassNotFoundException: NoSuchService" in svc.err.read_text()


def test_stop_failure_is_6(svc):
    p = svc.popen(svc.command(args=["fail:stop"], opts=["-nodetach"]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 1
    assert exit_line("stop_failed") in svc.log("error")


def test_check_and_version(svc):
    r = svc.run(svc.command(opts=["-check", "-outfile", str(svc.out)]))
    assert r.returncode == 0, svc.log()
    assert svc.out.read_text() == 'Service "DaemonService" checked successfully\n'
    assert not svc.pidfile.exists(), "the check creates no pid file"
    r = svc.run(svc.command(clas="NotAService", opts=["-check"]))
    assert r.returncode == 1
    assert "Service exit with a return value of 2" in svc.log()
    r = svc.run(svc.command(opts=["-version", "-outfile", str(svc.out)]))
    assert r.returncode == 0
    assert 'java version "17' in svc.out.read_text()
    assert svc.record() == [], "neither mode runs the service"


def test_version_beside_a_running_instance(svc):
    first = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    r = svc.run(svc.command(opts=["-version", "-outfile", str(svc.out)]))
    assert r.returncode == 0
    assert 'java version "17' in svc.out.read_text()
    assert svc.pidfile.read_text() == f"{child}\n"
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_to_the_child(svc, sig):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]))
    child = svc.wait_running()
    os.kill(child, sig)
    assert p.wait(timeout=60) == 0
    name = "SIGTERM" if sig == signal.SIGTERM else "SIGINT"
    assert f"Caught {name}: Scheduling a shutdown" in svc.log("debug")
    assert not svc.pidfile.exists()


def test_second_request_is_only_logged(svc):
    p = svc.popen(svc.command(args=["stopdelay:1500"], opts=["-nodetach", "-debug"]))
    child = svc.wait_running()
    os.kill(child, signal.SIGTERM)
    svc.wait_record("stop")
    os.kill(child, signal.SIGHUP)
    assert p.wait(timeout=60) == 0
    # An ordinary event, at debug priority: no error at all.
    assert svc.log("error") == []
    assert svc.log("debug").count("Shutdown or reload already scheduled") == 1


def test_reload_then_stop_is_a_reload(svc):
    p = svc.popen(svc.command(args=["stopdelay:1500"], opts=["-nodetach", "-debug"]))
    child = svc.wait_running()
    os.kill(child, signal.SIGHUP)
    svc.wait_record("stop")
    os.kill(child, signal.SIGTERM)
    svc.wait_log("Reloading service")
    assert "Shutdown or reload already scheduled" in svc.log("debug")
    assert "Shutdown or reload already scheduled" not in svc.log("error")
    # A stop during the back-off ends the controller in order.
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert not svc.pidfile.exists()


@pytest.mark.parametrize("args,reload", [
    (["later:shutdown"], False),
    (["later:reload"], True),
    (["request:shutdown@start"], False),
    (["request:reload@init"], True),
])
def test_requests_of_the_service(svc, args, reload):
    p = svc.popen(svc.command(args=args, opts=["-nodetach", "-debug"]))
    if reload:
        svc.wait_log("Reloading service")
        svc.wait_log("Waiting 60 s to prevent looping")  # logged just after
        p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record()[-2:] == ["stop", "destroy"]
    debug = svc.log("debug")
    if args[0].startswith("later:"):
        kind = ("HUP", "SIGHUP: Scheduling a reload") if reload else \
            ("TERM", "SIGTERM: Scheduling a shutdown")
        at = debug.index(f"Killing self with {kind[0]} signal")
        assert debug[at + 1] == f"Caught {kind[1]}"


def test_request_during_start_is_acted_on_after_start(svc):
    p = svc.popen(svc.command(args=["request:shutdown@start"], opts=["-nodetach"]))
    assert p.wait(timeout=60) == 0
    assert svc.record() == ["init request:shutdown@start", "start", "stop", "destroy"]


def test_controller_sigterm_while_child_loads_is_not_lost(svc):
    # The signal reaches the controller as soon as it is running; the child
    # acts on it once the service has started.
    p = svc.popen(svc.command(opts=["-nodetach"]))
    wait_until(lambda: svc.pid() is not None, 30, "the pid file")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.record()[-2:] == ["stop", "destroy"]


def test_started_with_sigchld_ignored(svc):
    # A parent that ignores SIGCHLD passes that on; vesk resets it, or its
    # children could not be waited for.
    def ignore_sigchld():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    p = svc.popen(svc.command(opts=["-nodetach", "-user", "nobody"] if os.geteuid() == 0
                              else ["-nodetach"]), preexec_fn=ignore_sigchld)
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.log("error") == []


def test_sighup_during_the_back_off_starts_the_next_child_at_once(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug"]))
    first = svc.wait_running()
    os.kill(first, signal.SIGKILL)
    svc.wait_log("Waiting 60 s to prevent looping")
    began = time.monotonic()
    p.send_signal(signal.SIGHUP)
    second = wait_until(lambda: (c := svc.pid()) not in (first, p.pid) and c, 30, "a new child")
    assert time.monotonic() - began < 30
    assert "Reload requested: starting the service at once" in svc.log("debug")
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert second != first
