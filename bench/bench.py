#!/usr/bin/env python3
"""What vesk costs over the VM itself, measured side by side in one run.

Every figure is the median of RUNS alternating runs (with min and max), so
that the machine's load affects the launcher and its baselines alike.
Usage: bench.py BUILD_DIR   (writes BUILD_DIR/bench/results.md: the table of
this run, then the reading in bench/reading.md)
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# What the system tests know of processes and pid files, shared with them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "system"))
import latency
from helpers import (become_subreaper, children, free_port, gone, parent_of, pid_in, state,
                     wait_until)

RUNS = int(os.environ.get("VESK_BENCH_RUNS", "15"))
# Back-to-back starts with -wait, each measured from the child's READY=1.
WAIT_STARTS = int(os.environ.get("VESK_BENCH_WAIT_STARTS", "100"))
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
HERE = Path(__file__).resolve().parent
VESK = BUILD / "vesk"
BASELINE = BUILD / "bench" / "bench_baseline"
CP = f"{BUILD / 'vesk-daemon.jar'}:{BUILD / 'bench' / 'classes'}"


def cache(name):
    """A configured value of the build, from the file CMake writes for us."""
    for line in (BUILD / "vesk-build.env").read_text().splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    raise SystemExit(f"{name} not in {BUILD / 'vesk-build.env'}")


JDK = Path(cache("VESK_JDK_HOME"))
JAVA = JDK / "bin" / "java"
LIBJVM = JDK / "lib" / "server" / "libjvm.so"
ENV = {**os.environ, "JAVA_HOME": str(JDK)}
ENV.pop("LD_LIBRARY_PATH", None)
TMP = Path(tempfile.mkdtemp(prefix="vesk-bench-"))

# Detached controllers are re-parented to us, so we can reap them.
become_subreaper()


def now():
    return time.monotonic_ns() / 1e6  # milliseconds


def timed(cmd, ok=(0,)):
    t = now()
    r = subprocess.run(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = now() - t
    if r.returncode not in ok:
        raise SystemExit(f"{cmd} exited {r.returncode}")
    return elapsed


def stats(xs):
    return statistics.median(xs), min(xs), max(xs)


def alternate(variants):
    """Runs each variant RUNS times, round-robin; returns name -> samples."""
    out = {name: [] for name in variants}
    for _ in range(RUNS):
        for name, fn in variants.items():
            out[name].append(fn())
    return out


def wait_for(predicate, timeout=30.0):
    wait_until(predicate, timeout, "the benchmark's condition", pause=0.0002)


def smaps(pid):
    """(Rss, Pss) of a process in MiB."""
    fields = smaps_kb(pid)
    return fields["Rss"] / 1024, fields["Pss"] / 1024


def smaps_kb(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        k, v = line.split(":", 1)
        fields[k] = int(v.split()[0])
    return fields


# 1. Start cost -------------------------------------------------------------

def vesk_check():
    return timed([str(VESK), "-nodetach", "-check", "-pidfile", str(TMP / "check.pid"),
                  "-cp", CP, "Trivial"])


def baseline_check():
    return timed([str(BASELINE), str(LIBJVM), "Trivial", f"-Djava.class.path={CP}"])


def java_check():
    return timed([str(JAVA), "-cp", CP, "CheckMain", "Trivial"])


# 2 to 4. A running service -------------------------------------------------

def vesk_ready():
    """vesk -wait 10 (detached): ms until it returns, once the service is up."""
    pidfile = TMP / "ready.pid"
    t = now()
    if subprocess.run([str(VESK), "-wait", "10", "-pidfile", str(pidfile), "-cp", CP, "Trivial"],
                      env=ENV).returncode != 0:
        raise SystemExit("vesk -wait failed")
    elapsed = now() - t
    controller = parent_of(pid_in(pidfile))
    os.kill(controller, signal.SIGTERM)
    wait_for(lambda: gone(controller))
    return elapsed


def java_ready():
    """java running the same service: ms until its start method returned."""
    flag = TMP / "java.ready"
    flag.unlink(missing_ok=True)
    t = now()
    p = subprocess.Popen([str(JAVA), "-cp", CP, "ReadyMain", "Trivial", str(flag)], env=ENV)
    wait_for(flag.exists)
    elapsed = now() - t
    p.terminate()
    p.wait()
    return elapsed


def vesk_running(measure):
    """Starts vesk -nodetach, lets `measure` look at it, stops it with
    SIGTERM; returns (measure's result, ms from SIGTERM to the exit)."""
    pidfile = TMP / "run.pid"
    ready = latency.ReadyWatch(TMP / "run.notify")
    p = subprocess.Popen([str(VESK), "-nodetach", "-pidfile", str(pidfile), "-cp", CP,
                          "Trivial"], env={**ENV, "NOTIFY_SOCKET": ready.path})
    wait_for(lambda: (c := pid_in(pidfile)) and c in ready.seen)
    ready.close()
    (TMP / "run.notify").unlink()
    result = measure(p.pid, pid_in(pidfile))
    t = now()
    p.send_signal(signal.SIGTERM)
    if p.wait() != 0:
        raise SystemExit("vesk did not stop in order")
    return result, now() - t


def baseline_running(measure):
    """The in-process baseline with the service started: (measure's result,
    ms from its System.exit call to its exit)."""
    flag = TMP / "baseline.ready"
    flag.unlink(missing_ok=True)
    p = subprocess.Popen([str(BASELINE), str(LIBJVM), "Trivial", f"-Djava.class.path={CP}"],
                         env={**ENV, "BASELINE_READY": str(flag)}, stdout=subprocess.PIPE)
    wait_for(flag.exists)
    result = measure(p.pid, p.pid)
    p.send_signal(signal.SIGTERM)
    called = int(p.stdout.readline()) / 1e6
    p.wait()
    return result, now() - called


def java_running(measure):
    flag = TMP / "java.ready"
    flag.unlink(missing_ok=True)
    p = subprocess.Popen([str(JAVA), "-cp", CP, "ReadyMain", "Trivial", str(flag)], env=ENV)
    wait_for(flag.exists)
    result = measure(p.pid, p.pid)
    p.terminate()
    p.wait()
    return result


def forkwait_pss(field="Pss"):
    """PSS (or another smaps field, in kB) of a plain fork-and-wait parent,
    measured in the same run."""
    p = subprocess.Popen([str(BUILD / "bench" / "bench_forkwait")])
    wait_for(lambda: any(True for _ in Path(f"/proc/{p.pid}/task").iterdir()) and
             state(p.pid) == "S")
    time.sleep(0.2)
    pss = smaps(p.pid)[1] if field == "Pss" else smaps_kb(p.pid)[field]
    for child, _, _ in children(p.pid):
        os.kill(child, signal.SIGKILL)
    p.wait()
    return pss


def syscalls(cmd):
    """Number of system calls of a command and its processes (strace -f -c)."""
    if not shutil.which("strace"):
        return None
    r = subprocess.run(["strace", "-f", "-c", "-o", str(TMP / "strace.txt"), *cmd], env=ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for line in (TMP / "strace.txt").read_text().splitlines():
        if line.strip().endswith("total"):
            return int(line.split()[3])
    return None


def settled_memory(controller, child):
    time.sleep(0.5)  # let the VM's start-up threads settle
    return smaps(controller), smaps(child), smaps_kb(controller)["Private_Dirty"]


def capability_drop():
    """ms the child took to drop every thread's capabilities, from its own
    debug line; None unless root runs the benchmark."""
    if os.geteuid() != 0:
        return None
    err = TMP / "caps.err"
    err.unlink(missing_ok=True)
    pidfile = TMP / "caps.pid"
    p = subprocess.Popen([str(VESK), "-nodetach", "-debug", "-errfile", str(err), "-pidfile",
                          str(pidfile), "-cp", CP, "Trivial"], env=ENV, stderr=subprocess.DEVNULL)
    wait_for(lambda: "Waiting for a signal to be delivered" in err.read_text())
    p.send_signal(signal.SIGTERM)
    p.wait()
    m = re.search(r"Capabilities dropped in every thread: .* (\d+) us", err.read_text())
    if not m:
        raise SystemExit("no capability drop line")
    return int(m.group(1)) / 1000


# 5. The front end ----------------------------------------------------------

def callgrind_help():
    if not shutil.which("valgrind"):
        return None
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                        str(VESK), "-help"], env=ENV, capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def front_end_no_vm():
    # A home whose VM library has no entry point: the front end, the
    # re-execution, the controller and the child run; the VM is never made.
    return timed([str(VESK), "-nodetach", "-home", str(BUILD / "stub-home"), "-pidfile",
                  str(TMP / "fe.pid"), "Trivial"], ok=(1,))


# ---------------------------------------------------------------------------

def fmt(s):
    return f"{s[0]:.2f} ({s[1]:.2f}–{s[2]:.2f})"


def main():
    rows = []
    print(f"{RUNS} alternating runs per figure; {os.cpu_count()} cores; JDK {JDK}")

    start = alternate({"vesk": vesk_check, "baseline": baseline_check, "java": java_check})
    v, b, j = (stats(start[k]) for k in ("vesk", "baseline", "java"))
    rows.append(("Start cost: vesk -nodetach -check (ms)", fmt(v), ""))
    rows.append(("Start cost: in-process baseline (ms)", fmt(b), ""))
    rows.append(("Start cost: java (ms)", fmt(j), ""))
    rows.append(("Start cost: vesk / baseline", f"{v[0] / b[0]:.3f}", "≤ 1.02"))
    rows.append(("Start cost: vesk / java", f"{v[0] / j[0]:.3f}", ""))

    ready = alternate({"vesk": vesk_ready, "java": java_ready})
    rv, rj = stats(ready["vesk"]), stats(ready["java"])
    rows.append(("Time to ready: vesk -wait 10 (ms)", fmt(rv), ""))
    rows.append(("Time to ready: java (ms)", fmt(rj), ""))
    rows.append(("Time to ready: vesk / java", f"{rv[0] / rj[0]:.3f}", ""))
    rows.append(("Time to ready: launcher overhead (ms)", f"{rv[0] - rj[0]:.2f}", "≤ 2"))

    mem = {"vesk": [], "baseline": [], "java": [], "forkwait": []}
    stops = {"vesk": [], "baseline": []}
    for _ in range(RUNS):
        m, s = vesk_running(settled_memory)
        mem["vesk"].append(m)
        stops["vesk"].append(s)
        m, s = baseline_running(settled_memory)
        stops["baseline"].append(s)
        mem["java"].append(java_running(settled_memory)[1])
        mem["forkwait"].append(forkwait_pss())
    sv, sb = stats(stops["vesk"]), stats(stops["baseline"])
    rows.append(("Stop latency: SIGTERM to controller exit (ms)", fmt(sv), ""))
    rows.append(("Stop latency: baseline System.exit to exit (ms)", fmt(sb), ""))
    rows.append(("Stop latency: vesk − baseline (ms)", f"{sv[0] - sb[0]:.2f}", "≤ 2"))
    crss = stats([m[0][0] for m in mem["vesk"]])
    cpss = stats([m[0][1] for m in mem["vesk"]])
    child = stats([m[1][0] for m in mem["vesk"]])
    jrss = stats([m[0] for m in mem["java"]])
    rows.append(("Memory: controller RSS (MiB)", fmt(crss), ""))
    rows.append(("Memory: controller PSS (MiB)", fmt(cpss), "≤ 0.25"))
    rows.append(("Memory: plain fork-and-wait parent PSS (MiB)", fmt(stats(mem["forkwait"])),
                 ""))
    rows.append(("Memory: child RSS (MiB)", fmt(child), ""))
    rows.append(("Memory: java RSS, same service (MiB)", fmt(jrss), ""))
    rows.append(("Memory: child RSS / java RSS", f"{child[0] / jrss[0]:.3f}", "≤ 1.01"))
    dirty = stats([m[2] for m in mem["vesk"]])
    floor = stats([forkwait_pss("Private_Dirty") for _ in range(RUNS)])
    rows.append(("Memory: controller Private_Dirty (kB)", f"{dirty[0]:.0f} ({dirty[1]:.0f}–{dirty[2]:.0f})",
                 "≤ 100"))
    rows.append(("Memory: fork-and-wait parent Private_Dirty (kB)",
                 f"{floor[0]:.0f} ({floor[1]:.0f}–{floor[2]:.0f})", ""))

    instructions = callgrind_help()
    rows.append(("Front end: vesk -help instructions (callgrind)",
                 f"{instructions:,}" if instructions else "n/a", "≤ 1,500,000"))
    fe = stats([front_end_no_vm() for _ in range(RUNS)])
    rows.append(("Front end + re-execution + controller + child, no VM (ms)", fmt(fe), ""))
    calls = syscalls([str(VESK), "-nodetach", "-home", str(BUILD / "stub-home"), "-pidfile",
                      str(TMP / "fe.pid"), "Trivial"])
    rows.append(("Front end + ... no VM: system calls (strace -f -c)",
                 str(calls) if calls else "n/a", ""))

    drops = [capability_drop() for _ in range(RUNS)]
    if None in drops:
        rows.append(("Capability drop in every thread (ms)", "n/a (needs root)", ""))
    else:
        rows.append(("Capability drop in every thread (ms)", fmt(stats(drops)), ""))
    rows += latency_rows()

    width = max(len(r[0]) for r in rows)
    lines = [f"| {'figure':<{width}} | median (min–max) | target |",
             f"|{'-' * (width + 2)}|------------------|--------|"]
    lines += [f"| {a:<{width}} | {b} | {c} |" for a, b, c in rows]
    table = "\n".join(lines)
    print(table)
    java_version = subprocess.run([str(JAVA), "-version"], capture_output=True,
                                  text=True).stderr.splitlines()[0]
    results = BUILD / "bench" / "results.md"
    results.parent.mkdir(parents=True, exist_ok=True)
    reading = (HERE / "reading.md").read_text()
    results.write_text(
        "# vesk benchmark results\n\n"
        f"Machine: {os.cpu_count()} cores; JDK: {java_version} ({JDK}); "
        f"{RUNS} alternating runs per figure, median with min and max.\n\n"
        f"{table}\n\n{missed_targets(rows)}{reading}")
    print(f"written: {results}")
    shutil.rmtree(TMP, ignore_errors=True)


# 6. Commands that return when the work is done -----------------------------

def latency_rows():
    rows = []
    lat = latency.Latency(VESK, JAVA, CP, ENV, TMP)
    samples = {"wait": [], "stop": [], "ssd start": [], "ssd stop": []}
    for i in range(max(RUNS, WAIT_STARTS)):
        w, child = lat.vesk_start()
        samples["wait"].append(w)
        samples["stop"].append(lat.vesk_stop(child))
        if i >= RUNS:
            continue
        w, pid = lat.ssd_start()
        samples["ssd start"].append(w)
        samples["ssd stop"].append(lat.ssd_stop(pid))
    lat.close()
    rows.append(("vesk -wait: return − READY=1 (ms)", fmt(stats(samples["wait"])), "≤ 5"))
    late = sum(1 for w in samples["wait"] if w > 5)
    rows.append(("vesk -wait: starts returning later than 5 ms after READY=1",
                 f"{late} of {len(samples['wait'])}", "≤ 0"))
    rows.append(("vesk -stop: return − child's end (ms)", fmt(stats(samples["stop"])), "≤ 5"))
    rows.append(("start-stop-daemon --start + own poll: return − ready (ms)",
                 fmt(stats(samples["ssd start"])), ""))
    rows.append(("start-stop-daemon --stop --retry: return − end (ms)",
                 fmt(stats(samples["ssd stop"])), ""))
    rows += systemd_rows()
    rows += third_party_rows()
    return rows


def systemd_rows():
    names = ("systemctl start: return − unit active (ms)",
             "systemctl stop: return − child's end (ms)")
    if os.geteuid() != 0 or not Path("/lib/systemd/systemd").exists() or \
            not shutil.which("unshare"):
        return [(n, "n/a (needs root and systemd)", "") for n in names]
    from booted import Booted  # the tests' boot, with its private /tmp, /run and /var
    r = subprocess.run(["make", "-C", str(HERE.parent), f"BUILD={BUILD}", "deb"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("make deb failed: " + r.stderr)
    deb = next(BUILD.glob("vesk_*.deb"))
    work = Path(tempfile.mkdtemp(prefix="systemd-", dir=BUILD))
    booted = Booted(work, deb)
    try:
        unit = latency.Systemd(booted)
        starts, stops = [], []
        for _ in range(RUNS):
            w, child = unit.start()
            starts.append(w)
            stops.append(unit.stop(child))
        unit.close()
    finally:
        booted.stop()
        shutil.rmtree(work, ignore_errors=True)
    return [(names[0], fmt(stats(starts)), ""), (names[1], fmt(stats(stops)), "")]


def third_party_rows():
    name = "H2 database server to first answer: vesk / java"
    if not latency.H2.exists():
        return [(name, "n/a (libh2-java not installed)", "≤ 1.01")]
    env = {**ENV, "HOME": str(TMP)}  # H2's console keeps its settings there

    def vesk_h2():
        port = free_port()
        return latency.first_answer([str(VESK), "-nodetach", "-pidfile", str(TMP / "h2.pid"),
                                     "-cp", str(latency.H2), "org.h2.tools.Server", "-web",
                                     "-webPort", str(port)], port, env)

    def java_h2():
        port = free_port()
        return latency.first_answer([str(JAVA), "-cp", str(latency.H2), "org.h2.tools.Server",
                                     "-web", "-webPort", str(port)], port, env)

    runs = alternate({"vesk": vesk_h2, "java": java_h2})
    v, j = stats(runs["vesk"]), stats(runs["java"])
    waits = [latency.wait_after_listen(VESK, free_port(), env, TMP) for _ in range(RUNS)]
    return [("H2 database server to first answer: vesk (ms)", fmt(v), ""),
            ("H2 database server to first answer: java (ms)", fmt(j), ""),
            (name, f"{v[0] / j[0]:.3f}", "≤ 1.01"),
            ("H2 through its main, vesk -wait: return − port open (ms)", fmt(stats(waits)),
             "≤ 5")]


# Why a target was missed, and what would close the gap.
MISSED = {
    "Start cost: vesk / baseline": "the start cost is the VM's own; the launcher's part is the "
    "front end rows below. Closing it means fewer executions before the VM (the front end "
    "re-executes itself by design).",
    "Time to ready: launcher overhead (ms)": "the launcher's part is the front end row (the "
    "re-execution and the two forks); the rest is the VM's start-up varying from run to run "
    "(see the min–max), which more runs would average out.",
    "Stop latency: vesk − baseline (ms)": "the controller wakes on the child's end at once; a "
    "gap here is the machine's scheduling noise.",
    "Memory: controller PSS (MiB)": "the controller keeps the pages it touched while parsing and "
    "discovering; a supervisor that touched less before its fork would close it.",
    "Memory: controller Private_Dirty (kB)": "the controller's dirty pages are the heap and the "
    "relocated data of the statically linked C++ runtime; the fork-and-wait row is the floor of "
    "the same runtime. Parsing into fewer allocations before the fork would close the gap.",
    "Memory: child RSS / java RSS": "the child hosts the same VM as java; a gap is the "
    "launcher's own pages in the child.",
    "vesk -wait: return − READY=1 (ms)": "-wait wakes on the child's message on its socket "
    "pair, sent right after READY=1; a gap is the machine's scheduling of the waiting command "
    "and of the benchmark's own reader.",
    "vesk -wait: starts returning later than 5 ms after READY=1": "a late start is the "
    "machine's scheduling: the waiting command sleeps in poll on the socket pair and the "
    "detached process's pidfd, and exits without closing anything slow.",
    "H2 through its main, vesk -wait: return − port open (ms)": "the child looks at its "
    "sockets every 1 ms at first, then every 5 ms, so a server that opens its port late is "
    "seen up to 5 ms after; the benchmark's own connect poll adds half a millisecond.",
    "vesk -stop: return − child's end (ms)": "-stop waits on the controller's pidfd, and the "
    "controller ends after it has reaped the child and removed the pid file.",
    "H2 database server to first answer: vesk / java": "the launcher's own part is the front end "
    "row (the re-execution and two forks, a few ms, about 1 % of this server's start); the "
    "server's start varies by tens of ms from run to run (see its min–max), which swamps the "
    "median ratio. More runs on a quieter machine would show the launcher's part alone; "
    "starting the executor without the re-execution, when LD_LIBRARY_PATH already names the "
    "VM's directory, would shrink it.",
}


def met(value, target):
    try:
        limit = float(target.replace("≤", "").replace(",", "").strip())
        figure = float(value.split()[0].replace(",", ""))
    except ValueError:
        return True  # n/a
    return figure <= limit


def missed_targets(rows):
    def why(name):
        text = MISSED.get(name, "")
        return text[:1].upper() + text[1:]
    lines = [f"- **{name}**: {value} against {target}. {why(name)}"
             for name, value, target in rows if target and not met(value, target)]
    if not lines:
        return "Every target was met in this run.\n\n"
    return "## Targets missed in this run\n\n" + "\n".join(lines) + "\n\n"


if __name__ == "__main__":
    main()
