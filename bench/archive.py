"""Two servers from Debian's packages to their first answer, under java and
under vesk, without and with -cache, on JDK 17 and JDK 25, in one
interleaved run; and a reload's time with and without -cache.

The servlet container (libtomcat10-java) answers an HTTP request for its
one page; the H2 database server (libh2-java) answers a JDBC client's
handshake, once it has opened the database and a session on it. Every peer
runs in a private directory of its own, on a free port chosen for each run.
Times are CLOCK_MONOTONIC in milliseconds, from just before the command is
spawned. Beside the plain peers: java from an archive made by hand (the
JDK's own options, trained once), the most the JDK's archive gives."""

import hashlib
import http.client
import os
import re
import select
import signal
import socket
import statistics
import struct
import subprocess
import time
import urllib.request
from pathlib import Path

import tomcat
from helpers import free_port, pid_in
from measure import fmt, fmt3, major, paired_difference, paired_ratio, rounds, stats

ROUNDS = int(os.environ.get("VESK_BENCH_CACHE_ROUNDS", "15"))
# Rounds of the runs with the VM's class loading logged.
LOGGED = 3
FEATURES = (17, 25)
H2 = Path("/usr/share/java/h2.jar")
# The servlet container's first answer with -cache, as a share of java's.
TARGETS = {17: 0.87, 25: 0.75}
# No proxy of the environment's between the benchmark and the server.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def now():
    return time.monotonic_ns() / 1e6


class Container:
    name = "servlet container"
    missing = "libtomcat10-java and tomcat10-common not installed"

    def __init__(self, work):
        self.work = work

    @staticmethod
    def installed():
        return tomcat.installed()

    def command(self, port):
        """The VM options, then the class and its arguments, for a run on port."""
        return tomcat.base(self.work, port, inherited=False), [tomcat.MAIN]

    @staticmethod
    def answered(port):
        try:
            with DIRECT.open(f"http://127.0.0.1:{port}/", timeout=10) as r:
                return r.status == 200 and r.read().decode() == tomcat.PAGE
        except (OSError, http.client.HTTPException):
            return False


class Database:
    name = "H2 database server"
    missing = "libh2-java not installed"

    def __init__(self, work):
        self.work = work

    @staticmethod
    def installed():
        return H2.exists()

    def command(self, port):
        return ["-cp", str(H2)], ["org.h2.tools.Server", "-tcp", "-tcpPort", str(port),
                                  "-ifNotExists", "-baseDir", str(self.work / "db")]

    @staticmethod
    def answered(port):
        """A JDBC client's first exchange with the server (its protocol 20):
        the connection to a database "bench" as SA with no password, which
        the server opens (or creates) before it takes the session's id and
        time zone and answers with the session's auto-commit."""
        def text(s):
            return struct.pack(">i", len(s)) + s.encode("utf-16-be")
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            return False
        with c:
            password = hashlib.sha256("SA@".encode("utf-16-be")).digest()
            c.sendall(struct.pack(">ii", 17, 20) + text("bench") +
                      text(f"jdbc:h2:tcp://127.0.0.1:{port}/bench") + text("SA") +
                      struct.pack(">i", len(password)) + password + struct.pack(">ii", -1, 0) +
                      struct.pack(">i", 12) + text("bench") + text("UTC"))
            reply = b""
            try:
                while len(reply) < 13:
                    part = c.recv(13 - len(reply))
                    if not part:
                        return False
                    reply += part
            except OSError:
                return False
            # OK, the protocol version, OK, auto-commit.
            return struct.unpack(">iii", reply[:12]) == (1, 20, 1)


SERVERS = (Container, Database)


