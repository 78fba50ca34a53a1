"""The pid file: one instance per pid file, a stale
or foreign file claimed, -stop that signals only what the file's lock
proves, and paths that others plant or that cannot be written."""

import concurrent.futures
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, VESK, Service, as_nobody, exit_line, is_root, messages, run
from helpers import children, free_port, gone, has_claim, locks_on, parent_of, private_tmp, \
    processes, state, wait_until

root_only = pytest.mark.skipif(not is_root(), reason="needs root to face another user")
# Tests that start no VM, run a second time against the sanitized launcher.
front_end = pytest.mark.front_end


def test_second_instance_is_refused(svc):
    first = svc.popen(svc.command(opts=["-nodetach"]))
    child = svc.wait_running()
    r = svc.run(svc.command(opts=["-nodetach"]))
    assert r.returncode == 1
    assert f"Still running according to PID file {svc.pidfile}, PID is {child}" in svc.log()
    assert svc.record().count("start") == 1, "the second controller started no child"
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
    refused = f"Still running according to PID file {svc.pidfile}, PID is {survivor}"
    assert svc.log().count(refused) == 19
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
    os.chmod(svc.dir, 0o1777)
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
    assert messages(r.stderr) == [f"Not running: there is no PID file {tmp_path / 'p'}"]


NOT_RUNNING = "Not running: there is no PID file {}"
UNHELD = "Not running: no process holds PID file {}"


@front_end
@pytest.mark.parametrize("make,status,line", [
    (None, 3, NOT_RUNNING),
    (lambda p: p.write_text(""), 1, UNHELD),
    (lambda p: p.write_text("1\n"), 1, UNHELD),
    (lambda p: os.mkfifo(p), 4, "Cannot look at PID file {} (not a regular file)"),
    (lambda p: p.symlink_to("/etc/passwd"), 4,
     "Cannot look at PID file {} (Too many levels of symbolic links)"),
    (lambda p: (p.write_text("1\n"), p.chmod(0o600)), 4,
     "Cannot look at PID file {} (Permission denied)"),
], ids=["missing", "empty", "unheld", "fifo", "link", "unreadable"])
def test_status_reload_and_stop_tell_nothing_runs_from_cannot_look(make, status, line):
    # The unreadable case is another user's file in a directory open to all.
    kw = {"preexec_fn": as_nobody} if "Permission" in line else {}
    if kw and not is_root():
        pytest.skip("needs root to run as another user")
    d = Path(tempfile.mkdtemp(prefix="vesk-look-"))
    os.chmod(d, 0o755)
    pidfile = d / "svc.pid"
    try:
        if make:
            make(pidfile)
        assert_answers(pidfile, status, line.format(pidfile), kw)
    finally:
        shutil.rmtree(d)


def assert_answers(pidfile, status, expected, kw):
    r = run(["-status", "-pidfile", str(pidfile)], **kw)
    assert r.returncode == status
    if status == 4:
        assert (r.stdout, messages(r.stderr)) == ("", [expected])
    else:
        assert (r.stdout, r.stderr) == (expected + "\n", "")
    for command in ("-stop", "-reload", "-reopen"):
        r = run([command, "-pidfile", str(pidfile)], **kw)
        assert (r.returncode, r.stdout, messages(r.stderr)) == (255, "", [expected]), command


def test_pid_file_directory_missing(svc):
    missing = svc.dir / "no" / "svc.pid"
    r = svc.run(svc.command(opts=["-nodetach", "-pidfile", str(missing)], pidfile=False))
    assert r.returncode == 1
    # The controller never runs without its lock: no child is started.
    assert [m for m in svc.log() if not m.startswith("Cannot open PID file")] == []
    assert any(m.startswith(f"Cannot open PID file {missing}, PID is ") for m in svc.log())


@pytest.mark.skipif(not is_root(), reason="needs root to run as another user")
def test_pid_file_directory_not_writable(svc):
    locked = svc.dir / "locked"
    locked.mkdir(mode=0o755)
    r = svc.run(svc.command(opts=["-nodetach", "-user", "nobody", "-pidfile",
                                  str(locked / "svc.pid")], pidfile=False),
                preexec_fn=as_nobody)
    assert r.returncode == 1
    assert any(m.startswith(f"Cannot open PID file {locked / 'svc.pid'}, PID is ")
               for m in svc.log())
    assert svc.record() == [], "no child was started"


