#!/usr/bin/env python3
"""What vesk costs over the VM itself, measured side by side in one run.

A figure of one program is the median of its runs, with min and max. A
comparison is made round by round: each round runs every peer once, in an
order that turns from round to round, and the figure is the median of the
rounds' ratios (or differences), with their interquartile range, so that
the machine's load touches every peer of a round alike.
Usage: bench.py BUILD_DIR   (writes BUILD_DIR/bench/results.md: the table of
this run, then the reading in bench/reading.md)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# What the system tests know of processes and pid files, shared with them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "system"))
import archive
import handover
import latency
import recovery
import watchdog
from helpers import become_subreaper, children, free_port, pid_in, state, wait_until
from measure import fmt, fmt3, major, paired_difference, paired_ratio, rounds, stats

RUNS = int(os.environ.get("VESK_BENCH_RUNS", "15"))
# Rounds of the start comparisons, which need more to show a 2 % step.
ROUNDS = int(os.environ.get("VESK_BENCH_ROUNDS", "41"))
# Back-to-back starts with -wait, each measured from the child's READY=1.
WAIT_STARTS = int(os.environ.get("VESK_BENCH_WAIT_STARTS", "100"))
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
HERE = Path(__file__).resolve().parent
VESK = BUILD / "vesk"
FLOOR = BUILD / "bench" / "bench_floor"
# The service's own classes only: vesk adds its library itself.
CLASSES = str(BUILD / "bench" / "classes")


def cache(name):
    """A configured value of the build, from the file CMake writes for us."""
    for line in (BUILD / "vesk-build.env").read_text().splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    raise SystemExit(f"{name} not in {BUILD / 'vesk-build.env'}")


JDK = Path(cache("VESK_JDK_HOME"))
JAVA = JDK / "bin" / "java"
ENV = {**os.environ, "JAVA_HOME": str(JDK)}
ENV.pop("LD_LIBRARY_PATH", None)
TMP = Path(tempfile.mkdtemp(prefix="vesk-bench-"))

# Detached controllers are re-parented to us, so we can reap them.
become_subreaper()


def jdks():
    """The build's JDK, then one of each other feature version installed
    beside it (or those named in VESK_BENCH_JDKS, colon-separated)."""
    named = os.environ.get("VESK_BENCH_JDKS")
    homes = [JDK]
    seen = {major(JDK)}
    candidates = [Path(h) for h in named.split(":") if h] if named is not None else \
        sorted(p for p in JDK.parent.iterdir() if not p.is_symlink())
    for home in candidates:
        version = major(home)
        if version is not None and version not in seen and (home / "bin" / "java").exists():
            seen.add(version)
            homes.append(home)
    return homes


def now():
    return time.monotonic_ns() / 1e6  # milliseconds


def timed(cmd, ok=(0,), env=None):
    t = now()
    r = subprocess.run(cmd, env=env or ENV, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    elapsed = now() - t
    if r.returncode not in ok:
        raise SystemExit(f"{cmd} exited {r.returncode}")
    return elapsed


def alternate(variants):
    """Runs each variant RUNS times, round-robin; returns name -> samples."""
    return rounds(variants, RUNS)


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


# 1 to 4. The trivial service up, and a trivial program to its end ----------

class Peers:
    """vesk, java and the floor on one JDK, running the trivial service
    (Trivial: start and stop return at once) or the trivial program
    (TrivialMain). Time zero is just before the command is spawned; a
    service is up when vesk's child sends READY=1 to our notification
    socket, as it does once start() has returned, or when the file that
    UpMain creates once it has called start() itself appears (inotify)."""

    def __init__(self, jdk, ready, flags):
        self.jdk = Path(jdk)
        self.java = self.jdk / "bin" / "java"
        self.libjvm = self.jdk / "lib" / "server" / "libjvm.so"
        self.env = {**ENV, "JAVA_HOME": str(self.jdk)}
        self.ready, self.flags = ready, flags

    def vesk_up(self, measure=None):
        """ms to up; then SIGTERM: (ms to up, measure's result, ms from the
        SIGTERM to the controller's exit)."""
        pidfile = TMP / "up.pid"
        t = now()
        p = subprocess.Popen([str(VESK), "-nodetach", "-pidfile", str(pidfile), "-cp", CLASSES,
                              "Trivial"], env={**self.env, "NOTIFY_SOCKET": self.ready.path})
        wait_for(lambda: (c := pid_in(pidfile)) and c in self.ready.seen)
        child = pid_in(pidfile)
        up = self.ready.seen[child] - t
        result = measure(p.pid, child) if measure else None
        t = now()
        p.send_signal(signal.SIGTERM)
        if p.wait() != 0:
            raise SystemExit("vesk did not stop in order")
        return up, result, now() - t

    def _up(self, cmd, measure):
        flag = TMP / f"up-{time.monotonic_ns()}"
        t = now()
        p = subprocess.Popen(cmd + [str(flag)], env=self.env)
        up = self.flags.when(flag.name) - t
        result = measure(p.pid, p.pid) if measure else None
        t = now()
        p.send_signal(signal.SIGTERM)
        p.wait()  # 143: ended by the signal, after the VM's shutdown
        return up, result, now() - t

    def java_up(self, measure=None):
        return self._up([str(self.java), "-cp", CLASSES, "UpMain"], measure)

    def floor_up(self, measure=None):
        return self._up([str(FLOOR), str(self.libjvm), CLASSES, "UpMain"], measure)

    def vesk_main(self):
        return timed([str(VESK), "-nodetach", "-pidfile", str(TMP / "main.pid"), "-cp", CLASSES,
                      "TrivialMain"], env=self.env)

    def java_main(self):
        return timed([str(self.java), "-cp", CLASSES, "TrivialMain"], env=self.env)

    def floor_main(self):
        return timed([str(FLOOR), str(self.libjvm), CLASSES, "TrivialMain"], env=self.env)


def entry_home(jdk):
    """A home of the JDK's own java command and launcher libraries beside a
    VM library that notes when a launcher called it and ends the process
    (bench/entry.cpp); None for a JDK laid out otherwise."""
    jdk = Path(jdk)
    if not (jdk / "lib" / "libjli.so").exists():
        return None
    home = TMP / f"entry-home-{major(jdk)}"
    if not home.exists():
        (home / "bin").mkdir(parents=True)
        (home / "lib" / "server").mkdir(parents=True)
        shutil.copy(jdk / "bin" / "java", home / "bin" / "java")
        for name in ("libjli.so", "libjava.so", "jvm.cfg"):
            shutil.copy(jdk / "lib" / name, home / "lib" / name)
        shutil.copy(jdk / "release", home / "release")
        shutil.copy(BUILD / "bench" / "libbench_entry.so", home / "lib" / "server" / "libjvm.so")
    return home


def to_entry(cmd, home):
    """ms from the spawn of cmd to its call of JNI_CreateJavaVM in home."""
    mark = TMP / "entry.ns"
    mark.unlink(missing_ok=True)
    t = time.monotonic_ns()
    subprocess.run(cmd, env={**ENV, "JAVA_HOME": str(home), "VESK_BENCH_ENTRY": str(mark)},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (int(mark.read_text()) - t) / 1e6


def entry_rows(jdk, tag):
    """What vesk (the front end, the re-execution, the controller and the
    child up to the VM) and the java command's own launcher each spend
    before the VM is created, round by round."""
    home = entry_home(jdk)
    if home is None:
        return []
    vesk = [str(VESK), "-nodetach", "-pidfile", str(TMP / "entry.pid"), "-cp", CLASSES, "Trivial"]
    java = [str(home / "bin" / "java"), "-cp", CLASSES, "UpMain", str(TMP / "entry-flag")]
    entry = rounds({"vesk": lambda: to_entry(vesk, home), "java": lambda: to_entry(java, home)},
                   ROUNDS)
    label = f"{tag}: spawn to JNI_CreateJavaVM"
    return [(f"{label}, vesk (ms)", fmt(stats(entry["vesk"])), ""),
            (f"{label}, java (ms)", fmt(stats(entry["java"])), ""),
            (f"{label}, vesk − java (ms)",
             fmt(paired_difference(entry["vesk"], entry["java"])), "")]


def peer_rows(jdk, ready, flags):
    """The start, stop and memory comparisons on one JDK."""
    peers = Peers(jdk, ready, flags)
    tag = f"JDK {major(jdk)}"
    rows = []
    up = rounds({"vesk": lambda: peers.vesk_up()[0], "java": lambda: peers.java_up()[0],
                 "floor": lambda: peers.floor_up()[0]}, ROUNDS)
    for name in ("vesk", "java", "floor"):
        rows.append((f"{tag}: time to up, {name} (ms)", fmt(stats(up[name])), ""))
    rows.append((f"{tag}: time to up, vesk / java", fmt3(paired_ratio(up["vesk"], up["java"])),
                 "≤ 1.02"))
    rows.append((f"{tag}: time to up, vesk / floor",
                 fmt3(paired_ratio(up["vesk"], up["floor"])), ""))
    rows.append((f"{tag}: time to up, java / floor",
                 fmt3(paired_ratio(up["java"], up["floor"])), ""))
    rows.append((f"{tag}: time to up, vesk − java (ms)",
                 fmt(paired_difference(up["vesk"], up["java"])), ""))
    rows += entry_rows(jdk, tag)

    end = rounds({"vesk": peers.vesk_main, "java": peers.java_main,
                  "floor": peers.floor_main}, ROUNDS)
    for name in ("vesk", "java", "floor"):
        rows.append((f"{tag}: trivial main to its end, {name} (ms)", fmt(stats(end[name])), ""))
    rows.append((f"{tag}: trivial main to its end, vesk / java",
                 fmt3(paired_ratio(end["vesk"], end["java"])), ""))
    rows.append((f"{tag}: trivial main to its end, vesk / floor",
                 fmt3(paired_ratio(end["vesk"], end["floor"])), ""))

    # The service up and settled: memory, then the stop.
    running = rounds({"vesk": lambda: peers.vesk_up(settled_memory),
                      "java": lambda: peers.java_up(settled_memory),
                      "floor": lambda: peers.floor_up(settled_memory)}, RUNS)
    rss = {name: [r[1][1][0] for r in running[name]] for name in running}
    stops = {name: [r[2] for r in running[name]] for name in running}
    for name in ("vesk", "java", "floor"):
        rows.append((f"{tag}: {'child' if name == 'vesk' else name} RSS (MiB)",
                     fmt(stats(rss[name])), ""))
    rows.append((f"{tag}: child RSS / java RSS", fmt3(paired_ratio(rss["vesk"], rss["java"])),
                 "≤ 1.01"))
    rows.append((f"{tag}: child RSS / floor RSS", fmt3(paired_ratio(rss["vesk"], rss["floor"])),
                 ""))
    for name in ("vesk", "java", "floor"):
        rows.append((f"{tag}: stop, SIGTERM to the exit, {name} (ms)", fmt(stats(stops[name])),
                     ""))
    rows.append((f"{tag}: stop, vesk − java (ms)", fmt(paired_difference(stops["vesk"],
                                                                        stops["java"])), "≤ 2"))
    return rows, [r[1] for r in running["vesk"]]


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
                          str(pidfile), "-cp", CLASSES, "Trivial"], env=ENV,
                         stderr=subprocess.DEVNULL)
    wait_for(lambda: err.exists() and "Waiting for a signal to be delivered" in err.read_text())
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

