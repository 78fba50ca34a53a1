"""What a packager and an administrator get: make install and uninstall,
the Debian package, the manual page, the init script and make demo."""

import json
import os
import shutil
import signal
import pwd
import re
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

from booted import SYSTEMD, Booted
from conftest import BUILD, CLASSES, is_root
from helpers import free_port, gone, wait_until

SOURCE = Path(__file__).resolve().parents[2]

INSTALLED = sorted([
    "bin/vesk",
    "share/java/vesk-daemon.jar",
    "share/man/man8/vesk.8",
    "share/bash-completion/completions/vesk",
    "share/doc/vesk/examples/README.md",
    "share/doc/vesk/examples/hello/HelloService.java",
    "share/doc/vesk/examples/hello/hello.jar",
    "share/doc/vesk/examples/systemd/vesk-hello.service",
    "share/doc/vesk/examples/systemd/vesk-hello-activated.socket",
    "share/doc/vesk/examples/systemd/vesk-hello-activated.service",
    "share/doc/vesk/examples/init.d/vesk-hello",
    "share/doc/vesk/examples/logrotate/vesk-hello",
])


def fetch(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
            return r.read().decode()
    except OSError:
        return None


def make(*args, **kw):
    return subprocess.run(["make", "-C", str(SOURCE), f"BUILD={BUILD}", *args],
                          capture_output=True, text=True, timeout=600, **kw)


def run_hello(svc, vesk, hello_jar):
    """The example as installed: the launcher finds its own library."""
    port = free_port()
    p = subprocess.Popen(
        [str(vesk), "-nodetach", "-pidfile", str(svc.pidfile), "-outfile", str(svc.out),
         "-errfile", str(svc.err), "-cp", str(hello_jar), "HelloService", str(port)],
        env=svc.env(), cwd=svc.dir)
    svc.procs.append(p)
    body = wait_until(lambda: fetch(port), 60, "the example to answer")
    assert body.startswith("Hello from vesk: up ")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert "HelloService: stopped" in svc.out.read_text()


def test_install_and_uninstall(tmp_path, svc):
    dest = tmp_path / "dest"
    r = make("install", f"DESTDIR={dest}", "PREFIX=/opt/vesk")
    assert r.returncode == 0, r.stdout + r.stderr
    root = dest / "opt/vesk"
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    assert files == INSTALLED
    assert os.access(root / "bin/vesk", os.X_OK)
    run_hello(svc, root / "bin/vesk", root / "share/doc/vesk/examples/hello/hello.jar")
    r = make("uninstall", f"DESTDIR={dest}", "PREFIX=/opt/vesk")
    assert r.returncode == 0, r.stdout + r.stderr
    assert [p for p in root.rglob("*") if not p.is_dir()] == []
    assert not (root / "share/doc/vesk").exists()


def test_manual_page_renders_without_warnings():
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(SOURCE / "doc/vesk.8")],
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == ""


def test_init_script(svc):
    """The LSB actions and exit codes, run for real without systemd."""
    script = SOURCE / "examples/init.d/vesk-hello"
    assert subprocess.run(["sh", "-n", str(script)]).returncode == 0
    port = free_port()
    env = svc.env({"VESK": str(BUILD / "vesk"), "VESK_JAR": str(BUILD / "vesk-daemon.jar"),
                   "HELLO_JAR": str(BUILD / "examples/hello.jar"), "PIDFILE": str(svc.pidfile),
                   "OUTFILE": str(svc.out), "ERRFILE": str(svc.err), "PORT": str(port)})

    def action(name):
        return subprocess.run(["sh", str(script), name], env=env, capture_output=True,
                              text=True, timeout=120)

    assert action("status").returncode == 3
    assert action("reload").returncode == 7, "not running"
    assert action("stop").returncode == 0, "stopping a stopped service succeeds"
    assert action("start").returncode == 0
    assert fetch(port).startswith("Hello from vesk")
    first = svc.pid()
    status = action("status")
    assert status.returncode == 0 and f"and its child {first}\n" in status.stdout
    assert action("start").returncode == 0, "starting a running service succeeds"
    assert svc.pid() == first

    # A reload gives a new process (at once: -reload is SIGHUP to the
    # controller) that answers.
    assert action("reload").returncode == 0
    second = wait_until(lambda: svc.pid() not in (None, first) and fetch(port) and svc.pid(),
                        90, "the reloaded service")
    assert action("status").returncode == 0

    assert action("restart").returncode == 0
    third = svc.pid()
    assert third not in (None, first, second) and gone(second)
    assert fetch(port).startswith("Hello from vesk")

    assert action("stop").returncode == 0
    assert not svc.pidfile.exists()
    assert action("status").returncode == 3
    svc.pidfile.write_text(f"{third}\n")
    assert action("status").returncode == 1, "dead, with its pid file left"