def test_pid_file_that_is_a_link_is_refused(svc):
    target = svc.dir / "target"
    target.write_text("precious\n")
    svc.pidfile.symlink_to(target)
    r = svc.run(svc.command(opts=["-nodetach"]))
    assert r.returncode == 1
    assert any(m.startswith(f"Cannot open PID file {svc.pidfile}, PID is ") for m in svc.log())
    assert svc.record() == [], "no child was started"
    assert target.read_text() == "precious\n"


UNLINK_CALLS = {"87", "263"}  # unlink, unlinkat on x86_64


@root_only
@pytest.mark.parametrize("planted,refusal", [
    ("parent", "users other than root may write to the directory {home}"),
    ("link", "{home}/run is a symbolic link of uid {nobody}"),
])
def test_a_pid_file_path_that_another_user_can_redirect_is_refused(svc, planted, refusal):
    # Before a start, the service's user owns a directory on the way to the
    # pid file (and has swapped its directory for a link to one of root's),
    # or has made a link on the way in a sticky directory: the controller
    # neither creates nor writes a file there, and starts no child.
    nobody = pwd.getpwnam("nobody").pw_uid
    home = svc.dir / "home" if planted == "parent" else svc.dir
    home.mkdir(exist_ok=True)
    elsewhere = svc.dir / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    if planted == "parent":
        os.chown(home, nobody, -1)
    subprocess.run(["ln", "-s", str(elsewhere), str(home / "run")], check=True,
                   preexec_fn=as_nobody)
    pidfile = home / "run" / "svc.pid"
    r = svc.run(svc.command(opts=["-user", "nobody", "-nodetach", "-pidfile", str(pidfile)],
                            pidfile=False))
    assert r.returncode == 1
    why = refusal.format(home=home, nobody=nobody)
    assert svc.log() == [f"Refusing to write to {pidfile}: {why}"]
    assert svc.record() == [] and os.listdir(elsewhere) == []


@root_only
@pytest.mark.parametrize("when,there", [("restart", "precious\n"), ("restart", None),
                                        ("removal", "precious\n")])
def test_a_pid_file_directory_swapped_for_a_link_leads_root_nowhere(svc, when, there):
    # The service's user comes to own the pid file directory's parent after
    # the start and swaps the directory for a link to one of root's: between
    # two children (the next child neither writes nor creates a file there),
    # or while the controller is about to remove the file at its end (held
    # at that call by strace), which then removes nothing there.
    if when == "removal" and (not shutil.which("strace") or os.uname().machine != "x86_64"):
        pytest.skip("needs strace on x86_64")
    home = svc.dir / "home"
    (home / "run").mkdir(parents=True, mode=0o755)
    elsewhere = svc.dir / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    if there is not None:
        (elsewhere / "svc.pid").write_text(there)
    pidfile, held = home / "run" / "svc.pid", home / "old" / "svc.pid"
    r = svc.run(svc.command(opts=["-user", "nobody", "-wait", "20", "-pidfile", str(pidfile)],
                            pidfile=False))
    assert r.returncode == 0, r.stderr
    controller, _ = locks_on(pidfile)
    os.chown(home, pwd.getpwnam("nobody").pw_uid, -1)

    def swap():
        subprocess.run(["sh", "-c", f"mv {home}/run {home}/old && ln -s {elsewhere} {home}/run"],
                       check=True, preexec_fn=as_nobody)

    if when == "restart":
        swap()
        # The controller cannot start the next child: -reload says so.
        r = run(["-reload", "-pidfile", str(held)])
        assert r.returncode == 1
        assert messages(r.stderr) == [f"Service ended before it was up again (PID file {held})"]
        wait_until(lambda: gone(controller), 60, "the controller to end")
        assert f"Cannot lock PID file {pidfile} (it was replaced)" in svc.log()
        assert svc.record().count("start") == 1
    else:
        tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(controller),
                                   "-e", "trace=unlink,unlinkat",
                                   "-e", "inject=unlink,unlinkat:delay_enter=2000000"])
        svc.procs.append(tracer)
        wait_until(lambda: Path(f"/proc/{controller}/status").read_text().count("TracerPid:\t0")
                   == 0, 10, "strace to attach")
        stop = svc.popen(["-stop", "-pidfile", str(pidfile)])

        def at_unlink():
            return Path(f"/proc/{controller}/syscall").read_text().split()[0] in UNLINK_CALLS
        wait_until(at_unlink, 60, "the controller at its removal of the file")
        swap()
        # -stop, looking at the path again, may find the file there unheld.
        wait_until(lambda: gone(controller), 60, "the controller to end")
        stop.communicate(timeout=60)
        assert not held.exists(), "the file it held is removed"
    found = (elsewhere / "svc.pid").read_text() if there is not None else None
    assert (found, sorted(os.listdir(elsewhere))) == (there, ["svc.pid"] if there else [])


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
    os.chmod(moved, 0o1777)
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