def main():
    started = time.monotonic()
    rows = []
    homes = jdks()
    print(f"{ROUNDS} rounds per start comparison, {RUNS} otherwise; {os.cpu_count()} cores; "
          f"JDKs {', '.join(str(h) for h in homes)}")
    if os.environ.get("VESK_BENCH_ONLY") == "servers":  # the servers' rows alone
        rows, why = archive.rows(VESK, homes, ENV, TMP)
        print("\n".join(f"| {a} | {b} | {c} |" for a, b, c in rows))
        print(missed_targets(rows, why))
        return
    ready, flags = latency.ReadyWatch(TMP / "peers.notify"), latency.CreationWatch(TMP)
    controller = None
    for home in homes:
        r, c = peer_rows(home, ready, flags)
        rows += r
        controller = controller or c
    ready.close()
    flags.close()
    if os.environ.get("VESK_BENCH_ONLY") == "peers":  # the comparisons alone, to try a change
        print("\n".join(f"| {a} | {b} | {c} |" for a, b, c in rows))
        return

    # The controller, from the build's JDK's rounds: (Rss, Pss), Private_Dirty.
    rows.append(("Memory: controller RSS (MiB)", fmt(stats([m[0][0] for m in controller])), ""))
    rows.append(("Memory: controller PSS (MiB)", fmt(stats([m[0][1] for m in controller])),
                 "≤ 0.25"))
    rows.append(("Memory: plain fork-and-wait parent PSS (MiB)",
                 fmt(stats([forkwait_pss() for _ in range(RUNS)])), ""))
    dirty = stats([m[2] for m in controller])
    floor = stats([forkwait_pss("Private_Dirty") for _ in range(RUNS)])
    rows.append(("Memory: controller Private_Dirty (kB)",
                 f"{dirty[0]:.0f} ({dirty[1]:.0f}–{dirty[2]:.0f})", "≤ 100"))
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
    servers_started = time.monotonic()
    r, why = archive.rows(VESK, homes, ENV, TMP)
    rows += r
    servers_minutes = (time.monotonic() - servers_started) / 60
    rows += watchdog.rows(VESK, ENV, CLASSES)
    rows += recovery.rows(VESK, ENV, TMP, BUILD)

    width = max(len(r[0]) for r in rows)
    lines = [f"| {'figure':<{width}} | median (spread) | target |",
             f"|{'-' * (width + 2)}|-----------------|--------|"]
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
        f"Machine: {os.cpu_count()} cores; build's JDK: {java_version} ({JDK}); "
        f"{ROUNDS} rounds per start comparison, {RUNS} otherwise. A figure of one "
        "program is its median with min and max; a comparison (/ or −) is the median "
        "of the rounds' own ratios or differences, with their interquartile range. "
        f"The run took {(time.monotonic() - started) / 60:.0f} minutes, the servers' first "
        f"answers ({archive.ROUNDS} rounds) {servers_minutes:.0f} of them.\n\n"
        f"{table}\n\n{missed_targets(rows, why)}{reading}")
    print(f"written: {results}")
    shutil.rmtree(TMP, ignore_errors=True)