@pytest.fixture(scope="module")
def deb():
    """The Debian package, made once for this file's tests."""
    r = make("deb")
    assert r.returncode == 0, r.stdout + r.stderr
    return next(BUILD.glob("vesk_*.deb"))


@pytest.mark.skipif(not is_root() or not shutil.which("dpkg"), reason="needs root and dpkg")
def test_debian_package(svc, deb):
    if subprocess.run(["dpkg", "-s", "vesk"], capture_output=True).returncode == 0:
        pytest.skip("a vesk package is installed already")
    r = subprocess.run(["dpkg", "-i", str(deb)], capture_output=True, text=True)
    try:
        assert r.returncode == 0, r.stderr
        run_hello(svc, "/usr/bin/vesk", "/usr/share/doc/vesk/examples/hello/hello.jar")
    finally:
        rm = subprocess.run(["dpkg", "-r", "vesk"], capture_output=True, text=True)
    assert rm.returncode == 0, rm.stderr
    assert not Path("/usr/bin/vesk").exists()
    assert not Path("/usr/share/doc/vesk").exists()


# ---------------------------------------------------------------------------
# The shipped unit under a real systemd (booted in namespaces of its own)

@pytest.fixture
def booted(deb):
    if not is_root() or not SYSTEMD.exists() or not shutil.which("unshare"):
        pytest.skip("needs root, systemd and unshare")
    workdir = Path(tempfile.mkdtemp(prefix="systemd-", dir=BUILD))
    try:
        b = Booted(workdir, deb)
        yield b
        b.stop()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def test_shipped_unit_under_systemd(booted):
    r = booted.run(["systemctl", "start", "vesk-hello"])
    assert r.returncode == 0, r.stderr + booted.run(["journalctl", "--no-pager"]).stdout
    # Type=notify: the start returned once the service was up.
    assert (booted.fetch() or "").startswith("Hello from vesk"), "answers at once"
    main = int(booted.show("MainPID"))
    assert "vesk.exec" in booted.run(["cat", f"/proc/{main}/cmdline"]).stdout
    child = booted.child()
    assert booted.status(child, "PPid") == [str(main)]
    nobody = pwd.getpwnam("nobody").pw_uid
    assert booted.status(child, "Uid") == [str(nobody)] * 4
    assert booted.status(child, "CapEff") == ["0000000000000000"]
    assert booted.status(child, "CapPrm") == ["0000000000000000"]

    # A reload, however soon after the start: no restart pause.
    r = booted.run(["systemctl", "reload", "vesk-hello"])
    assert r.returncode == 0, r.stderr
    second = wait_until(lambda: booted.child() not in (None, child) and booted.fetch()
                        and booted.child(), 30, "the reloaded service to answer")
    assert int(booted.show("MainPID")) == main
    assert booted.status(second, "PPid") == [str(main)]

    t = time.monotonic()
    r = booted.run(["systemctl", "stop", "vesk-hello"])
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - t < 20, "the stop took the whole TimeoutStopSec"
    assert booted.show("ActiveState") == "inactive"
    assert booted.show("Result") == "success"
    assert booted.vesk_processes() == []

    journal = booted.run(["journalctl", "-u", "vesk-hello", "--no-pager"]).stdout
    assert "HelloService: serving" in journal
    assert journal.count("HelloService: stopped") == 2


# A program that the service runs, as the adversary: it finds no
# NOTIFY_SOCKET, says READY=1 and WATCHDOG=1 to systemd's well-known socket
# all the same, and only then lets the service's start return.
FORGER = """import os, socket, sys, time
print(f"forger: NOTIFY_SOCKET={os.environ.get('NOTIFY_SOCKET')}", flush=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"READY=1\\nWATCHDOG=1", "/run/systemd/notify")
print(f"forger: sent from {os.getpid()}", flush=True)
time.sleep(3)
print("forger: done", flush=True)
"""