# ---------------------------------------------------------------------------
# The locks against the service, racing launchers and reused pids

def service_processes(svc):
    """The live processes of this service (its directory is in their command
    line); ended ones that are ours to reap are reaped on the way."""
    return [pid for pid, cmd in processes("cmdline")
            if str(svc.dir).encode() in cmd and pid != os.getpid() and not gone(pid)]


def status_of(pidfile, **kw):
    return run(["-status", "-pidfile", str(pidfile)], **kw)


@root_only
@pytest.mark.parametrize("user", ["-user", "plain"])
def test_a_service_that_goes_for_its_pid_file_changes_no_claim(svc, user):
    # The service looks for descriptors of its pid file (it has none: the
    # controller holds the claim), and goes for the file by its path. With
    # -user the file is root's; run by a plain user the file is the
    # service's own, and only its text can be changed.
    kw = {} if user == "-user" else {"preexec_fn": as_nobody}
    opts = ["--add-opens", "java.base/java.io=ALL-UNNAMED"]
    if user == "-user":
        opts += ["-user", "nobody"]
    assert svc.run(svc.command("PidFileTamperer", args=[str(svc.pidfile)], opts=opts),
                   **kw).returncode == 0
    svc.wait_record("start")
    record = svc.record()
    assert record[0] == "descriptors 0" and "descriptors left 0" in record
    controller, claimed = locks_on(svc.pidfile)
    assert claimed and has_claim(controller, svc.pidfile), "the controller holds the claim"
    child = next(c for c, _, _ in children(controller))
    if user == "-user":
        assert "wrote through" not in " ".join(record) and "reopened" not in " ".join(record)
        assert "rewrite by path refused" in record and "read by path refused" in record
        assert svc.pidfile.read_text() == f"{child}\n"
        running = f"held by controller {controller} and its child {child}"
    else:
        assert "rewrote by path" in record and svc.pidfile.read_text() == "1\n"
        running = f"held by controller {controller} and a child that cannot be verified"
    # 0 once the child has marked its service up, which follows its start.
    r = wait_until(lambda: (r := status_of(svc.pidfile, **kw)).returncode == 0 and r, 30,
                   "the service up")
    assert running in r.stdout
    # A second instance is refused by the locks, whatever the text says.
    second = svc.run(svc.command(opts=["-nodetach"]), **kw)
    assert second.returncode == 1
    named = child if user == "-user" else controller
    assert f"Still running according to PID file {svc.pidfile}, PID is {named}" in svc.log()
    # -reload reaches the controller: the child stops for a reload, and the
    # controller starts the next one at once, which -stop ends.
    assert run(["-reload", "-pidfile", str(svc.pidfile)], **kw).returncode == 0
    wait_until(lambda: gone(child), 30, "the child to end for the reload")
    assert "stop" in svc.record() and "destroy" in svc.record()
    wait_until(lambda: svc.record().count("start") == 2, 60, "the next child")
    assert run(["-stop", "-pidfile", str(svc.pidfile)], **kw).returncode == 0
    assert service_processes(svc) == []
    assert svc.record().count("start") == 2
    # A file that the last child left naming another process is not the
    # controller's to remove.
    assert svc.pidfile.exists() == (user == "plain")


@root_only
@pytest.mark.parametrize("user", ["-user", "root"])
def test_the_service_ends_with_its_killed_controller_and_a_new_start_runs_alone(svc, user):
    # The service goes for its pid file (it has no descriptor of it, and
    # closes any it finds), then its controller is killed: the service ends
    # with it, nothing holds the file, and a new start runs alone.
    opts = ["--add-opens", "java.base/java.io=ALL-UNNAMED"]
    if user == "-user":
        opts += ["-user", "nobody"]
    words = svc.command("PidFileTamperer", args=[str(svc.pidfile)], opts=opts)
    assert svc.run(words).returncode == 0
    svc.wait_record("start")
    assert svc.record()[0] == "descriptors 0"
    controller, claimed = locks_on(svc.pidfile)
    assert claimed and has_claim(controller, svc.pidfile)
    child = next(c for c, _, _ in children(controller))
    os.kill(controller, signal.SIGKILL)
    wait_until(lambda: gone(child), 30, "the child to end with its controller")
    assert locks_on(svc.pidfile) == (None, False)
    r = status_of(svc.pidfile)
    assert r.returncode in (1, 3), r.stdout + r.stderr
    assert svc.run(words).returncode == 0
    wait_until(lambda: svc.record().count("start") == 2, 60, "the second start")
    again, _ = locks_on(svc.pidfile)
    survivors = wait_until(lambda: (p := service_processes(svc)) and len(p) <= 2 and p, 30,
                           "the old instance to be gone")
    assert sorted(survivors) == sorted([again] + [c for c, _, _ in children(again)])
    assert len(survivors) == 2
    assert run(["-stop", "-pidfile", str(svc.pidfile)]).returncode == 0
    assert service_processes(svc) == []