class Peers:
    """One server on one JDK: java, java from its own archive, vesk, and
    vesk -cache, each with a work directory of its own."""

    NAMES = {"java": "java", "archived": "java from an archive made by hand", "vesk": "vesk",
             "cache": "vesk -cache", "training": "vesk -cache while it trains"}

    def __init__(self, server, home, vesk, env, tmp):
        self.feature = major(home)
        self.java = Path(home) / "bin" / "java"
        self.vesk = vesk
        self.env = {**env, "JAVA_HOME": str(home)}
        self.dir = Path(tmp) / f"{server.__name__.lower()}-{self.feature}"
        self.servers = {}
        for peer in self.NAMES:
            (self.dir / peer).mkdir(parents=True)
            self.servers[peer] = server(self.dir / peer)
        self.env["HOME"] = str(self.dir)
        # -cache's directory, and one that a training run finds empty each time.
        self.cache_dir = {"cache": self.dir / "archives", "training": self.dir / "new-archives"}
        for d in self.cache_dir.values():
            d.mkdir(mode=0o755)
            d.chmod(0o755)
        aot = self.feature >= 24
        self.archive = self.dir / ("java.aot" if aot else "java.jsa")
        self.train_option = ("-XX:AOTCacheOutput=" if aot else "-XX:ArchiveClassesAtExit=") + \
            str(self.archive)
        self.use_option = ("-XX:AOTCache=" if aot else "-XX:SharedArchiveFile=") + \
            str(self.archive)

    logged_archive = False

    def pidfile(self, peer):
        return self.dir / peer / "svc.pid"

    def output(self, peer):
        return self.dir / peer / "output"

    def command(self, peer, port, vm=(), train=False):
        opts, main = self.servers[peer].command(port)
        if peer in ("java", "archived"):
            own = [] if peer == "java" else [self.train_option if train else self.use_option]
            return [str(self.java), *own, *vm, *opts, *main]
        cache = ["-cache", str(self.cache_dir[peer])] if peer in self.cache_dir else []
        out = str(self.output(peer))  # as java's: the service's output and vesk's in one file
        return [str(self.vesk), "-nodetach", "-pidfile", str(self.pidfile(peer)), "-outfile", out,
                "-errfile", out, *cache, *vm, *opts, *main]

    def run(self, peer, reload=False, vm=(), train=False):
        """ms from the spawn to the first answer; with reload, then the ms
        from a SIGHUP to the controller to the next child's first answer;
        the ms from the SIGTERM to the end."""
        server = self.servers[peer]
        if peer == "training":
            for old in self.archives(peer):
                old.unlink()
        port = free_port()
        cmd = self.command(peer, port, vm, train)
        log = self.output(peer)
        with open(log, "wb") as out:
            t = now()
            p = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        try:
            self.until_answered(p, server, port, log)
            up = now() - t
            again = self.reload(p, peer, server, port, log) if reload else None
        finally:
            stop = now()
            p.send_signal(signal.SIGTERM)
            try:
                code = p.wait(timeout=300)  # a training run writes its archive as it ends
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise SystemExit(f"{' '.join(cmd)} did not end after SIGTERM")
        stop = now() - stop
        if code != (143 if peer in ("java", "archived") else 0):
            raise SystemExit(f"{' '.join(cmd)} ended with {code}: {tail(log)}")
        if peer == "training" and len(self.archives(peer)) != 1:
            raise SystemExit(f"{' '.join(cmd)} trained no archive: {tail(log)}")
        return up, again, stop

    @staticmethod
    def until_answered(p, server, port, log, timeout=120):
        deadline = time.monotonic() + timeout
        while not server.answered(port):
            if p.poll() is not None:
                raise SystemExit(f"{p.args[0]} ended ({p.returncode}) before answering: "
                                 f"{tail(log)}")
            if time.monotonic() > deadline:
                raise SystemExit(f"{p.args[0]}: no answer in {timeout} s: {tail(log)}")
            time.sleep(0.0005)

    def reload(self, p, peer, server, port, log):
        old = pid_in(self.pidfile(peer))
        ended = os.pidfd_open(old)
        try:
            t = now()
            p.send_signal(signal.SIGHUP)
            if not select.select([ended], [], [], 120)[0]:
                raise SystemExit(f"the child {old} did not end for a reload")
        finally:
            os.close(ended)
        # The old child is gone with its sockets: the next answer is its successor's.
        self.until_answered(p, server, port, log)
        return now() - t

    def archives(self, peer="cache"):
        return sorted(self.cache_dir[peer].glob("*.aot" if self.feature >= 24 else "*.jsa"))

    def train(self):
        """One untimed start and stop of each peer, which makes the archives
        and the servers' own files; True when both archives were made."""
        for peer in self.NAMES:
            self.run(peer, train=peer == "archived")
        return self.archive.exists() and len(self.archives()) == 1

    def classes(self, peer):
        """One run with the VM's class loading and start-up phases logged:
        (where each class came from: counts; the VM's creation in ms).
        Under vesk -cache the option is part of the key: that run trains an
        archive of its own first."""
        log = self.dir / peer / "classes.log"
        vm = [f"-Xlog:class+load=info,startuptime=info:file={log}:uptime,tags:filecount=0"]
        if peer == "cache" and not self.logged_archive:
            self.run(peer, vm=vm)
            self.logged_archive = True
        log.unlink(missing_ok=True)
        up = self.run(peer, vm=vm)[0]
        counts, created = class_sources(log.read_text(), self.servers[peer].command(0)[0])
        own = re.findall(r"Server (initialization|startup) in \[(\d+)\] milliseconds",
                         self.output(peer).read_text(errors="replace"))
        return counts, {"up": up, "vm": created, **{k: int(v) for k, v in own}}