def test_shipped_unit_hears_vesk_alone(booted):
    """The shipped unit's NotifyAccess=: the service's own READY=1 is
    refused, and the unit is up when vesk says so."""
    forger = "/run/vesk-forger.py"
    # The service's classes where the unit sees them: its PrivateTmp= hides
    # a checkout under /tmp or /var/tmp.
    classes = "/run/vesk-classes"
    r = booted.run(["/bin/sh", "-c", f"mkdir -p {classes} && "
                    f"cp {CLASSES}/Runner*.class {CLASSES}/Recorder*.class {classes}/ && "
                    f"chmod -R a+rX {classes} && cat > {forger} && chmod 644 {forger} && "
                    "mkdir -p /run/systemd/system/vesk-hello.service.d && "
                    "cat > /run/systemd/system/vesk-hello.service.d/forge.conf <<EOF\n"
                    "[Service]\nExecStart=\n"
                    "ExecStart=/usr/bin/vesk -nodetach -pidfile /run/vesk-hello/hello.pid "
                    "-user nobody -outfile /dev/stdout -errfile /dev/stderr "
                    f"-cp {classes} Runner /usr/bin/python3 {forger}\nEOF\n"
                    "systemctl daemon-reload"], input=FORGER)
    assert r.returncode == 0, r.stderr
    r = booted.run(["systemctl", "start", "vesk-hello"])
    assert r.returncode == 0, r.stderr + booted.run(["journalctl", "--no-pager"]).stdout
    main = int(booted.show("MainPID"))
    assert booted.run(["journalctl", "--sync"]).returncode == 0
    journal = booted.run(["journalctl", "--no-pager", "-o", "cat"]).stdout
    assert "forger: NOTIFY_SOCKET=None" in journal
    sender = int(re.search(r"forger: sent from (\d+)", journal).group(1))
    assert (f"Got notification message from PID {sender}, but reception only permitted "
            f"for main PID {main}") in journal, journal
    # Up only once the start returned, after the forger's end: the forged
    # READY=1 did not make it so.
    assert "forger: done" in journal
    assert booted.show("ActiveState") == "active"
    r = booted.run(["systemctl", "stop", "vesk-hello"])
    assert r.returncode == 0, r.stderr
    assert booted.show("Result") == "success"
    assert booted.vesk_processes() == []


CACHE = "/var/cache/vesk-hello"
JDK25 = Path("/usr/lib/jvm/temurin-25-jdk-amd64")
# A local user who is neither root nor the service's: the kernel's checks
# need no entry in the user database.
STRANGER = 4242


def feature_version(home):
    """The feature version of the JDK at `home`, from its release file."""
    text = (home / "release").read_text()
    return int(re.search(r'^JAVA_VERSION="(?:1\.)?(\d+)', text, re.M).group(1))


@pytest.mark.parametrize("java_home", [
    pytest.param(None, id="found"),
    pytest.param(JDK25, id="jdk25", marks=pytest.mark.skipif(
        not (JDK25 / "bin/java").exists(), reason="no JDK 25 here"))])