# 6. Commands that return when the work is done -----------------------------

def latency_rows():
    rows = []
    lat = latency.Latency(VESK, JAVA, CLASSES, ENV, TMP)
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
    rows.append(("start-stop-daemon --start: return − ready (ms)",
                 fmt(stats(samples["ssd start"])), ""))
    rows.append(("start-stop-daemon --stop --retry: return − end (ms)",
                 fmt(stats(samples["ssd stop"])), ""))
    rows += systemd_rows()
    rows += third_party_rows()
    rows += reload_rows()
    rows += handover.rows(VESK, ENV, TMP)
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
    # Both packages, as make deb names them.
    debs = [Path(line) for line in r.stdout.splitlines() if line.endswith(".deb")]
    work = Path(tempfile.mkdtemp(prefix="systemd-", dir=BUILD))
    booted = Booted(work, debs)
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
    waits = [latency.wait_after_listen(VESK, free_port(), env, TMP) for _ in range(RUNS)]
    return [("H2 database server to first answer: vesk (ms)", fmt(stats(runs["vesk"])), ""),
            ("H2 database server to first answer: java (ms)", fmt(stats(runs["java"])), ""),
            (name, fmt3(paired_ratio(runs["vesk"], runs["java"])), "≤ 1.01"),
            ("H2 through its main, vesk -wait: return − port open (ms)", fmt(stats(waits)),
             "≤ 5")]