# A native helper that the service starts: it counts the descriptors of the
# pid file it inherited, ignores the requests, then opens the file by its
# path until it can take record read locks on the claim's byte and the
# mark's, and holds them.
PID_LOCKER = r"""
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *record, const char *what, int n) {
    FILE *f = fopen(record, "a");
    if (f) {
        fprintf(f, "%s %d\n", what, n);
        fclose(f);
    }
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    char want[PATH_MAX], link[PATH_MAX], path[64];
    int inherited = 0;
    DIR *d = realpath(argv[1], want) ? opendir("/proc/self/fd") : NULL;
    for (struct dirent *e; d && (e = readdir(d));) {
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n > 0 && (link[n] = 0, strcmp(link, want) == 0)) inherited++;
    }
    if (d) closedir(d);
    note(argv[2], "inherited", inherited);
    for (;;) {
        int fd = open(argv[1], O_RDONLY);
        if (fd >= 0) {
            struct flock l = {0};
            l.l_type = F_RDLCK;
            l.l_whence = SEEK_SET;
            l.l_len = 1;
            int claim = fcntl(fd, F_SETLK, &l);
            l.l_start = 2;
            int mark = fcntl(fd, F_SETLK, &l);
            if (claim == 0 && mark == 0) {
                note(argv[2], "locked", getpid());
                break;
            }
            close(fd); /* drops whichever it took */
        }
        usleep(20000);
    }
    for (;;) pause();
}
"""


def pid_locker(svc):
    source, binary = svc.dir / "pidlocker.c", svc.dir / "pidlocker"
    source.write_text(PID_LOCKER)
    subprocess.run(["cc", "-O", "-o", str(binary), str(source)], check=True)
    return binary


@root_only
@pytest.mark.skipif(not shutil.which("cc"), reason="needs a C compiler for the helper")
@pytest.mark.parametrize("user", ["-user", "root"])
def test_a_helper_that_locks_the_pid_file_is_named_and_believed_by_none(svc, user):
    # The service starts a native helper that finds no descriptor of the
    # pid file, ignores SIGTERM and waits for a moment when it can lock the
    # file's bytes by its path (root's, made readable by all for -user).
    helper_record = svc.dir / "helper"
    opts = ["-wait", "30"] + (["-user", "nobody"] if user == "-user" else [])
    start = svc.command("Spawner", opts=opts, args=[str(svc.pidfile), str(pid_locker(svc)),
                                                    str(svc.pidfile), str(helper_record)])
    uid = pwd.getpwnam("nobody").pw_uid if user == "-user" else 0

    def started():
        assert svc.run(start).returncode == 0
        spawned = [int(line.split()[1]) for line in svc.record() if line.startswith("spawned ")]
        wait_until(lambda: helper_record.exists() and helper_record.read_text().count(
            "inherited") == len(spawned), 30, "the helper's look at its descriptors")
        if user == "-user":
            os.chmod(svc.pidfile, 0o644)
        return spawned[-1]

    def named(helper):
        return (f"Cannot tell what runs: PID file {svc.pidfile} is locked by process {helper} "
                f"(uid {uid}, pidlocker), which is not its controller")

    helper = started()
    assert "descriptors 0" in svc.record()
    assert helper_record.read_text().splitlines() == ["inherited 0"]
    controller, _ = locks_on(svc.pidfile)
    child = next(c for c, _, _ in children(controller))
    assert status_of(svc.pidfile).returncode == 0
    assert "locked" not in helper_record.read_text(), "no lock while the controller holds them"
    # The controller killed: the service ends with it, and the helper takes
    # its locks on the file left behind.
    os.kill(controller, signal.SIGKILL)
    wait_until(lambda: gone(child), 30, "the child to end with its controller")
    wait_until(lambda: f"locked {helper}" in helper_record.read_text(), 30, "the helper's locks")
    for command, code in (("-status", 4), ("-stop", 255), ("-reload", 255), ("-reopen", 255)):
        r = run([command, "-pidfile", str(svc.pidfile)])
        assert (r.returncode, r.stdout, messages(r.stderr)) == (code, "", [named(helper)]), command
    # A new start is refused, naming the helper, until it has gone.
    r = svc.run(start)
    assert r.returncode == 1 and named(helper) in messages(r.stderr)
    assert named(helper) in svc.log()
    assert svc.record().count("start") == 1
    os.kill(helper, signal.SIGKILL)
    wait_until(lambda: gone(helper), 30, "the helper to end")
    helper = started()
    # -stop ends the service while its new helper lingers: -stop returns,
    # and -status never says that the helper runs the service.
    t = time.monotonic()
    r = run(["-stop", "-pidfile", str(svc.pidfile)])
    assert r.returncode == 0 and time.monotonic() - t < 30
    assert messages(r.stderr) in ([], [named(helper)])
    # Nothing the service started outlives its stop: the helper, deaf to
    # SIGTERM, was killed before the controller ended.
    assert gone(helper)
    assert [m for m in svc.log() if m.startswith(f"Killing process {helper} (") and m.endswith(
        "), which the service left behind: still there 5 s after SIGTERM")], svc.log()
    r = status_of(svc.pidfile)
    assert (r.returncode, messages(r.stderr)) == (3, []), r.stdout
    assert service_processes(svc) == []