def test_shipped_unit_trains_then_starts_from_its_archive(booted, java_home):
    """-cache as the unit ships it, under its capability bounding set: the
    first start trains, the second maps the archive, and nothing fails."""
    if java_home is not None:
        r = booted.run(["/bin/sh", "-c", "mkdir -p /run/systemd/system/vesk-hello.service.d && "
                        "cat > /run/systemd/system/vesk-hello.service.d/java.conf && "
                        "systemctl daemon-reload"],
                       input=f"[Service]\nEnvironment=JAVA_HOME={java_home}\n")
        assert r.returncode == 0, r.stderr

    def start():
        r = booted.run(["systemctl", "start", "vesk-hello"])
        assert r.returncode == 0, r.stderr + booted.run(["journalctl", "--no-pager"]).stdout
        assert (booted.fetch() or "").startswith("Hello from vesk")
        return booted.child()

    def stop():
        r = booted.run(["systemctl", "stop", "vesk-hello"])
        assert r.returncode == 0, r.stderr
        assert booted.show("Result") == "success"
        assert booted.vesk_processes() == []

    def entries():
        r = booted.run(["ls", "-A", CACHE])
        assert r.returncode == 0, r.stderr
        return sorted(r.stdout.split())

    def maps(pid):
        """The files the process has mapped."""
        r = booted.run(["cat", f"/proc/{pid}/maps"])
        assert r.returncode == 0, r.stderr
        return [f[5] for f in (line.split() for line in r.stdout.splitlines()) if len(f) >= 6]

    def opens(path, uid, flags):
        return booted.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                           "/usr/bin/python3", "-c", f"import os; os.open({path!r}, {flags})"]
                          ).returncode == 0

    first = start()
    # The unit's bounding set and nothing more: CAP_KILL (5), CAP_SETGID (6),
    # CAP_SETUID (7) and CAP_NET_BIND_SERVICE (10).
    bounding = (1 << 5) | (1 << 6) | (1 << 7) | (1 << 10)
    assert booted.status(booted.show("MainPID"), "CapBnd") == [f"{bounding:016x}"]
    # The JDK the VM runs on, from the library it mapped: the drop-in's, or
    # the one vesk found.
    home = Path(next(m for m in maps(first) if m.endswith("/libjvm.so"))).parents[2]
    if java_home is not None:
        assert home == java_home
    suffix = ".aot" if feature_version(home) >= 24 else ".jsa"
    # Training: nothing to map yet, the run's own directory while it runs.
    assert not [m for m in maps(first) if m.startswith(CACHE + "/")]
    names = entries()
    assert [n for n in names if n.startswith(".train-")], names
    assert not [n for n in names if n.endswith(suffix)], names
    stop()

    names = entries()
    archives = [n for n in names if n.endswith(suffix)]
    assert len(archives) == 1 and names == sorted([".lock", *archives]), names
    archive = f"{CACHE}/{archives[0]}"
    nobody = pwd.getpwnam("nobody").pw_uid
    # Root's, one link, mode 0400 with the ACL entry of the service's user
    # (its mask shows as the group's read bit), nothing for the others.
    assert booted.run(["stat", "-c", "%u %h %a", archive]).stdout.split() == ["0", "1", "440"]
    assert opens(archive, nobody, "os.O_RDONLY"), "the service's user cannot read its archive"
    assert not opens(archive, nobody, "os.O_WRONLY"), "the service's user writes its archive"
    assert not opens(archive, STRANGER, "os.O_RDONLY"), "another local user reads the archive"

    second = start()
    assert archive in maps(second), "the second start did not map the archive"
    assert entries() == names
    stop()
    assert entries() == names
    # All that the unit's processes wrote is in the journal before it is read.
    assert booted.run(["journalctl", "--sync"]).returncode == 0
    r = booted.run(["journalctl", "-q", "--no-pager", "-p", "err", "-u", "vesk-hello"])
    assert r.returncode == 0 and r.stdout == "", r.stdout
    journal = booted.run(["journalctl", "-u", "vesk-hello", "--no-pager"]).stdout
    assert journal.count("HelloService: stopped") == 2


# A unit of the test's own: systemd's watchdog, and vesk without -watchdog of
# its own, so that systemd is the one to act. No core files: the controller
# ends by the watchdog's SIGABRT.
HANG_UNIT = """[Unit]
Description=vesk watchdog test
[Service]
Type=notify
NotifyAccess=all
WatchdogSec=3
LimitCORE=0
Restart={restart}
RestartSec=1
TimeoutStopSec=10
RuntimeDirectory=vesk-hang
ExecStart=/usr/bin/vesk -nodetach -pidfile /run/vesk-hang/hang.pid \\
    -outfile /dev/stdout -errfile /dev/stderr -cp {classes} Hanging healthy
"""


