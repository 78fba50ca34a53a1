"""The pid file: one instance per pid file, a stale
or foreign file claimed, -stop that signals only what the file's lock
proves, and paths that others plant or that cannot be written."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, VESK, Service, as_nobody, exit_line, is_root, messages, run
from helpers import children, parent_of, private_tmp, state, wait_until

root_only = pytest.mark.skipif(not is_root(), reason="needs root to face another user")
# Tests that start no VM, run a second time against the sanitized launcher.
front_end = pytest.mark.front_end


def test_second_instance_is_refused(svc):
    first = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    r = svc.run(svc.command(opts=["-nodetach"]))
    assert r.returncode == 1
    assert f"Still running according to PID file {svc.pidfile}, PID is {child}" in svc.log()
    assert exit_line("running") in svc.log()
    assert svc.pidfile.read_text() == f"{child}\n"
    assert state(child) not in (None, "Z")
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0


def test_twenty_launchers_on_one_pid_file(svc):
    barrier = threading.Barrier(20)
    procs = []

    def launch():
        barrier.wait()
        procs.append(svc.popen(svc.command(opts=["-nodetach"])))

    threads = [threading.Thread(target=launch) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    survivor = svc.wait_running()
    winner = next(p for p in procs if p.pid == parent_of(survivor))
    assert [p.wait(timeout=30) for p in procs if p is not winner] == [1] * 19
    assert winner.poll() is None
    assert svc.log().count(exit_line("running")) == 19
    assert svc.pidfile.read_text() == f"{survivor}\n"
    winner.send_signal(signal.SIGTERM)
    assert winner.wait(timeout=60) == 0
    assert not svc.pidfile.exists()


@pytest.mark.skipif(not is_root() or not shutil.which("unshare"), reason="needs root and unshare")
def test_a_container_restarted_after_a_kill_starts_again():
    # In a PID namespace the pids come in the same order at every start, so
    # a pid file left by a killed container names the next child's own pid.
    # The service's files live outside its private /tmp.
    svc = Service(tempfile.mkdtemp(prefix="vesk-ns-", dir=BUILD))
    os.chmod(svc.dir, 0o777)
    script = private_tmp(BUILD) + " && exec \"$0\" \"$@\""
    try:
        text = None
        for n in (1, 2):
            p = subprocess.Popen(["unshare", "--pid", "--fork", "--mount", "--mount-proc",
                                  "/bin/sh", "-c", script, str(BUILD / "vesk"),
                                  *svc.command(opts=["-nodetach"])],
                                 env=svc.env(), cwd=svc.dir)
            svc.procs.append(p)
            wait_until(lambda: svc.record().count("start") == n, 60, f"start {n}")
            if text is None:
                text = svc.pidfile.read_text()
            assert svc.pidfile.read_text() == text, "the same pid as the killed child's"
            init = children(p.pid)[0][0]
            if n == 1:
                os.kill(init, signal.SIGKILL)  # docker kill: the whole namespace dies
                p.wait(timeout=30)
                assert svc.pidfile.read_text() == text, "left behind"
            else:
                os.kill(init, signal.SIGTERM)
                assert p.wait(timeout=60) == 0
        assert exit_line("running") not in svc.log()
        assert not svc.pidfile.exists()
    finally:
        svc.cleanup()
        shutil.rmtree(svc.dir, ignore_errors=True)


def test_stale_pid_file_is_claimed(svc):
    svc.pidfile.write_text("999999999 and a long stale tail\n")
    p = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    text = svc.pidfile.read_text()
    assert text.startswith(f"{child}\n"), "written over, never truncated"
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=60) == 0


@pytest.mark.parametrize("text", ["garbage\n", "-1\n", "0\n", "", "99999999999999999999"])
def test_pid_file_text_naming_no_process_is_stale(svc, text):
    svc.pidfile.write_text(text)
    p = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    assert svc.pid() == child
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_pid_file_naming_an_unrelated_live_process(svc):
    # A stale file whose pid now belongs to another process: no lock, so
    # the service starts, and -stop leaves that process alone.
    unrelated = subprocess.Popen(["sleep", "60"])
    svc.procs.append(unrelated)
    svc.pidfile.write_text(str(unrelated.pid))
    r = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"])
    assert r.returncode == 255
    assert unrelated.poll() is None, "-stop signalled a process that merely has the pid"
    p = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    assert svc.pidfile.read_text() == f"{child}\n"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert unrelated.poll() is None


@front_end
def test_stop_without_a_running_instance(tmp_path):
    pidfile = tmp_path / "svc.pid"
    assert run(["-stop", "-pidfile", str(pidfile), "X"]).returncode == 255
    for text in ["999999999\n", "garbage", "-1\n", ""]:
        pidfile.write_text(text)
        r = run(["-stop", "-pidfile", str(pidfile), "-debug", "X"])
        assert r.returncode == 255
        assert not any(m.startswith("Forwarding") for m in messages(r.stderr))


@front_end
def test_stop_needs_no_java(tmp_path):
    r = run(["-stop", "-pidfile", str(tmp_path / "p"), "-home", "/nonexistent", "X"])
    assert r.returncode == 255
    assert r.stderr == ""


def test_pid_file_directory_missing(svc):
    missing = svc.dir / "no" / "svc.pid"
    r = svc.run(svc.command(opts=["-nodetach", "-pidfile", str(missing)], pidfile=False))
    assert r.returncode == 1
    assert any(m.startswith(f"Cannot open PID file {missing}, PID is ") for m in svc.log())
    assert exit_line("pidfile") in svc.log()


@pytest.mark.skipif(not is_root(), reason="needs root to run as another user")
def test_pid_file_directory_not_writable(svc):
    locked = svc.dir / "locked"
    locked.mkdir(mode=0o755)
    r = svc.run(svc.command(opts=["-nodetach", "-user", "nobody", "-pidfile",
                                  str(locked / "svc.pid")], pidfile=False),
                preexec_fn=as_nobody)
    assert r.returncode == 1
    assert exit_line("pidfile") in svc.log()


def test_pid_file_that_is_a_link_is_refused(svc):
    target = svc.dir / "target"
    target.write_text("precious\n")
    svc.pidfile.symlink_to(target)
    r = svc.run(svc.command(opts=["-nodetach"]))
    assert r.returncode == 1
    assert any(m.startswith(f"Cannot open PID file {svc.pidfile}, PID is ") for m in svc.log())
    assert exit_line("pidfile") in svc.log()
    assert target.read_text() == "precious\n"


@root_only
def test_planted_pid_files(svc):
    # A FIFO at the pid file's path hangs nothing.
    fifo = svc.dir / "fifo.pid"
    subprocess.run(["mkfifo", str(fifo)], check=True, preexec_fn=as_nobody)
    r = svc.run(["-stop", "-pidfile", str(fifo), "X"], timeout=10)
    assert r.returncode == 255


@root_only
@pytest.mark.parametrize("args,status", [(["startdelay:1000"], 0),
                                         (["startdelay:1000", "fail:start"], 1)])
def test_files_planted_in_tmp_change_nothing(svc, args, status):
    # In a PID namespace the pids are known in advance: files planted at
    # every /tmp/<pid>.vesk_up (regular files, FIFOs, links to a file of
    # root's) neither hang -wait, nor delay it, nor make it report a start
    # that failed as a success; the child tells -wait itself.
    victim = VESK.parent / f"hostile-victim-{os.getpid()}"
    script = (private_tmp(BUILD) + " && "
              "for i in $(seq 2 60); do setpriv --reuid nobody --regid nogroup --clear-groups "
              "sh -c \"case $((i % 3)) in 0) touch /tmp/$i.vesk_up;; 1) mkfifo /tmp/$i.vesk_up;; "
              f"*) ln -s {victim} /tmp/$i.vesk_up;; esac\"; done && exec \"$0\" \"$@\"")
    words = svc.command(args=args, opts=["-wait", "20"])
    # The service's files must be outside the namespace's private /tmp.
    moved = Path(str(svc.dir).replace("/tmp/", str(VESK.parent) + "/hostile-", 1))
    moved.mkdir()
    os.chmod(moved, 0o777)
    try:
        words = [w.replace(str(svc.dir), str(moved)) for w in words]
        t = time.monotonic()
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--mount-proc", "/bin/sh",
                            "-c", script, str(VESK), *words], env=svc.env(), capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == status, r.stderr
        assert time.monotonic() - t < 15, "an answer, not the end of the passes"
        assert not victim.exists()
        if status:
            assert exit_line("start_failed") in messages((moved / "err").read_text())
            assert exit_line("start_failed") in messages(r.stderr, "error")
        else:
            assert "start" in (moved / "record").read_text().split()
    finally:
        shutil.rmtree(moved, ignore_errors=True)
        victim.unlink(missing_ok=True)
