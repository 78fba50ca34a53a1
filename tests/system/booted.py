"""A systemd booted as process 1 of new PID, mount and network namespaces,
with the packages installed in it (or without them, for units
of the tests' own): for the tests of the shipped unit and of the journal's
streams, and for the benchmarks beside systemctl."""

import os
import signal
import subprocess
from pathlib import Path

from helpers import children, kept_through_mounts, wait_until
from packages import dpkg_install

SYSTEMD = Path("/lib/systemd/systemd")

# Run as process 1 of new PID, mount and network namespaces. Before anything
# else: private mounts, and tmpfs over every directory that systemd would
# clean or fill (/var/cache, root's as on the machine, for a unit's
# CacheDirectory=), so that nothing of the machine's own /tmp, /run or /var
# is touched (a unit with PrivateTmp= would otherwise pull in
# systemd-tmpfiles-setup, which empties /tmp). The packages, if any, are
# installed by dpkg into overlays of /usr, /etc and /var whose changes live
# in a tmpfs, so that nothing is installed on the machine; that comes first,
# while the packages can still be seen: the work directory may lie under one
# of those directories (a clone in /tmp or /var/tmp), and the overlays keep
# what they were given.
BOOT = """#!/bin/sh
set -e
mount --make-rprivate /
{overlay}
{keep_open}
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
mount -t tmpfs tmpfs /var/lib/systemd
mount -t tmpfs -o mode=0755 tmpfs /var/cache
if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
{keep_bind}
ip link set lo up
mkdir -p /run/systemd/system /run/systemd/journald.conf.d
ln -s /dev/null /run/systemd/system/systemd-tmpfiles-setup.service
ln -s /dev/null /run/systemd/system/systemd-tmpfiles-clean.timer
printf '[Journal]\\nStorage=volatile\\n' > /run/systemd/journald.conf.d/volatile.conf
printf '[Unit]\\nDescription=vesk test\\nDefaultDependencies=no\\n' \\
    > /run/systemd/system/vesk-test.target
{units}
exec {systemd} --system --unit=vesk-test.target
"""

# The checkout and its build: the units run the launcher and the test
# classes from there, and a clone may lie under /tmp or /var/tmp, which the
# tmpfs mounts hide. Each is bound back at its own path from a descriptor
# opened before the mounts.
TREE = Path(__file__).resolve().parents[2]
KEPT = [TREE] + [p for p in [Path(os.environ.get("VESK_BUILD", TREE / "build")).resolve()]
                 if not p.is_relative_to(TREE)]


FETCH = ("import sys, urllib.request\n"
         "try:\n"
         "    print(urllib.request.urlopen(f'http://127.0.0.1:{sys.argv[1]}/',\n"
         "                                 timeout=float(sys.argv[2])).read().decode())\n"
         "except OSError:\n"
         "    sys.exit(1)\n")


class Booted:
    """A systemd booted in namespaces of its own. A boot that fails stops the
    namespace and says why, with the boot's own output."""

    def __init__(self, workdir, debs=None):
        self.dir = workdir
        self.pid = None
        self.log = workdir / "boot.log"
        overlay = units = ""
        if debs:
            overlay = dpkg_install(workdir / "layers", debs)
            units = "cp " + " ".join(f"/usr/share/doc/vesk/examples/systemd/{u}" for u in (
                "vesk-hello.service", "vesk-hello-activated.socket",
                "vesk-hello-activated.service")) + " /run/systemd/system/"
        boot = workdir / "boot.sh"
        keep_open, keep_bind = ("\n".join(lines) for lines in kept_through_mounts(KEPT))
        boot.write_text(BOOT.format(overlay=overlay, units=units, systemd=SYSTEMD,
                                    keep_open=keep_open, keep_bind=keep_bind))
        boot.chmod(0o755)
        with open(self.log, "w") as log:
            self.unshare = subprocess.Popen(
                ["unshare", "--pid", "--fork", "--mount", "--mount-proc", "--net", str(boot)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # systemd is the forked child of unshare.
        self.pid = self.wait(lambda: next((c for c, _, _ in children(self.unshare.pid)), None),
                             30, "systemd to be forked")
        self.wait(lambda: self.run(["systemctl", "is-system-running"]).stdout.strip()
                  in ("running", "degraded"), 60, "systemd to boot")

    def wait(self, predicate, timeout, what):
        """wait_until, that fails at once when the namespace has ended, and
        whose failure shows the boot's output and systemd's journal."""
        def ready():
            if self.unshare.poll() is not None:
                raise AssertionError(f"the namespace ended with status "
                                     f"{self.unshare.returncode} while waiting for {what}")
            return predicate()
        try:
            return wait_until(ready, timeout, what)
        except AssertionError as e:
            journal = ""
            if self.pid is not None and self.unshare.poll() is None:
                r = self.run(["journalctl", "--no-pager", "-n", "100"], timeout=30)
                journal = f"\n--- the journal's last lines ---\n{r.stdout}{r.stderr}"
            self.stop()
            try:
                output = self.log.read_text(errors="replace")
            except OSError as gone:
                output = f"(unreadable: {gone})"
            raise AssertionError(f"{e}\n--- the boot's output ({self.log}) ---\n{output}"
                                 f"{journal}") from None

    def run(self, cmd, timeout=120, input=None):
        return subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-p", "-n", *cmd],
                              capture_output=True, text=True, timeout=timeout, input=input)

    def show(self, prop, unit="vesk-hello"):
        return self.run(["systemctl", "show", "-p", prop, "--value", unit]).stdout.strip()

    def fetch(self, port=8080, timeout=2):
        r = self.run(["/usr/bin/python3", "-c", FETCH, str(port), str(timeout)])
        return r.stdout if r.returncode == 0 else None

    def status(self, pid, field):
        r = self.run(["cat", f"/proc/{pid}/status"])
        for line in r.stdout.splitlines():
            if line.startswith(field + ":"):
                return line.split()[1:]
        return None

    def child(self, unit="vesk-hello"):
        text = self.run(["cat", f"/run/{unit}/hello.pid"]).stdout
        return int(text) if text.strip().isdigit() else None

    def vesk_processes(self):
        r = self.run(["/bin/sh", "-c", "for c in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $c; "
                                       "echo; done 2>/dev/null"])
        return [line for line in r.stdout.splitlines() if "vesk.exec" in line]

    def stop(self):
        # The namespace ends with its process 1 (or with unshare, before
        # systemd was forked). Once unshare has ended, its child's pid may
        # be another process's: nothing is signalled then.
        if self.unshare.poll() is None:
            try:
                os.kill(self.pid if self.pid is not None else self.unshare.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # ended meanwhile
        self.unshare.wait(timeout=30)