def test_unit_watchdog_restarts_a_hung_service(booted):
    def install(restart):
        unit = HANG_UNIT.format(restart=restart, classes=CLASSES)
        r = booted.run(["/bin/sh", "-c", "cat > /run/systemd/system/vesk-hang.service && "
                        "systemctl daemon-reload"], timeout=60, input=unit)
        assert r.returncode == 0, r.stderr

    def show(prop):
        return booted.run(["systemctl", "show", "-p", prop, "--value", "vesk-hang"]).stdout.strip()

    def child():
        text = booted.run(["cat", "/run/vesk-hang/hang.pid"]).stdout
        return int(text) if text.strip().isdigit() else None

    install("on-failure")
    r = booted.run(["systemctl", "start", "vesk-hang"])
    assert r.returncode == 0, r.stderr + booted.run(["journalctl", "--no-pager"]).stdout
    main, first = int(show("MainPID")), child()
    # Heartbeats keep it alive over several watchdog times.
    time.sleep(10)
    assert (show("ActiveState"), show("NRestarts"), int(show("MainPID"))) == ("active", "0", main)

    # The VM stopped: no heartbeat, no WATCHDOG=1, and systemd ends the unit
    # and starts it again.
    assert booted.run(["kill", "-STOP", str(first)]).returncode == 0
    booted.wait(lambda: show("NRestarts") == "1" and show("ActiveState") == "active"
                and child() not in (None, first), 60, "the unit to be restarted")
    assert int(show("MainPID")) != main
    journal = booted.run(["journalctl", "-u", "vesk-hang", "--no-pager"]).stdout
    assert "Watchdog timeout" in journal
    assert "Failed with result 'watchdog'" in journal

    # Without a restart, the stopped service stays with the watchdog's result.
    install("no")
    second = child()
    assert booted.run(["kill", "-STOP", str(second)]).returncode == 0
    booted.wait(lambda: show("ActiveState") == "failed", 60, "the unit to fail")
    assert show("Result") == "watchdog"
    assert booted.vesk_processes() == []


def test_make_demo(svc):
    port = free_port()
    p = subprocess.Popen(["make", "-C", str(SOURCE), f"BUILD={BUILD}", "demo"],
                         env=svc.env({"VESK_DEMO_PORT": str(port)}), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, start_new_session=True)
    svc.procs.append(p)
    try:
        wait_until(lambda: fetch(port), 120, "the demo to answer")
        # Ctrl-C: SIGINT to the whole foreground process group.
        os.killpg(p.pid, signal.SIGINT)
        out, _ = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    assert f"http://127.0.0.1:{port}/" in out
    assert "HelloService: serving" in out
    assert "HelloService: stopped" in out
    assert "vesk exited with status 0" in out


def test_socket_unit_under_systemd(booted):
    unit = "vesk-hello-activated"
    r = booted.run(["systemctl", "start", f"{unit}.socket"])
    assert r.returncode == 0, r.stderr
    assert booted.show("ActiveState", unit) == "inactive", "nothing runs before a connection"
    # The first connection starts the service and waits for it.
    assert (booted.fetch(8081, 60) or "").startswith("Hello from vesk")
    assert booted.show("ActiveState", unit) == "active"
    main = int(booted.show("MainPID", unit))
    child = booted.child(unit)
    assert booted.status(child, "PPid") == [str(main)]
    assert booted.status(child, "Uid") == [str(pwd.getpwnam("nobody").pw_uid)] * 4
    assert booted.status(child, "CapEff") == ["0000000000000000"]
    assert booted.status(child, "CapPrm") == ["0000000000000000"]
    assert booted.run(["readlink", f"/proc/{child}/fd/0"]).stdout.startswith("socket:")
    # Reloads through the service manager, while a client keeps asking:
    # nothing is refused and every request is answered.
    client = (Path(__file__).resolve().parent / "reload_client.py").read_text()
    r = subprocess.run(["nsenter", "-t", str(booted.pid), "-m", "-p", "-n", "/usr/bin/python3",
                        "-", "--port", "8081", "--controller", str(main), "--pidfile",
                        f"/run/{unit}/hello.pid", "--reloads", "3", "--reload-command",
                        f"systemctl reload {unit}"],
                       input=client, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    counts = json.loads(r.stdout)
    assert counts["refused"] == 0 and counts["failed"] == 0, counts
    assert counts["answered"] == counts["requests"] and len(set(counts["children"])) == 4
    assert int(booted.show("MainPID", unit)) == main
    r = booted.run(["systemctl", "stop", f"{unit}.service", f"{unit}.socket"])
    assert r.returncode == 0, r.stderr
    assert booted.show("Result", unit) == "success"
    assert booted.vesk_processes() == []