def class_sources(text, opts):
    """Counts of the classes a run loaded, by where they came from; and the
    VM's creation in ms."""
    class_path = opts[opts.index("-cp") + 1].split(":") if "-cp" in opts else []
    counts = {"all": 0, "archive": 0, "jdk": 0, "class path": 0, "own loaders": 0,
              "generated": 0}
    created = None
    for line in text.splitlines():
        m = re.search(r"\[startuptime *\] Create VM, ([\d.]+) secs", line)
        if m:
            created = float(m.group(1)) * 1000
        m = re.search(r"\[class,load *\] \S+ source: (.*)$", line)
        if not m:
            continue
        source = m.group(1)
        counts["all"] += 1
        if source.startswith("shared objects file"):
            counts["archive"] += 1
        elif source.startswith("jrt:/"):
            counts["jdk"] += 1
        elif source.startswith(("file:", "jar:")):
            path = re.sub(r"^(jar:)?file:", "", source).split("!")[0]
            counts["class path" if path in class_path else "own loaders"] += 1
        else:
            counts["generated"] += 1
    return counts, created


def tail(path, lines=20):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def phases(runs):
    """The logged runs' first answer in its parts, each the median of the
    runs: the VM's creation, the container's initialization and start (its
    own log lines), and the rest (the launcher before the VM, the
    container's main up to its initialization, the first request)."""
    parts = ("up", "vm", "initialization", "startup")
    if any(t.get(k) is None for t in runs for k in parts):
        return {"up": statistics.median(t["up"] for t in runs)}
    m = {k: statistics.median(t[k] for t in runs) for k in parts}
    m["rest"] = statistics.median(t["up"] - t["vm"] - t["initialization"] - t["startup"]
                                  for t in runs)
    return m


def describe_phases(m):
    if "rest" not in m:
        return f"first answer {m['up']:.0f} ms (its parts not logged)"
    return (f"first answer {m['up']:.0f} ms: VM creation {m['vm']:.0f}, the container's "
            f"initialization {m['initialization']:.0f}, its start {m['startup']:.0f}, the rest "
            f"{m['rest']:.0f}")


def describe(counts):
    c = counts
    return (f"{c['all']:,} loaded: {c['archive']:,} from an archive, {c['jdk']:,} from the "
            f"JDK's modules, {c['class path']:,} from the class path, {c['own loaders']:,} "
            f"by the server's own class loaders, {c['generated']:,} made at run time")


def rows(vesk, homes, env, tmp):
    """The table's rows, and why each missed target was missed (row -> text)."""
    by_feature = {}
    for home in homes:
        by_feature.setdefault(major(home), home)
    out, why = [], {}
    for server in SERVERS:
        if not server.installed():
            out.append((f"{server.name} to first answer", f"n/a ({server.missing})", ""))
            continue
        for feature in FEATURES:
            tag = f"JDK {feature}: {server.name}"
            if feature not in by_feature:
                out.append((f"{tag} to first answer", f"n/a (no JDK {feature})", ""))
                continue
            r, w = server_rows(Peers(server, by_feature[feature], vesk, env, tmp), tag)
            out += r
            why.update(w)
    return out, why


