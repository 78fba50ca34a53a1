"""Hostile and odd inputs: paths that a less privileged user plants for a
root launcher, closed or inherited descriptors, a log reader that goes
away, and text in any script."""

import os
import pwd
import signal
import socket
import subprocess
import time

import pytest

from conftest import as_nobody, JDK, VESK, is_root, messages, run
from helpers import gone, parent_of, user_ticks, wait_until

root_only = pytest.mark.skipif(not is_root(), reason="needs root to face another user")


def as_nobody_run(*cmd):
    subprocess.run(list(map(str, cmd)), check=True, preexec_fn=as_nobody)


def nobody_ids():
    n = pwd.getpwnam("nobody")
    return n.pw_uid, n.pw_gid


def planted_ancestor(svc, secret):
    # app/ is the service user's, app/logs root's own. The user renames logs
    # away and links app/logs to a root-only directory (think /etc/cron.d).
    app = svc.dir / "app"
    app.mkdir()
    (app / "logs").mkdir(mode=0o700)
    os.chown(app, *nobody_ids())
    as_nobody_run("mv", app / "logs", app / "logs.old")
    as_nobody_run("ln", "-s", secret.parent, app / "logs")
    return app / "logs/err", f"users other than root may write to the directory {app}"


def planted_link(svc, secret):
    link = svc.dir / "svc.err"  # in a sticky directory, the link is the user's
    as_nobody_run("ln", "-s", secret, link)
    return link, f"{link} is a symbolic link of uid {nobody_ids()[0]}"


def planted_fifo(svc, secret):
    fifo = svc.dir / "svc.err"
    as_nobody_run("mkfifo", fifo)
    return fifo, "a FIFO that nobody reads"


def planted_file(svc, secret):
    # Another user's file, where the service's log would be readable to it.
    theirs = svc.dir / "svc.err"
    as_nobody_run("touch", theirs)
    return theirs, f"a file of uid {nobody_ids()[0]}"


def a_directory(svc, secret):
    d = svc.dir / "logs"
    d.mkdir(mode=0o700)
    return d, "a directory"


def a_socket(svc, secret):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(svc.dir / "log.sock"))  # the path stays, whether or not it listens
    return svc.dir / "log.sock", "a UNIX socket"


# (how the path came to be, whether the service runs as nobody)
REFUSED_OUTPUT_FILES = [
    (planted_ancestor, True),
    (planted_link, True),
    (planted_fifo, True),
    (planted_file, False),
    (a_directory, True),
    (a_socket, False),
]


@root_only
@pytest.mark.parametrize("make,as_nobody_user", REFUSED_OUTPUT_FILES,
                         ids=[m.__name__ for m, _ in REFUSED_OUTPUT_FILES])
def test_output_files_others_may_have_shaped_are_refused(svc, make, as_nobody_user):
    secret_dir = svc.dir / "root-only"
    secret_dir.mkdir(mode=0o700)
    secret = secret_dir / "precious"
    secret.write_text("root's\n")
    path, reason = make(svc, secret)
    t = time.monotonic()
    r = svc.run(svc.command(errfile=False, opts=["-nodetach", "-errfile", str(path)]
                            + (["-user", "nobody"] if as_nobody_user else [])), timeout=30)
    assert r.returncode == 1
    assert messages(r.stderr, "error") == [f"Refusing to write to {path}: {reason}"]
    assert time.monotonic() - t < 30, "a FIFO's open waits for no reader"
    assert [p.name for p in secret_dir.iterdir()] == ["precious"]
    assert secret.read_text() == "root's\n"
    assert not svc.pidfile.exists(), "no child was started"


@root_only
def test_a_vanished_log_reader_kills_nothing(svc):
    # The log goes to a pipe (as to `| logger`) whose reader then goes.
    p = svc.popen(svc.command(errfile=False, opts=["-nodetach", "-debug"]),
                  stderr=subprocess.PIPE)
    child = svc.wait_running()
    p.stderr.close()
    p.send_signal(signal.SIGHUP)  # the reload's log lines meet the closed pipe
    second = wait_until(lambda: svc.pid() not in (None, child, p.pid) and svc.pid(), 90,
                        "the reloaded service")
    assert p.poll() is None, "the controller survived its log lines"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert gone(second)
    assert not svc.pidfile.exists()


def test_closed_standard_descriptors(svc):
    def close_all():
        for fd in (0, 1, 2):
            os.close(fd)
    p = svc.popen(svc.command(errfile=False, opts=["-nodetach", "-debug"]), stdin=None,
                  stdout=None, stderr=None, preexec_fn=close_all)
    child = svc.wait_running()
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{child}/fd/{fd}") == "/dev/null"
    time.sleep(1)
    assert user_ticks(child) < os.sysconf("SC_CLK_TCK") * 2, "the child spins"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_inherited_descriptors_are_closed_when_detaching(svc):
    lock = open(svc.dir / "init-script.lock", "w")
    try:
        os.set_inheritable(lock.fileno(), True)
        fd = lock.fileno()
        r = svc.run(svc.command(opts=["-wait", "10"]), pass_fds=(fd,))
        assert r.returncode == 0
        controller = parent_of(svc.pid())
        assert not os.path.exists(f"/proc/{controller}/fd/{fd}"), "the daemon kept it"
        assert svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"]).returncode == 0
        # In the foreground the caller owns the environment: kept.
        p = svc.popen(svc.command(opts=["-nodetach"]), pass_fds=(fd,))
        child = svc.wait_running()
        assert os.readlink(f"/proc/{p.pid}/fd/{fd}") == str(svc.dir / "init-script.lock")
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0
        assert gone(child)
    finally:
        lock.close()


def test_a_placeholder_in_the_home_path(svc):
    home = svc.dir / "jdk$VM_NAME"
    home.symlink_to(JDK)
    (svc.dir / "jdkserver").mkdir()  # where a second substitution would lead
    r = run(["-debug", "-home", str(home), "-help"])
    assert r.returncode == 0
    assert f'|                  "{home}/lib/server/libjvm.so"' in messages(r.stderr, "debug")


# Text in several scripts, as java passes it to the service (hex of UTF-8).
TEXTS = [
    ("C.UTF-8", b"plain"),
    ("C.UTF-8", "Grüße".encode()),
    ("C.UTF-8", "漢字かな".encode()),
    ("C.UTF-8", "a😀b".encode()),
    ("C.UTF-8", b"bad\xff\xfeutf8"),
    ("en_US.ISO-8859-1", "Grüße".encode("latin-1")),
]


@pytest.mark.parametrize("locale,arg", TEXTS)
def test_arguments_reach_the_service_as_java_passes_them(svc, locale, arg):
    if locale not in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout \
            .replace("utf8", "UTF-8").replace("iso88591", "ISO-8859-1").split():
        pytest.skip(f"no {locale} locale here")
    env = svc.env({"LC_ALL": locale})
    env_b = {k.encode(): v.encode() for k, v in env.items()}
    java_record = svc.dir / "java-record"
    subprocess.run([bytes(JDK / "bin/java"), b"-cp", bytes(svc.cp(), "utf-8"),
                    f"-Dvesk.test.record={java_record}".encode(), b"Echo", arg], env=env_b,
                   capture_output=True, timeout=60)
    r = subprocess.run([bytes(VESK), *[w.encode() for w in svc.command(clas=None,
                                                                        opts=["-nodetach"])],
                        b"Echo", arg], env=env_b, capture_output=True, timeout=60,
                       cwd=svc.dir)
    assert r.returncode == 0, r.stderr
    assert svc.record_file.read_text() == java_record.read_text()