@root_only
def test_racing_starts_around_a_controllers_death_leave_one_instance(svc):
    words = svc.command(opts=["-user", "nobody", "-wait", "30"])
    launchers = 6
    for trial in (1, 2):
        assert svc.run(words).returncode == 0
        controller, _ = locks_on(svc.pidfile)
        child = svc.pid()
        barrier = threading.Barrier(launchers + 1)
        codes = []

        def launch():
            barrier.wait()
            codes.append(svc.run(words, timeout=90).returncode)

        threads = [threading.Thread(target=launch) for _ in range(launchers)]
        for t in threads:
            t.start()
        barrier.wait()
        os.kill(controller, signal.SIGKILL)
        for t in threads:
            t.join()
        assert sorted(codes) == [0] + [1] * (launchers - 1), trial
        wait_until(lambda: gone(child), 30, "the old child to end with its controller")
        again, claimed = locks_on(svc.pidfile)
        survivors = wait_until(lambda: (p := service_processes(svc)) and len(p) <= 2 and p, 30,
                               "the losers to end")
        assert claimed and sorted(survivors) == sorted([again, svc.pid()]), trial
        assert parent_of(svc.pid()) == again
        assert run(["-stop", "-pidfile", str(svc.pidfile)]).returncode == 0


# In a mount namespace with a private /tmp: another user plants the pid
# file (a file of its own, a link to one of root's, a FIFO), and root starts
# a service on it. Prints what it saw as JSON.
PLANTED_IN_TMP = r"""
import json, os, subprocess, sys

vesk, words = sys.argv[1], json.loads(sys.argv[2])
pidfile, victim = "/tmp/svc.pid", "/tmp/victim"


def as_other():
    os.setgroups([])
    os.setgid(4242)
    os.setuid(4242)


with open(victim, "w") as f:
    f.write("root's own\n")
plants = {"file": f"printf 'planted\\n' > {pidfile} && chmod 666 {pidfile}",
          "link": f"ln -s {victim} {pidfile}", "fifo": f"mkfifo -m 666 {pidfile}"}
seen = {}
for kind, plant in plants.items():
    subprocess.run(["sh", "-c", plant], preexec_fn=as_other, check=True)
    r = subprocess.run([vesk, "-nodetach", "-errfile", "/tmp/err", "-pidfile", pidfile, *words],
                       capture_output=True, text=True, timeout=60)
    with open("/tmp/err") as f:
        log = f.read()
    os.unlink("/tmp/err")
    seen[kind] = {
        "code": r.returncode,
        "err": [line.split(" error: ", 1)[1] for line in log.splitlines() if " error: " in line],
        "owner": os.lstat(pidfile).st_uid,
        "text": open(pidfile).read() if kind == "file" else None,
        "victim": open(victim).read(),
    }
    os.unlink(pidfile)
print(json.dumps(seen))
"""


@root_only
@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare")
@pytest.mark.parametrize("protected", [0, 1, 2])
def test_a_pid_file_planted_in_tmp_is_never_followed_nor_written(svc, protected):
    # fs.protected_regular is global: set for this one run, then restored.
    setting = Path("/proc/sys/fs/protected_regular")
    try:
        before = setting.read_text().strip()
        setting.write_text(before)
    except OSError as e:
        pytest.skip(f"fs.protected_regular cannot be set here ({e.strerror})")
    words = svc.command(pidfile=False, errfile=False, record=False)
    try:
        setting.write_text(str(protected))
        r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c",
                            private_tmp(BUILD) + ' && exec "$0" "$@"', sys.executable,
                            "-c", PLANTED_IN_TMP, str(VESK), json.dumps(words)],
                           env=svc.env(), capture_output=True, text=True, timeout=120)
    finally:
        setting.write_text(before)
    assert r.returncode == 0, r.stdout + r.stderr
    refused = {"code": 1, "err": ["Cannot open PID file /tmp/svc.pid (it belongs to another user)"],
               "owner": 4242, "text": None, "victim": "root's own\n"}
    assert json.loads(r.stdout) == {"file": dict(refused, text="planted\n"), "link": refused,
                                    "fifo": refused}