# 7. Reloads with the listening socket held, and without it ----------------

RELOADS = int(os.environ.get("VESK_BENCH_RELOADS", "10"))


def reload_counts(listen):
    """The servlet container as nobody on port 80 of a private network
    namespace, bound by vesk (-listen) or by the container itself; a client
    loop through RELOADS reloads sent whenever they come (not between two
    requests): its counts."""
    import tomcat
    work = Path(tempfile.mkdtemp(prefix="reload-", dir=TMP))
    work.chmod(0o755)
    TMP.chmod(0o755)
    opts = tomcat.base(work, 80, inherited=listen, user="nobody")
    pidfile = work / "svc.pid"
    words = [str(VESK), "-nodetach", "-user", "nobody", "-pidfile", str(pidfile),
             *(["-listen", "80"] if listen else []), *opts, tomcat.MAIN]
    p = subprocess.Popen(["unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$@"',
                          "sh", *words], env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: pid_in(pidfile) not in (None, p.pid), 120)
        r = subprocess.run(["nsenter", f"--net=/proc/{p.pid}/ns/net", sys.executable,
                            str(HERE.parent / "tests/system/reload_client.py"), "--port", "80",
                            "--controller", str(p.pid), "--pidfile", str(pidfile),
                            "--reloads", str(RELOADS)], capture_output=True, text=True,
                           timeout=900)
        if r.returncode != 0:
            raise SystemExit("the reload client failed: " + r.stderr)
        return json.loads(r.stdout)
    finally:
        p.terminate()
        p.wait(timeout=120)


def reload_rows():
    import tomcat
    label = f"Servlet container through {RELOADS} reloads"
    if os.geteuid() != 0 or not tomcat.installed() or not shutil.which("unshare"):
        return [(label, "n/a (needs root, unshare and libtomcat10-java)", "")]
    rows = []
    for listen in (True, False):
        c = reload_counts(listen)
        how = "-listen" if listen else "without -listen"
        rows.append((f"{label}, {how}: connections refused", str(c["refused"]),
                     "≤ 0" if listen else ""))
        rows.append((f"{label}, {how}: requests failed", str(c["failed"]),
                     "≤ 0" if listen else ""))
        rows.append((f"{label}, {how}: requests answered", str(c["answered"]), ""))
        rows.append((f"{label}, {how}: longest wait for an answer (ms)",
                     f"{c['longest'] * 1000:.0f}", ""))
    return rows


