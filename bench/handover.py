"""Reloads with the listening socket held, handed over (the next VM starts
while the old one serves, the default) and classic (-nohandover: the old VM
stops, then the next one starts): the servlet container from Debian's
packages as nobody on port 80 of a private network namespace, four clients
at once through RELOADS reloads at random moments. Per reload: the longest
wait for an answer, and the failed requests of clients that open a
connection per request and of clients that keep theirs open (keep-alive);
each as the median and the maximum over the reloads, with the refused
connections of the whole run.

Usage: handover.py BUILD_DIR   (prints the rows; bench.py adds them to its
table). As root, with unshare and libtomcat10-java; VESK_BENCH_RELOADS sets
the number of reloads (10)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
import tomcat  # noqa: E402
from helpers import pid_in, wait_until  # noqa: E402

RELOADS = int(os.environ.get("VESK_BENCH_RELOADS", "10"))
CLIENTS = 4
PAUSE = 1.5  # seconds: the longest random pause before a reload
CLIENT = HERE.parent / "tests/system/reload_client.py"


def run(vesk, env, tmp, classic, kind):
    """One run through RELOADS reloads: the reload client's counts."""
    work = Path(tempfile.mkdtemp(prefix="handover-", dir=tmp))
    work.chmod(0o755)
    Path(tmp).chmod(0o755)
    opts = tomcat.base(work, 80, inherited=True, user="nobody")
    pidfile = work / "svc.pid"
    words = [str(vesk), "-nodetach", "-user", "nobody", "-pidfile", str(pidfile), "-listen", "80",
             *(["-nohandover"] if classic else []), *opts, tomcat.MAIN]
    p = subprocess.Popen(["unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$@"',
                          "sh", *words], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: pid_in(pidfile) not in (None, p.pid), 120, "the container's child")
        r = subprocess.run(["nsenter", f"--net=/proc/{p.pid}/ns/net", sys.executable, str(CLIENT),
                            "--port", "80", "--kind", kind, "--controller", str(p.pid),
                            "--pidfile", str(pidfile), "--reloads", str(RELOADS),
                            "--clients", str(CLIENTS), "--pause", str(PAUSE)],
                           capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            raise SystemExit("the reload client failed: " + r.stderr)
        return json.loads(r.stdout)
    finally:
        p.terminate()
        p.wait(timeout=120)
        shutil.rmtree(work, ignore_errors=True)


def median_max(values, scale=1.0, digits=0):
    return (f"{statistics.median(values) * scale:.{digits}f} "
            f"(max {max(values) * scale:.{digits}f})")


def rows(vesk, env, tmp):
    label = f"Servlet container through {RELOADS} reloads, {CLIENTS} clients"
    if os.geteuid() != 0 or not tomcat.installed() or not shutil.which("unshare"):
        return [(label, "n/a (needs root, unshare and libtomcat10-java)", "")]
    out = []
    for classic in (False, True):
        how = "classic (-nohandover)" if classic else "hand-over"
        fresh = run(vesk, env, tmp, classic, "http")
        kept = run(vesk, env, tmp, classic, "keepalive")
        out += [
            (f"{label}, {how}: longest wait through a reload, a connection per request (ms)",
             median_max([e["longest"] for e in fresh["per_event"]], 1000),
             "" if classic else "≤ 50"),
            (f"{label}, {how}: longest wait through a reload, keep-alive (ms)",
             median_max([e["longest"] for e in kept["per_event"]], 1000), ""),
            (f"{label}, {how}: failed requests per reload, a connection per request",
             median_max([e["failed"] for e in fresh["per_event"]]), "" if classic else "≤ 0"),
            (f"{label}, {how}: failed requests per reload, keep-alive",
             median_max([e["failed"] for e in kept["per_event"]]), ""),
            (f"{label}, {how}: connections refused in both runs",
             str(fresh["refused"] + kept["refused"]), "≤ 0"),
            (f"{label}, {how}: requests answered in both runs",
             str(fresh["answered"] + kept["answered"]), ""),
        ]
    return out


if __name__ == "__main__":
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    jdk = next(line.split("=", 1)[1] for line in (build / "vesk-build.env").read_text()
               .splitlines() if line.startswith("VESK_JDK_HOME="))
    environment = {**os.environ, "JAVA_HOME": jdk}
    environment.pop("LD_LIBRARY_PATH", None)
    scratch = tempfile.mkdtemp(prefix="vesk-bench-handover-")
    try:
        for row in rows(build / "vesk", environment, scratch):
            print(f"| {row[0]} | {row[1]} | {row[2]} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