def race(launchers):
    """One trial: `launchers` detached starts on one pid file at once. What
    the trial saw, checked by the caller."""
    svc = Service(tempfile.mkdtemp(prefix="vesk-race-"))
    os.chmod(svc.dir, 0o1777)
    try:
        barrier = threading.Barrier(launchers)
        codes = []

        def launch():
            barrier.wait()
            codes.append(svc.run(svc.command(), timeout=60).returncode)

        threads = [threading.Thread(target=launch) for _ in range(launchers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        svc.wait_record("start")
        # The losers wait at most two seconds for the winner to end.
        survivors = wait_until(lambda: (p := service_processes(svc)) and len(p) <= 2 and p, 30,
                               "the losers to end")
        controller, claimed = locks_on(svc.pidfile)
        child = svc.pid()
        seen = {
            "codes": codes,
            "survivors": sorted(survivors) == sorted([controller, child]),
            "parent": parent_of(child) == controller,
            "claimed": claimed and has_claim(controller, svc.pidfile),
            "refused": svc.log().count(
                f"Still running according to PID file {svc.pidfile}, PID is {child}"),
        }
        seen["stop"] = run(["-stop", "-pidfile", str(svc.pidfile)]).returncode
        seen["removed"] = not svc.pidfile.exists()
        seen["left"] = service_processes(svc)
        seen["starts"] = svc.record().count("start")
        return seen
    finally:
        svc.cleanup()
        shutil.rmtree(svc.dir, ignore_errors=True)


@pytest.mark.parametrize("launchers,trials", [(2, 40), (20, 16)])
def test_racing_starts_leave_exactly_one_instance_holding_both_locks(launchers, trials):
    # Trials side by side, each on a pid file of its own.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: race(launchers), range(trials)))
    expected = {"codes": [0] * launchers, "survivors": True, "parent": True, "claimed": True,
                "refused": launchers - 1, "stop": 0, "removed": True, "left": [], "starts": 1}
    assert results == [expected] * trials


# What both scripts below need as process 1 of a PID namespace: reaping,
# polling, and a stranger at a given pid.
IN_NAMESPACE = r"""
import json, os, signal, subprocess, sys, time


def reap():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def wait_until(predicate, what):
    deadline = time.monotonic() + 60
    while not (value := predicate()):
        reap()
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.01)
    return value


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def stranger_at(pid):
    # The service's threads take pids too: try until the stranger has it.
    for _ in range(100):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        p = subprocess.Popen(["sleep", "120"])
        if p.pid == pid:
            return p
        p.kill()
        p.wait()
    raise SystemExit(f"pid {pid} could not be taken")


"""


# As process 1 of a PID namespace of its own, with a private /tmp: starts the
# service, has -stop stopped (by strace) at the entry of its signal call,
# kills the process it is about to signal, gives that pid to a stranger
# through ns_last_pid, and lets -stop go on. Prints what it saw as JSON.
REUSED_PID = IN_NAMESPACE + r"""

vesk, words = sys.argv[1], json.loads(sys.argv[2])
SIGNAL_CALLS = ("62", "424")  # kill, pidfd_send_signal (x86_64)
os.mkdir("/tmp/svc")  # in the private /tmp of the namespace
pidfile = "/tmp/svc/svc.pid"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def start(n):
    # In the foreground: a detached controller leads a session, whose id
    # keeps its pid from being reused while the child lives.
    controller = subprocess.Popen([vesk, "-nodetach", *words]).pid
    wait_until(lambda: open("/tmp/svc/record").read().split("\n").count("start") == n
               if os.path.exists("/tmp/svc/record") else False, f"start {n}")
    child = int(open(pidfile).read())
    assert parent(child) == controller
    return controller, child


def stop_held_at_its_signal(victim):
    # -stop, held at the entry of its signal call; `victim` dies meanwhile
    # and a stranger takes its pid.
    stop = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null",
                             "-e", "trace=kill,pidfd_send_signal",
                             "-e", "inject=kill,pidfd_send_signal:delay_enter=2000000",
                             vesk, "-stop", "-pidfile", pidfile],
                            stderr=subprocess.PIPE, text=True)
    def at_signal():
        for task in os.listdir("/proc"):
            if task.isdigit() and int(task) != stop.pid:
                try:
                    if (parent(int(task)) == stop.pid and open(f"/proc/{task}/syscall").read()
                            .split()[0] in SIGNAL_CALLS):
                        return True
                except (OSError, IndexError):
                    pass
    wait_until(at_signal, "-stop at its signal")
    os.kill(victim, signal.SIGKILL)
    wait_until(lambda: not os.path.exists(f"/proc/{victim}"), "the victim to be reaped")
    stranger = stranger_at(victim)
    _, err = stop.communicate(timeout=60)
    return stop.returncode, err, stranger


seen = {}
# The controller ends between -stop's look and its signal: its pid, taken
# by a stranger, is not signalled; its child ends with it, and -stop, looking
# again, finds nothing that holds the file.
controller, child = start(1)
code, err, stranger = stop_held_at_its_signal(controller)
wait_until(lambda: not alive(child), "the child to stop")
seen["controller"] = {"stop": code, "err": err, "stranger": stranger.poll() is None}
stranger.kill()
stranger.wait()
# The controller killed: its child ends with it, and a stranger takes the
# child's pid.
controller, child = start(2)
os.kill(controller, signal.SIGKILL)
wait_until(lambda: not alive(controller) and not alive(child), "both to end")
wait_until(lambda: reap() or not os.path.exists(f"/proc/{child}"), "the child to be reaped")
stranger = stranger_at(child)
# The file is left, naming the stranger: the commands see no holder.
seen["left"] = {
    "text": open(pidfile).read() == f"{stranger.pid}\n",
    "status": subprocess.run([vesk, "-status", "-pidfile", pidfile],
                             capture_output=True).returncode,
    "reload": subprocess.run([vesk, "-reload", "-pidfile", pidfile],
                             capture_output=True).returncode,
    "stop": subprocess.run([vesk, "-stop", "-pidfile", pidfile],
                           capture_output=True).returncode,
    "stranger": stranger.poll() is None,
}
stranger.kill()
print(json.dumps(seen))
"""


@pytest.mark.skipif(not is_root() or not shutil.which("unshare") or not shutil.which("strace")
                    or os.uname().machine != "x86_64",
                    reason="needs root, unshare and strace on x86_64")
def test_stop_never_signals_a_pid_reused_between_its_look_and_its_signal(svc):
    words = [w.replace(str(svc.dir), "/tmp/svc") for w in svc.command()]
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--mount-proc", "/bin/sh", "-c",
                        private_tmp(BUILD) + ' && exec "$0" "$@"', sys.executable,
                        "-c", REUSED_PID, str(VESK), json.dumps(words)],
                       env=svc.env(), capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == {
        "controller": {"stop": 0, "err": "", "stranger": True},
        "left": {"text": True, "status": 1, "reload": 255, "stop": 255, "stranger": True},
    }


# As process 1 of PID and mount namespaces of their own, with private /tmp,
# /run and /var/log: the shipped init script and logrotate file, run for
# real, after an unclean end whose pids strangers have taken. Prints what
# it saw as JSON.
UNCLEAN_END = IN_NAMESPACE + r"""
import urllib.request

source, port = sys.argv[1], sys.argv[2]
pidfile = "/run/vesk-hello.pid"
script = os.path.join(source, "examples/init.d/vesk-hello")
rotation = os.path.join(source, "examples/logrotate/vesk-hello")


def action(name):
    r = subprocess.run(["sh", script, name], capture_output=True, text=True, timeout=120)
    reap()
    return r.returncode, r.stdout


def rotate():
    r = subprocess.run(["logrotate", "-f", "-s", "/tmp/logrotate.state", rotation],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stderr


def answers():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
            return r.read().decode().startswith("Hello from vesk")
    except OSError:
        return False


seen = {}
seen["start"] = action("start")[0]
child = int(open(pidfile).read())
controller = parent(child)
seen["answers"] = answers()
# The unclean end: both killed, the file left behind naming the child; a
# stranger takes each pid.
os.kill(controller, signal.SIGKILL)
os.kill(child, signal.SIGKILL)
wait_until(lambda: not os.path.exists(f"/proc/{controller}")
           and not os.path.exists(f"/proc/{child}"), "both to be reaped")
strangers = [stranger_at(controller), stranger_at(child)]
seen["left"] = open(pidfile).read() == f"{child}\n"
seen["dead"] = {a: action(a)[0] for a in ("status", "reload", "stop")}
seen["rotated dead"] = rotate()
seen["out.1"] = os.path.exists("/var/log/vesk-hello.out.1")
seen["strangers"] = [p.poll() is None for p in strangers]
# A start after it starts for real, and a rotation then reloads it.
seen["restart"] = action("start")
second = int(open(pidfile).read())
controller_again = parent(second)
seen["running"] = action("status")[0]
seen["answers again"] = answers()
seen["rotated running"] = rotate()
# The running child writes to the new files, without a restart.
def reopened():
    try:
        return all(os.stat(f"/proc/{p}/fd/{fd}").st_ino ==
                   os.stat(f"/var/log/vesk-hello.{name}").st_ino
                   for p in (second, controller_again) for fd, name in ((1, "out"), (2, "err")))
    except OSError:
        return False  # not made yet


seen["reopened"] = wait_until(reopened, "the service to write to the new files")
seen["same child"] = int(open(pidfile).read()) == second and action("status")[0] == 0
# An operator's reload starts the next child at once, under the same
# controller.
seen["reload"] = action("reload")[0]
wait_until(lambda: not os.path.exists(f"/proc/{second}") or
           open(f"/proc/{second}/stat").read().rsplit(")", 1)[1].split()[0] == "Z",
           "the child to end for the reload")
def reloaded():
    text = open(pidfile).read().strip()
    try:
        return text.isdigit() and int(text) != second and \
            parent(int(text)) == controller_again and action("status")[0] == 0
    except OSError:
        return False  # the process named has just ended


seen["reloaded"] = wait_until(reloaded, "the next child after the reload")
seen["answers reloaded"] = wait_until(answers, "the reloaded service to answer")
seen["stop"] = action("stop")[0]
seen["stopped"] = action("status")[0]
seen["strangers after"] = [p.poll() is None for p in strangers]
for p in strangers:
    p.kill()
print(json.dumps(seen))
"""


@pytest.mark.skipif(not is_root() or not shutil.which("unshare") or not shutil.which("logrotate"),
                    reason="needs root, unshare and logrotate")
def test_init_script_and_logrotate_after_an_unclean_end(svc):
    env = svc.env({"VESK": str(VESK), "VESK_JAR": str(BUILD / "vesk-daemon.jar"),
                   "HELLO_JAR": str(BUILD / "examples/hello.jar"), "PORT": str(free_port()),
                   "PATH": f"{VESK.parent}:{os.environ['PATH']}"})
    source = Path(__file__).resolve().parents[2]
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--mount-proc", "/bin/sh", "-c",
                        private_tmp([source, BUILD], over=("/tmp", "/run", "/var/log"))
                        + ' && exec "$0" "$@"', sys.executable,
                        "-c", UNCLEAN_END, str(source), env["PORT"]],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == {
        "start": 0, "answers": True, "left": True,
        # dead with its pid file left; nothing to reload; a stopped service stops
        "dead": {"status": 1, "reload": 7, "stop": 0},
        "rotated dead": [0, ""], "out.1": True, "strangers": [True, True],
        "restart": [0, "Starting vesk-hello\n"], "running": 0, "answers again": True,
        "rotated running": [0, ""], "reopened": True, "same child": True, "reload": 0,
        "reloaded": True, "answers reloaded": True,
        "stop": 0, "stopped": 3, "strangers after": [True, True],
    }


def test_stop_status_and_reload_trace_their_look_with_debug(svc):
    """-debug shows what each command read of the pid file: which file, its
    text, the pid it gives, the locks' holders and what their verification
    decided."""
    r = svc.run(svc.command(opts=["-wait", "10"]))
    assert r.returncode == 0, r.stderr
    child = svc.pid()
    controller = parent_of(child)
    for command in ["-status", "-reload", "-stop"]:
        if command == "-stop":
            # The reloaded service is up again, under the same controller.
            child = wait_until(lambda: (c := svc.pid()) not in (None, child) and svc.is_up(c)
                               and c, 60, "the reloaded child")
        r = svc.run([command, "-debug", "-pidfile", str(svc.pidfile)])
        assert r.returncode == 0, r.stderr
        trace = [m for m in messages(r.stderr, "debug") if m.startswith("get_pidf: ")]
        assert trace[0].endswith(f" in {svc.pidfile}"), trace
        assert trace[1:5] == [
            f'get_pidf: text "{child}\\n"', f"get_pidf: pid {child}",
            f"get_pidf: held by child {child}, controller {controller}",
            f"get_pidf: verified controller {controller} and its child {child}, the service up",
        ], (command, trace)
    wait_until(lambda: gone(controller), 60, "the controller to end")