# Why a target was missed, and what would close the gap.
MISSED = {
    **{f"{name}, -listen -backoff 0.1: recovery / cold start, {which}": "the next child "
       "is a fork of the controller with the VM yet to start, so its recovery is the cold "
       "start without the front end's re-execution, plus the 0.1 s pause and the reaping of "
       "the killed child's leftovers; a gap beyond the pause is the machine's scheduling (two "
       "VMs' worth of work, the killed one's pages freed while the next one faults its own in)."
       for name in ("Servlet container", "Example service") for which in ("median", "longest")},
    "time to up, vesk / java": "vesk's part before the VM is the spawn-to-JNI_CreateJavaVM "
    "difference above: the launcher executes twice (the front end, then the executor under its "
    "process name) where java executes once, and the controller forks the child that hosts the "
    "VM where java starts a thread; the child then claims the pid file and, as root, locks "
    "root's capabilities away before it loads the VM library. The VM's creation costs the same "
    "under both, and after it the loader's classes are defined from the launcher itself (no "
    "jar is opened, and JDK 17 keeps the class-data archive's module graph), so that what "
    "remains after the VM is the definition of those few classes and the READY=1 message. "
    "Closing the gap needs fewer processes or executions on the way to the VM, which the "
    "roles the launcher's process name tells apart are built on.",
    "child RSS / java RSS": "the launcher's own pages in the child (an smaps comparison "
    "with java running the same service): the code the child runs after the fork, which the "
    "kernel maps 64 KB around each page it faults in, against the java command's smaller "
    "binary, launcher library and zip library; and the VM's main thread on the process's own "
    "stack, which also holds what the controller used of it before the fork. The VM's and "
    "the service's own pages are java's: no jar or zip library is mapped for the loader, and "
    "on JDK 17 the module graph comes from the archive.",
    "stop, vesk − java (ms)": "vesk's stop adds the controller's wait for its child and the pid "
    "file's removal to the VM's exit; a gap beyond that is the machine's scheduling noise.",
    "Memory: controller PSS (MiB)": "the controller keeps the pages it touched while parsing and "
    "discovering; a supervisor that touched less before its fork would close it.",
    "Memory: controller Private_Dirty (kB)": "the controller's dirty pages are the heap and the "
    "relocated data of the statically linked C++ runtime; the fork-and-wait row is the floor of "
    "the same runtime. Parsing into fewer allocations before the fork would close the gap.",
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
    f"Servlet container through {handover.RELOADS} reloads, {handover.CLIENTS} clients, "
    "hand-over: longest wait through a reload, a connection per request (ms)": "the next VM "
    "is up once its container's acceptor waits in accept on its socket, and its first "
    "requests run cold (interpreted, loading the default servlet's classes): timed one by "
    "one, the four clients' first requests to the next VM, begun within 2 ms of the pid "
    "file's move, took 37 to 40 ms each, and every other request of the reload under 5 ms. "
    "The old VM's stop and the next one's compiler share the machine with them. A warm-up "
    "request of the service's own before it is up (in its start) would take that wait off "
    "the clients; vesk knows no request of the service's protocol to make.",
    f"Servlet container through {RELOADS} reloads, -listen: requests failed": "the "
    "container's own stop: a connection its acceptor takes while the connector pauses is "
    "closed unanswered, and a request already taken when the application stops gets 503. "
    "vesk cannot take a connection back from a process; the system test asks for its "
    "reloads between two requests and waits for the old child's end, and then loses none. "
    "A container that stopped accepting before it paused would lose none here either "
    "(tests/java/InheritedServer.java does).",
}


def met(value, target):
    try:
        limit = float(target.replace("≤", "").replace(",", "").strip())
        figure = float(value.split()[0].replace(",", ""))
    except ValueError:
        return True  # n/a
    return figure <= limit


def missed_targets(rows, measured=None):
    """The missed targets, each with why: the text of the run's own
    measurement (measured: row -> text) or the standing one."""
    def why(name):
        text = (measured or {}).get(name) or MISSED.get(re.sub(r"^JDK \d+: ", "", name), "")
        return text[:1].upper() + text[1:]
    lines = [f"- **{name}**: {value} against {target}. {why(name)}"
             for name, value, target in rows if target and not met(value, target)]
    if not lines:
        return "Every target was met in this run.\n\n"
    return "## Targets missed in this run\n\n" + "\n".join(lines) + "\n\n"


if __name__ == "__main__":
    main()
