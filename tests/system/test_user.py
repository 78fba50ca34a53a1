"""The switch to the -user user and the capabilities the service keeps."""

import os
import pwd
import signal

import pytest

from conftest import as_nobody, is_root
from helpers import gone, parent_of, status_field, wait_until

CAP_NET_BIND_SERVICE = 1 << 10

root_only = pytest.mark.skipif(not is_root(), reason="needs root")


@root_only
def test_user_switch_keeps_port_binding_during_load_only(svc):
    nobody = pwd.getpwnam("nobody")
    p = svc.popen(svc.command(args=["caps", "bind:80"], opts=["-nodetach", "-user", "nobody",
                                                               "-debug"]))
    child = svc.wait_running()
    assert status_field(child, "Uid") == [str(nobody.pw_uid)] * 4
    assert status_field(child, "Gid") == [str(nobody.pw_gid)] * 4
    assert status_field(child, "CapEff") == ["0000000000000000"]
    assert status_field(child, "CapPrm") == ["0000000000000000"]
    record = svc.record()
    assert "bound 80" in record
    prm, eff = next(r for r in record if r.startswith("caps-init")).split()[1:]
    assert int(prm, 16) == CAP_NET_BIND_SERVICE and int(eff, 16) == CAP_NET_BIND_SERVICE
    assert next(r for r in record if r.startswith("caps-start")) == \
        "caps-start 0000000000000000 0000000000000000"
    assert "user changed to 'nobody'" in svc.log("debug")
    assert os.stat(svc.pidfile).st_uid == 0, "the pid file belongs to the launcher's user"
    assert svc.up[child] == (p.pid, 0), "root's controller, not the service, said it is up"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


@root_only
def test_root_without_user_narrows_to_port_binding(svc):
    p = svc.popen(svc.command(args=["caps"], opts=["-nodetach"]))
    child = svc.wait_running()
    assert status_field(child, "Uid") == ["0"] * 4
    prm, eff = next(r for r in svc.record() if r.startswith("caps-init")).split()[1:]
    assert int(eff, 16) == CAP_NET_BIND_SERVICE
    assert status_field(child, "CapEff") == ["0000000000000000"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_unknown_user_is_refused_before_anything_starts(svc):
    r = svc.run(svc.command(opts=["-nodetach", "-user", "no-such-user-here"]))
    assert r.returncode == 1
    assert "Invalid user name 'no-such-user-here' specified" in r.stderr
    assert not svc.pidfile.exists()


@root_only
def test_ordinary_user_naming_itself(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-user", "nobody", "-debug"]),
                  preexec_fn=as_nobody)
    svc.wait_running()
    assert "No need to change user to 'nobody'!" in svc.log("debug")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


@root_only
def test_ordinary_user_naming_another_is_refused(svc):
    r = svc.run(svc.command(opts=["-nodetach", "-user", "root"]), preexec_fn=as_nobody)
    assert r.returncode == 1
    assert "Error validating user 'root'" in r.stderr


# A launcher that holds no capability (a plain user's) has none to keep or
# drop: it runs the service as itself, and stops and reloads it as usual.
@root_only
@pytest.mark.parametrize("user_opts", [[], ["-user", "nobody"]])
def test_run_by_a_plain_user(svc, user_opts):
    r = svc.run(svc.command(opts=["-wait", "20", "-debug", *user_opts]), preexec_fn=as_nobody)
    assert r.returncode == 0, svc.err.read_text()
    child = svc.pid()
    assert "No capability held: none to keep or drop" in svc.log("debug")
    assert not svc.log("error")
    controller = parent_of(child)
    os.kill(controller, signal.SIGHUP)
    second = wait_until(lambda: svc.pid() not in (None, child) and svc.is_up(svc.pid())
                        and svc.pid(), 90, "the reloaded service")
    r = svc.run(["-stop", "-pidfile", str(svc.pidfile), "DaemonService"], preexec_fn=as_nobody)
    assert r.returncode == 0
    wait_until(lambda: gone(controller), 30, "the controller to end")
    assert gone(second)
    assert svc.record().count("destroy") == 2