def server_rows(peers, tag):
    target = TARGETS.get(peers.feature) if isinstance(peers.servers["java"], Container) else None
    if not peers.train():
        raise SystemExit(f"{tag}: no archive was made (vesk -cache: {peers.archives()}, by hand: "
                         f"{peers.archive.exists()}): {tail(peers.dir / 'cache' / 'output')}")
    got = rounds({"java": lambda: peers.run("java"), "archived": lambda: peers.run("archived"),
                  "vesk": lambda: peers.run("vesk", reload=True),
                  "cache": lambda: peers.run("cache", reload=True),
                  "training": lambda: peers.run("training")}, ROUNDS)
    up = {peer: [r[0] for r in runs] for peer, runs in got.items()}
    again = {peer: [r[1] for r in got[peer]] for peer in ("vesk", "cache")}
    stop = {peer: [r[2] for r in runs] for peer, runs in got.items()}
    name = Peers.NAMES
    out = [(f"{tag} to first answer, {name[p]} (ms)", fmt(stats(up[p])), "") for p in name]
    cached = f"{tag} to first answer, vesk -cache / java"
    ratio = paired_ratio(up["cache"], up["java"])
    out += [(f"{tag} to first answer, vesk / java", fmt3(paired_ratio(up["vesk"], up["java"])),
             ""),
            (cached, fmt3(ratio), f"≤ {target:.2f}" if target else ""),
            (f"{tag} to first answer, java from its archive / java",
             fmt3(paired_ratio(up["archived"], up["java"])), ""),
            (f"{tag} to first answer, vesk -cache / java from its archive",
             fmt3(paired_ratio(up["cache"], up["archived"])), ""),
            (f"{tag} to first answer, vesk -cache while it trains / java",
             fmt3(paired_ratio(up["training"], up["java"])), ""),
            *[(f"{tag}: stop, SIGTERM to the end, {name[p]} (ms)", fmt(stats(stop[p])), "")
              for p in ("java", "vesk", "training")],
            (f"{tag}: reload, SIGHUP to the next child's first answer, vesk (ms)",
             fmt(stats(again["vesk"])), ""),
            (f"{tag}: reload, SIGHUP to the next child's first answer, vesk -cache (ms)",
             fmt(stats(again["cache"])), ""),
            (f"{tag}: reload, vesk -cache / vesk", fmt3(paired_ratio(again["cache"],
                                                                     again["vesk"])), "")]
    why = {}
    if target is None:
        return out, why
    # Where the time goes: a few rounds with the VM's class loading logged.
    logged = rounds({p: (lambda p=p: peers.classes(p)) for p in ("java", "archived", "cache")},
                    LOGGED)
    sources = {p: (runs[-1][0], phases([r[1] for r in runs])) for p, runs in logged.items()}
    for p, (counts, times) in sources.items():
        out.append((f"{tag}, logged runs of {name[p]}: classes", describe(counts), ""))
        out.append((f"{tag}, logged runs of {name[p]}: where the time goes",
                    describe_phases(times), ""))
    if ratio[0] > target:
        why[cached] = where_the_time_goes(peers.feature, up, sources)
    return out, why


def where_the_time_goes(feature, up, sources):
    """Why vesk -cache missed its target, in the figures of this run."""
    by_hand = paired_ratio(up["archived"], up["java"])[0]
    ours = paired_ratio(up["cache"], up["archived"])[0]
    more = paired_difference(up["cache"], up["archived"])[0]
    counts, cache = sources["cache"]
    java = sources["java"][1]
    kind = "AOT cache" if feature >= 24 else "dynamic archive"
    text = (f"in the same rounds, java from an archive made by hand with the JDK's own "
            f"options reaches {by_hand:.3f} of java, and vesk -cache {ours:.3f} of that "
            f"({more:+.0f} ms, the median of the rounds' differences)")
    if by_hand > TARGETS[feature]:
        text += ": the JDK's archive alone does not reach the target here"
    text += (f". Under vesk -cache, of the {counts['all']:,} classes loaded in a logged run, "
             f"{counts['archive']:,} came from the archives (the JDK's own and the {kind}); "
             f"{counts['own loaders']:,} were read by the container's own class loaders, "
             f"{counts['generated']:,} made at run time and {counts['jdk']:,} read from the "
             f"JDK's modules.")
    if "rest" in cache and "rest" in java:
        text += (f" The container's own initialization and start (its log lines) took "
                 f"{cache['initialization'] + cache['startup']:.0f} ms of those runs' "
                 f"{cache['up']:.0f} ms (medians), against "
                 f"{java['initialization'] + java['startup']:.0f} ms of java's "
                 f"{java['up']:.0f} ms: the archive saves the loading and linking "
                 f"of classes, not the work the container's code then does, which the VM "
                 f"still runs in its interpreter and compiles as it goes.")
    return text + " vesk's own part before the VM is the no-VM front end row."
