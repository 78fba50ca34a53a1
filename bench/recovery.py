"""The recovery after a crash: the servlet container from Debian's packages
(the example service when it is missing) under -listen and -backoff 0.1,
its child killed with SIGKILL once it answers; the time from the kill to
the first answer of the next child, against the cold start (from the
command to the first answer) of the same round. A client that connects
meanwhile waits in the listening socket's backlog, so the recovery is the
pause, the fork and the next VM's start.

Usage: recovery.py BUILD_DIR   (prints the rows; bench.py adds them to its
table). VESK_BENCH_RECOVERY_ROUNDS sets the rounds (default 7)."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "system"))
import tomcat
from helpers import free_port, pid_in, wait_until

ROUNDS = int(os.environ.get("VESK_BENCH_RECOVERY_ROUNDS", "7"))
BACKOFF = "0.1"
# The goal: the next child answers within this many cold starts.
GOAL = 1.2


def answer(port, expected, deadline):
    """Seconds until a GET of / answers with `expected`, asking again after
    a refused or reset connection (none while the socket is held)."""
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=60) as r:
                if r.read().decode().startswith(expected):
                    return
        except OSError:
            pass
        time.sleep(0.005)
    raise SystemExit(f"no answer on port {port}")


def service(work, port, build):
    """The words of the service and the start of its page: the servlet
    container, or the example when the container is not installed."""
    if tomcat.installed():
        opts = tomcat.base(work, port, inherited=True, user="nobody")
        return "Servlet container", [*opts, tomcat.MAIN], tomcat.PAGE
    return "Example service", ["-cp", str(build / "examples" / "hello.jar"),
                               "HelloService"], "Hello from vesk"


def one_round(vesk, env, tmp, build):
    """One cold start and one recovery after SIGKILL, in seconds."""
    work = Path(tempfile.mkdtemp(prefix="recovery-", dir=tmp))
    work.chmod(0o755)
    port = free_port()
    name, words, page = service(work, port, build)
    pidfile = work / "svc.pid"
    user = ["-user", "nobody"] if os.geteuid() == 0 else []
    cmd = [str(vesk), "-nodetach", *user, "-pidfile", str(pidfile), "-listen",
           f"127.0.0.1:{port}", "-backoff", BACKOFF, *words]
    t = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        answer(port, page, t + 180)
        cold = time.monotonic() - t
        child = wait_until(lambda: (c := pid_in(pidfile)) not in (None, p.pid) and c, 60,
                           "the child")
        t = time.monotonic()
        os.kill(child, signal.SIGKILL)
        answer(port, page, t + 180)
        recovered = time.monotonic() - t
        if pid_in(pidfile) in (child, p.pid):
            raise SystemExit("the answer did not come from a new child")
        return name, cold, recovered
    finally:
        p.terminate()
        p.wait(timeout=120)


def rows(vesk, env, tmp, build):
    name, colds, recoveries = None, [], []
    Path(tmp).chmod(0o755)  # the service's user (nobody) reaches its directory
    one_round(vesk, env, tmp, build)  # the files in the page cache for every round
    for _ in range(ROUNDS):
        name, cold, recovered = one_round(vesk, env, tmp, build)
        colds.append(cold)
        recoveries.append(recovered)
    colds.sort()
    recoveries.sort()
    cold = colds[len(colds) // 2]
    med = recoveries[len(recoveries) // 2]
    label = f"{name}, -listen -backoff {BACKOFF}"
    return [
        (f"{label}: cold start to first answer (s)",
         f"{cold:.2f} ({colds[0]:.2f}–{colds[-1]:.2f})", ""),
        (f"{label}: kill -9 to the next child's first answer (s)",
         f"{med:.2f} ({recoveries[0]:.2f}–{recoveries[-1]:.2f})", ""),
        (f"{label}: recovery / cold start, median", f"{med / cold:.2f}", f"≤ {GOAL}"),
        (f"{label}: recovery / cold start, longest", f"{recoveries[-1] / cold:.2f}",
         f"≤ {GOAL}"),
    ]


if __name__ == "__main__":
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    env = {**os.environ}
    env.pop("LD_LIBRARY_PATH", None)
    for line in (build / "vesk-build.env").read_text().splitlines():
        if line.startswith("VESK_JDK_HOME="):
            env["JAVA_HOME"] = line.split("=", 1)[1]
    tmp = Path(tempfile.mkdtemp(prefix="vesk-bench-recovery-"))
    try:
        for a, b, c in rows(build / "vesk", env, tmp, build):
            print(f"| {a} | {b} | {c} |")
    finally:
        subprocess.run(["rm", "-rf", str(tmp)], check=False)
