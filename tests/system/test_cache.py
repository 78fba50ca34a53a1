"""-cache DIR with real jars on real VMs: the service always runs the classes
on disk (a class of its own reports its version), an archive is used only
while vesk's key matches, and the archive is trained again when it does not."""

import collections
import contextlib
import ctypes
import os
import pwd
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import urllib.request
import zipfile
from pathlib import Path

import pytest

import tomcat
from conftest import JDK, LOG_LINE, VESK, messages
from helpers import children, free_port, gone, parent_of, state, wait_until
from helpers import stat as process_stat

JDK25 = Path("/usr/lib/jvm/temurin-25-jdk-amd64")
JDKS = [pytest.param(JDK, id="jdk17"),
        pytest.param(JDK25, id="jdk25",
                     marks=pytest.mark.skipif(not (JDK25 / "bin/java").exists(),
                                              reason="no JDK 25 here"))]

SOURCE = """public class Version {
    public static void main(String[] args) {
        System.out.println("version %s");
    }
}
"""


def manifest_text(class_path):
    """A manifest whose Class-Path names the words `class_path`, in lines of
    72 bytes at most as the format has them (a longer value goes on in lines
    that start with a space)."""
    line = "Class-Path: " + " ".join(class_path)
    lines = [line[:72]] + [" " + line[at:at + 71] for at in range(72, len(line), 71)]
    return "Manifest-Version: 1.0\n" + "\n".join(lines) + "\n"


def compile_jar(work, jar, source, clas="Version", cp=(), class_path=None):
    """`jar`, holding the class `clas` compiled from `source` (against the
    class path `cp`), and with a manifest whose Class-Path names the words
    `class_path` when given."""
    src = Path(tempfile.mkdtemp(dir=work))
    (src / f"{clas}.java").write_text(source)
    subprocess.run([str(JDK / "bin/javac"), "--release", "11", *(["-cp", *cp] if cp else []),
                    "-d", str(src), str(src / f"{clas}.java")], check=True)
    if class_path is None:
        how = ["cfM", str(jar)]
    else:
        (src / "manifest").write_text(manifest_text(class_path))
        how = ["cfm", str(jar), str(src / "manifest")]
    subprocess.run([str(JDK / "bin/jar"), *how, "-C", str(src), f"{clas}.class"], check=True)
    shutil.rmtree(src)
    return jar


def make_jar(work, jar, version):
    """A jar whose class Version prints `version` (always three characters, so
    that two versions' jars have the same size), beside `jar`, to be renamed
    into its place."""
    return compile_jar(work, Path(str(jar) + ".tmp"), SOURCE % version)


def put_jar(work, jar, version):
    """Replaces `jar` by a new file (a new inode), as a package upgrade does."""
    os.rename(make_jar(work, jar, version), jar)


class Cache:
    def __init__(self, root, home):
        self.root = root
        self.home = home
        self.dir = root / "cache"
        self.dir.mkdir(mode=0o755)
        os.chmod(self.dir, 0o755)
        self.runs = 0
        self.clas = "Version"

    def start(self, cp, opts=(), user=None, home=None, prefix=(), launcher=(), env=None):
        """One run to the end of main: what it printed, where Version came
        from, and the error file. Without `cp`, no class path is named."""
        self.runs += 1
        out = self.root / f"out{self.runs}"
        err = self.root / f"err{self.runs}"
        words = [*prefix, str(VESK), "-nodetach", "-cache", str(self.dir),
                 "-home", str(home or self.home),
                 "-pidfile", str(self.root / "pid"), "-outfile", str(out), "-errfile", str(err),
                 *(["-user", user] if user else []), *launcher,
                 "-Xlog:class+load=info:stderr", f"-XX:ErrorFile={self.root}/hs_err_%p.log",
                 *opts, *(["-cp", cp] if cp is not None else []), self.clas]
        done = self.done = subprocess.run(words, capture_output=True, text=True, timeout=120,
                                          env=env)
        log = err.read_text()
        assert done.returncode == 0, log[-3000:]
        printed = [l for l in out.read_text().splitlines() if l.startswith("version ")]
        source = [l.split(" source: ", 1)[1] for l in log.splitlines()
                  if f"[class,load] {self.clas} source: " in l]
        return printed, source, log

    def archives(self):
        """What DIR holds but its lock file and the marks of keys that failed
        to train."""
        return sorted(p.name for p in self.dir.iterdir()
                      if p.name != ".lock" and not p.name.endswith(".failed"))

    def marks(self):
        """The marks of keys whose training VM ended before the service was up."""
        return sorted(p.name for p in self.dir.iterdir() if p.name.endswith(".failed"))


# A local user who is neither root nor the service's: no entry in the user
# database is needed for the kernel's checks.
STRANGER = 4242


def readable_as(path, uid, mode="r"):
    """Whether `uid` (with no groups) can open `path` for reading, or with
    "w" for writing."""
    flags = "os.O_RDONLY" if mode == "r" else "os.O_WRONLY"
    done = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                           "/usr/bin/python3", "-c", f"import os; os.open({str(path)!r}, {flags})"],
                          capture_output=True, text=True)
    return done.returncode == 0


def assert_private(path, service_uid=0):
    """An archive as root leaves it: root's, one link, written by nobody, and
    read by root and the service's user alone."""
    st = os.lstat(path)
    assert st.st_uid == os.geteuid() and st.st_nlink == 1, st
    assert st.st_mode & 0o7222 == 0 and st.st_mode & 0o007 == 0, oct(st.st_mode)
    if os.geteuid() != 0:
        return
    assert not readable_as(path, STRANGER), f"another local user reads {path}"
    if service_uid != 0:
        assert readable_as(path, service_uid), f"the service's user cannot read {path}"
        assert not readable_as(path, service_uid, "w"), f"the service's user writes {path}"


def from_archive(source):
    return source[0].startswith("shared objects file")


@pytest.fixture
def work():
    d = Path(tempfile.mkdtemp(prefix="vesk-cache-"))
    os.chmod(d, 0o755)  # the service's user reads the jars
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("home", JDKS)
def test_the_class_path_of_classpath_is_keyed_as_the_vm_gets_it(work, home):
    """Without -cp the VM gets CLASSPATH's class path, as under java, and
    the archive's key covers the same: another CLASSPATH is another key."""
    first, second = work / "first.jar", work / "second.jar"
    put_jar(work, first, "1.0")
    put_jar(work, second, "2.0")
    cache = Cache(work, home)
    env = {k: v for k, v in os.environ.items() if k != "CLASSPATH"}
    runs = [(first, "1.0", False), (first, "1.0", True), (second, "2.0", False),
            (second, "2.0", True)]
    for jar, version, archived in runs:
        printed, source, log = cache.start(None, env={**env, "CLASSPATH": str(jar)})
        assert printed == [f"version {version}"], (jar, log[-2000:])
        assert from_archive(source) == archived, (jar, source)
    assert len(cache.archives()) == 2, cache.archives()


@pytest.mark.parametrize("home", JDKS)
def test_the_service_runs_its_current_classes(work, home):
    app = work / "app.jar"
    front = work / "front.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    cp = f"{front}:{app}"

    # The first run trains, the second starts from the archive.
    printed, source, log = cache.start(cp)
    assert printed == ["version 1.0"] and not from_archive(source)
    assert len(cache.archives()) == 1, cache.archives()
    # The entry in front is not there yet: named, and the rest serves.
    assert messages(log, "error") == [f"Class path entry {front} does not exist"], log
    printed, source, log = cache.start(cp)
    assert printed == ["version 1.0"] and from_archive(source), source

    changes = [
        ("a jar replaced", lambda: put_jar(work, app, "2.0"), "2.0"),
        ("a jar put in front", lambda: put_jar(work, front, "3.0"), "3.0"),
    ]

    def touch_same_size():
        # Rewritten in place with the same size and its old mtime: only the
        # change time tells.
        st = os.stat(front)
        new = make_jar(work, front, "4.0")
        data = new.read_bytes()
        new.unlink()
        assert len(data) == st.st_size
        with open(front, "r+b") as f:
            f.write(data)
        os.utime(front, ns=(st.st_atime_ns, st.st_mtime_ns))

    changes.append(("a jar touched, same size", touch_same_size, "4.0"))
    changes.append(("module options changed",
                    lambda: cache_opts.append("--add-opens=java.base/java.lang=ALL-UNNAMED"),
                    "4.0"))
    cache_opts = []
    for what, change, version in changes:
        before = cache.archives()
        change()
        printed, source, log = cache.start(cp, cache_opts)
        assert printed == [f"version {version}"], (what, printed)
        assert not from_archive(source), (what, source)
        # A package upgrade's new key replaces the service's old archive;
        # other options make another service, whose archives are its own.
        after = cache.archives()
        if what == "module options changed":
            assert len(after) == len(before) + 1, (what, before, after)
        else:
            assert len(after) == len(before) and after != before, (what, before, after)
        printed, source, log = cache.start(cp, cache_opts)
        assert printed == [f"version {version}"] and from_archive(source), (what, source)

    # What is in DIR is the controller's own, read-only, and nothing of the
    # training runs is left.
    for name in cache.archives():
        st = os.lstat(cache.dir / name)
        assert not name.startswith("."), name
        assert_private(cache.dir / name)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
@pytest.mark.parametrize("home", JDKS)
def test_a_service_user_trains_into_its_own_directory(work, home):
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    printed, source, log = cache.start(str(app), user="nobody")
    assert printed == ["version 1.0"]
    (name,) = cache.archives()
    assert_private(cache.dir / name, pwd.getpwnam("nobody").pw_uid)
    printed, source, log = cache.start(str(app), user="nobody")
    assert printed == ["version 1.0"] and from_archive(source), source


PLANTER = """import java.lang.management.ManagementFactory;
import java.nio.file.*;

public class Version {
    public static void main(String[] args) throws Exception {
        for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments())
            for (String opt : new String[] {"-XX:ArchiveClassesAtExit=", "-XX:AOTCacheOutput="})
                if (a.startsWith(opt)) {
                    Path out = Paths.get(a.substring(opt.length()));
                    Files.deleteIfExists(out);
                    Files.createSymbolicLink(out, Paths.get(args[0]));
                }
        System.out.println("version planted");
    }
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
@pytest.mark.parametrize("home", JDKS)
def test_a_link_planted_by_the_service_user_is_refused(work, home):
    # The service's user puts a link to a file of root's where the VM will
    # write its archive: what reaches DIR is a copy of root's own of a plain
    # file (the VM replaces the link), root's file is untouched, and the
    # stop stays orderly.
    jar = compile_jar(work, work / "planter.jar", PLANTER)
    secret = work / "secret"
    secret.write_text("root's\n")
    cache = Cache(work, home)
    cp = str(jar)
    done = subprocess.run([str(VESK), "-nodetach", "-cache", str(cache.dir), "-home", str(home),
                           "-pidfile", str(work / "pid"), "-outfile", str(work / "out"),
                           "-errfile", str(work / "err"), "-user", "nobody", "-cp", cp,
                           "Version", str(secret)],
                          capture_output=True, text=True, timeout=120)
    log = (work / "err").read_text()
    assert done.returncode == 0, log
    assert "version planted" in (work / "out").read_text().splitlines()
    assert secret.read_text() == "root's\n"
    (name,) = cache.archives()
    assert_private(cache.dir / name, pwd.getpwnam("nobody").pw_uid)


def test_a_directory_on_the_class_path_is_not_archived(work):
    # The VM would end with an error instead of writing the archive.
    src = work / "classes"
    src.mkdir()
    (src / "Version.java").write_text(SOURCE % "dir")
    subprocess.run([str(JDK / "bin/javac"), "--release", "11", "-d", str(src),
                    str(src / "Version.java")], check=True)
    cache = Cache(work, JDK)
    printed, source, log = cache.start(str(src))
    assert printed == ["version dir"]
    assert f"Cannot keep a class-data archive with the directory {src} on the class path: " \
           "running without one" in log, log
    assert cache.archives() == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
@pytest.mark.parametrize("home", JDKS)
def test_a_read_only_directory_runs_the_service_without_an_archive(work, home):
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    out, err = work / "out", work / "err"
    script = (f'mount --bind {cache.dir} {cache.dir} && mount -o remount,bind,ro {cache.dir} && '
              f'exec {VESK} -nodetach -cache {cache.dir} -home {home} -pidfile {work}/pid '
              f'-outfile {out} -errfile {err} -cp {app} Version')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                          capture_output=True, text=True, timeout=120)
    log = err.read_text()
    assert done.returncode == 0, (done.stderr, log)
    assert "version 1.0" in out.read_text().splitlines()
    assert f"Cannot make the training directory {cache.dir}/.train-" in log, log
    assert "(Read-only file system)" in log, log
    assert cache.archives() == []


LOCAL_USER = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


@pytest.mark.parametrize("home", JDKS)
@pytest.mark.parametrize("runner", [
    pytest.param([], id="root"),
    pytest.param(LOCAL_USER, id="a local user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root for setpriv")),
])
def test_instances_sharing_the_directory(work, home, runner):
    # Three instances start at once, twice: two of the same key train one
    # archive, whole, in place, and the third (other options, another
    # service) its own; next, each starts from its archive. As root, and as
    # a local user in a directory of its own.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    files = work
    if runner:
        files = work / "local"
        files.mkdir()
        for d in (files, cache.dir):
            os.chown(d, pwd.getpwnam("nobody").pw_uid, -1)

    def words(n):
        tag = f"{round_}{n}"
        return [*runner, str(VESK), "-nodetach", "-cache", str(cache.dir), "-home", str(home),
                "-pidfile", str(files / f"pid{tag}"), "-outfile", str(files / f"out{tag}"),
                "-errfile", str(files / f"err{tag}"), "-Xlog:class+load=info:stderr",
                *(["-Xmx64m"] if n == 3 else []), "-cp", str(app), "Version"]

    for round_ in ("train", "use"):
        runs = [subprocess.Popen(words(n)) for n in (1, 2, 3)]
        try:
            for r in runs:
                assert r.wait(timeout=120) == 0
        finally:
            for r in runs:
                if r.poll() is None:
                    r.kill()
                    r.wait()
        for n in (1, 2, 3):
            assert "version 1.0" in (files / f"out{round_}{n}").read_text().splitlines()
            log = (files / f"err{round_}{n}").read_text()
            assert messages(log, "error") == [], log[-2000:]
            source = [l.split(" source: ", 1)[1] for l in log.splitlines()
                      if "[class,load] Version source: " in l]
            assert from_archive(source) == (round_ == "use"), (round_, n, source)
        assert len(cache.archives()) == 2, cache.archives()


DAEMON_SOURCE = """public class Served implements org.vesk.daemon.Daemon {
    private org.vesk.daemon.DaemonController controller;
    public void init(org.vesk.daemon.DaemonContext c) { controller = c.getController(); }
    public void start() { System.out.println("served"); controller.shutdown(); }
    public void stop() {}
    public void destroy() {}
}
"""


@pytest.mark.parametrize("home", JDKS)
def test_a_service_of_the_library_interface_is_archived(work, home):
    # A class that implements Daemon is archived only with the interface it
    # implements: the library is read from its jar when an archive is
    # trained or used, where the launcher defines its own copy otherwise.
    from conftest import JAR
    app = compile_jar(work, work / "served.jar", DAEMON_SOURCE, "Served", [str(JAR)])
    cache = Cache(work, home)
    for run, archived in (("train", False), ("use", True)):
        err = work / f"err-{run}"
        out = work / f"out-{run}"
        done = subprocess.run([str(VESK), "-nodetach", "-debug", "-cache", str(cache.dir),
                               "-home", str(home), "-pidfile", str(work / "pid"), "-outfile",
                               str(out), "-errfile", str(err), "-Xlog:class+load=info:stderr",
                               "-cp", str(app), "Served"], timeout=120)
        log = err.read_text()
        assert done.returncode == 0, log[-3000:]
        assert "served" in out.read_text().splitlines()
        assert f"Boot class path extended with {JAR}" in log
        assert "Service form: daemon" in log
        source = [l.split(" source: ", 1)[1] for l in log.splitlines()
                  if "[class,load] Served source: " in l]
        assert from_archive(source) == archived, (run, source)
        assert len(cache.archives()) == 1, cache.archives()


def starts_until_from_archive(cache, cp, version, most=3, **kw):
    """Starts until one runs from the archive, each running the current
    classes; the logs of the starts."""
    logs = []
    for _ in range(most):
        printed, source, log = cache.start(cp, **kw)
        assert printed == [f"version {version}"], (printed, log[-2000:])
        logs.append(log)
        if from_archive(source):
            return logs
    raise AssertionError(f"never started from the archive: {logs[-1][-2000:]}")


@pytest.mark.skipif(not (JDK25 / "bin/java").exists(), reason="no JDK 25 here")
def test_another_jdk_never_gets_the_wrong_archive(work):
    # Trained on 17, started on 25 and back, twice: each VM is named only
    # an archive of its own JDK (the one it starts from), and one of each
    # stays, since they are the same service's on two JDKs.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    for home in (JDK, JDK25, JDK, JDK25):
        printed, source, log = cache.start(str(app), opts=["-debug"], home=home)
        assert printed == ["version 1.0"]
        named = [l.split('"')[1] for l in log.splitlines()
                 if "-XX:SharedArchiveFile=" in l or "-XX:AOTCache=" in l]
        kind = ".aot" if home == JDK25 else ".jsa"
        assert all(n.endswith(kind) for n in named), (home, named)
        assert from_archive(source) == bool(named), (home, source, named)
    assert sorted(n[-4:] for n in cache.archives()) == [".aot", ".jsa"], cache.archives()


def damage_truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 3])


def damage_header(path):
    data = bytearray(path.read_bytes())
    data[8:12] = b"\x55\x55\x55\x55"
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("home", JDKS)
@pytest.mark.parametrize("damage", [
    damage_truncate,
    damage_header,
    pytest.param("other", id="another JDK's archive"),
])
@pytest.mark.parametrize("user", [
    None,
    pytest.param("nobody", marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root")),
])
def test_an_archive_the_vm_refuses_is_removed_and_retrained(work, home, damage, user):
    # An archive that went bad in place (DIR is root's: a disk, an
    # operator): every start runs the current classes and says what became
    # of the archive; the archive is removed and a new one trained. The
    # child looks at its own memory map as the service's user too.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    starts_until_from_archive(cache, str(app), "1.0", user=user)
    (name,) = cache.archives()
    path = cache.dir / name
    os.chmod(path, 0o644)
    if damage == "other":
        other = JDK25 if home == JDK else JDK
        if not (other / "bin/java").exists():
            pytest.skip("no second JDK here")
        (work / "other").mkdir()
        other_cache = Cache(work / "other", other)
        starts_until_from_archive(other_cache, str(app), "1.0")
        (theirs,) = other_cache.archives()
        shutil.copyfile(other_cache.dir / theirs, path)
    else:
        damage(path)
    os.chmod(path, 0o444)
    # Its bytes, not its inode number, which the file system may give the
    # new archive again once the old one is removed.
    damaged = path.read_bytes()
    printed, source, log = cache.start(str(app), user=user)
    assert printed == ["version 1.0"] and not from_archive(source), source
    refused = (f"Removing the class-data archive {path}: the Java VM refused it; the next "
               "start trains a new one")
    crashed = (f"Removing the class-data archive {path}: the Java VM that started from it "
               "ended before the service was up; starting again without it")
    said = messages(log, "error")
    assert refused in said or crashed in said, log[-3000:]
    if refused in said:
        assert f"The Java VM refused the class-data archive {path}" in said, said
    # Gone, or trained again by the start without it.
    assert name not in cache.archives() or path.read_bytes() != damaged, cache.archives()
    starts_until_from_archive(cache, str(app), "1.0", user=user)


@pytest.fixture
def mount_ns():
    """A process in a mount namespace of its own, and the words that run a
    command in that namespace."""
    holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sleep", "600"])
    try:
        ns = f"/proc/{holder.pid}/ns/mnt"
        deadline = time.monotonic() + 10
        while os.readlink(ns) == os.readlink("/proc/self/ns/mnt"):
            assert time.monotonic() < deadline, "no namespace"
            time.sleep(0.01)
        yield ["nsenter", "-t", str(holder.pid), "-m"]
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
@pytest.mark.parametrize("home", JDKS)
def test_a_full_disk_leaves_the_stop_orderly(work, home, mount_ns):
    # DIR on a small tmpfs: the VM cannot write its archive as it ends. The
    # run ends as it does without -cache, the error file names the failure
    # (in the VM's words too), nothing is installed, and once there is room
    # the next start trains and the one after starts from the archive.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    plain = subprocess.run([str(VESK), "-nodetach", "-home", str(home), "-pidfile",
                            str(work / "pid"), "-errfile", str(work / "plain-err"),
                            "-cp", str(app), "Version"], timeout=120)
    cache = Cache(work, home)
    subprocess.run([*mount_ns, "mount", "-t", "tmpfs", "-o", "size=64k,mode=755", "tmpfs",
                    str(cache.dir)], check=True)
    printed, source, log = cache.start(str(app), prefix=mount_ns)
    assert printed == ["version 1.0"]
    assert cache.done.returncode == plain.returncode == 0
    said = messages(log, "error")
    assert len(said) == 1 and said[0].startswith(f"Cannot create the class-data archive "
                                                 f"{cache.dir}/"), said
    assert said[0].endswith(": the Java VM aborted as it wrote it, after the service had stopped")
    # On standard output under an -Xlog of the command line's.
    vm_said = log + (work / f"out{cache.runs}").read_text()
    assert "Unable to write to" in vm_said, vm_said[-3000:]
    assert messages((work / "plain-err").read_text(), "error") == []
    listed = subprocess.run([*mount_ns, "ls", "-A", str(cache.dir)], capture_output=True,
                            text=True, check=True).stdout.split()
    assert [n for n in listed if n != ".lock"] == [], listed
    subprocess.run([*mount_ns, "mount", "-o", "remount,size=64m", str(cache.dir)], check=True)
    logs = starts_until_from_archive(cache, str(app), "1.0", prefix=mount_ns)
    assert len(logs) == 2 and messages(logs[0], "error") == [], logs[0][-2000:]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
def test_a_full_disk_is_named_to_the_journal_as_an_error(work, mount_ns):
    # The error file is the journal's stream: the line that names the
    # failure, written after the VM's halt gave standard error back, has its
    # priority as every other line of vesk's there has.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    subprocess.run([*mount_ns, "mount", "-t", "tmpfs", "-o", "size=64k,mode=755", "tmpfs",
                    str(cache.dir)], check=True)
    ours, theirs = socket.socketpair()
    st = os.fstat(ours.fileno())
    with ours, theirs:
        run = subprocess.Popen([*mount_ns, str(VESK), "-nodetach", "-cache", str(cache.dir),
                                "-home", str(JDK), "-pidfile", str(work / "pid"),
                                "-outfile", str(work / "out"), "-errfile", "/dev/stderr",
                                "-cp", str(app), "Version"],
                               stderr=ours, env={**os.environ,
                                                 "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        ours.close()
        theirs.settimeout(120)
        text = b""
        while chunk := theirs.recv(65536):
            text += chunk
        assert run.wait(timeout=60) == 0
    said = [l for l in text.decode().splitlines() if "Cannot create the class-data archive" in l]
    assert len(said) == 1 and said[0].startswith("<3>"), text.decode()[-3000:]


SLEEPER = """public class Version {
    public static void main(String[] args) throws Exception {
        System.out.println("version 1.0");
        Thread.sleep(600000);
    }
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for PID namespaces")
def test_controllers_of_one_pid_in_two_pid_namespaces_train_side_by_side(work):
    # Two containers sharing DIR, each controller their process 1, train
    # the same key at once: neither takes the other's training directory,
    # and one archive is installed, with no error.
    jar = compile_jar(work, work / "app.jar", SLEEPER)
    cache = Cache(work, JDK)
    runs = [subprocess.Popen(["unshare", "--pid", "--fork", "--mount", "--mount-proc",
                              "--kill-child=SIGTERM", str(VESK), "-nodetach",
                              "-cache", str(cache.dir), "-home", str(JDK),
                              "-pidfile", str(work / f"pid{i}"), "-outfile", str(work / f"out{i}"),
                              "-errfile", str(work / f"err{i}"), "-cp", str(jar), "Version"])
            for i in (1, 2)]
    try:
        wait_until(lambda: len(list(cache.dir.glob(".train-*"))) == 2, timeout=60,
                   what="both runs training")
        assert [n.name.split("-")[3] for n in cache.dir.glob(".train-*")] == ["1", "1"]
        wait_until(lambda: all((work / f"out{i}").exists() and
                               "version 1.0" in (work / f"out{i}").read_text() for i in (1, 2)),
                   timeout=60, what="both services running")
    finally:
        for run in runs:
            run.kill()  # unshare: its child, the controller, gets SIGTERM
            run.wait()
    for i in (1, 2):
        wait_until(lambda: "Service shut down" in (work / f"err{i}").read_text() or
                   not list(cache.dir.glob(".train-*")), timeout=60, what="the stops")
    wait_until(lambda: not list(cache.dir.glob(".train-*")), timeout=60, what="the installs")
    for i in (1, 2):
        assert messages((work / f"err{i}").read_text(), "error") == [], i
    assert len(cache.archives()) == 1, cache.archives()


LEAVER = """import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.nio.file.*;

public class Version {
    public static void main(String[] args) throws Exception {
        Path out = null;
        for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments())
            for (String opt : new String[] {"-XX:ArchiveClassesAtExit=", "-XX:AOTCacheOutput="})
                if (a.startsWith(opt)) out = Paths.get(a.substring(opt.length()));
        Path mine = out.resolveSibling("mine");
        switch (args[0]) {
        case "fifo":
            new ProcessBuilder("mkfifo", out.toString()).start().waitFor();
            break;
        case "huge":
            try (RandomAccessFile f = new RandomAccessFile(out.toFile(), "rw")) {
                f.setLength(3L << 30);
            }
            break;
        case "sparse":
            try (RandomAccessFile f = new RandomAccessFile(out.toFile(), "rw")) {
                f.setLength(100L << 20);
                f.write(new byte[] {1});
            }
            break;
        case "hard link":
            Files.write(mine, new byte[4096]);
            Files.createLink(out, mine);
            break;
        case "symbolic link":
            Files.createSymbolicLink(out, Paths.get(args[1]));
            break;
        case "another's":
            Files.move(Paths.get(args[1]).resolveSibling("pub/shared"), mine);
            break;
        case "tree":
            Path d = out;
            for (int i = 0; i < 40; i++) {
                d = d.resolve("d");
                Files.createDirectories(d);
                Files.write(d.resolve("f"), new byte[1]);
            }
            break;
        }
        System.out.println("version planted");
        System.out.flush();
        // Once the test has seen the service up, ended at once: a crash
        // after the start, so that the controller judges what was planted,
        // and nothing the VM wrote.
        while (!Files.exists(Paths.get(args[2])))
            Thread.sleep(10);
        new ProcessBuilder("kill", "-KILL", String.valueOf(ProcessHandle.current().pid()))
            .start().waitFor();
        Thread.sleep(60000);
    }
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
@pytest.mark.parametrize("plant, said", [
    ("fifo", "what the VM left is not a plain file of the service's user"),
    ("hard link", "what the VM left is not a plain file of the service's user"),
    ("tree", "what the VM left is not a plain file of the service's user"),
    ("symbolic link", "the service's user left a link in its place"),
    ("huge", "what the VM left (3221225472 bytes) is larger than the copy may take"),
])
def test_what_the_service_user_leaves_is_judged_before_it_is_read(work, plant, said):
    # The service's user leaves something else than an archive where the VM
    # writes one: root never opens a FIFO or a device, follows a link, takes
    # a file with a second name or a size that would fill the disk; it
    # names the refusal and removes the training directory, however deep.
    with leaver(work, plant) as (cache, log, secret):
        assert f"Cannot create the class-data archive {cache.dir}/" in log, log
        assert [m for m in messages(log, "error") if m.endswith(said) or said in m], log
        assert cache.archives() == [], cache.archives()
        assert secret.read_text() == "root's\n"


# The shipped unit's bounding set: root without CAP_DAC_OVERRIDE, CAP_FOWNER
# or CAP_CHOWN.
UNIT_CAPABILITIES = ["setpriv", "--bounding-set=-all,+setuid,+setgid,+net_bind_service,+kill",
                     "--inh-caps=-all"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
def test_a_tree_the_service_user_leaves_goes_under_the_units_capabilities(work):
    # Root may neither enter nor empty the directories that the service's
    # user made in its training directory (40 levels, each with a file):
    # they are removed as that user, and nothing of the run stays.
    with leaver(work, "tree", prefix=UNIT_CAPABILITIES) as (cache, log, secret):
        assert cache.archives() == [], cache.archives()
        assert not list(cache.dir.glob(".train-*")), list(cache.dir.iterdir())
        assert not [m for m in messages(log, "error") if m.startswith("Cannot remove")], log


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
def test_a_sparse_file_is_copied_as_what_it_holds(work):
    # 100 MiB of size, one block of data: root's copy takes no more room
    # than the file did.
    with leaver(work, "sparse") as (cache, log, secret):
        (name,) = cache.archives()
        st = os.lstat(cache.dir / name)
        assert st.st_size == 100 << 20 and st.st_blocks * 512 <= 1 << 20, st
        assert_private(cache.dir / name, pwd.getpwnam("nobody").pw_uid)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
def test_a_directory_of_another_user_moved_into_the_training_directory_keeps_what_it_holds(work):
    # Another local user's directory that the service's user may write,
    # in a directory of the service user's own: the service's user can
    # move it into its training directory, but not remove what its
    # directory of the other user's holds. Neither does root.
    nobody = pwd.getpwnam("nobody").pw_uid
    pub = work / "pub"
    private = pub / "shared" / "private"
    private.mkdir(parents=True)
    (private / "file").write_text("the stranger's\n")
    os.chown(pub, nobody, -1)
    for p, mode in [(pub / "shared", 0o777), (private, 0o755), (private / "file", 0o644)]:
        os.chown(p, STRANGER, STRANGER)
        os.chmod(p, mode)
    with leaver(work, "another's") as (cache, log, secret):
        assert not (pub / "shared").exists(), log
        kept = list(cache.dir.glob(".train-*/mine/private/file"))
        assert [f.read_text() for f in kept] == ["the stranger's\n"], log
        assert [m for m in messages(log, "error") if m.startswith("Cannot remove mine")], log


@contextlib.contextmanager
def leaver(work, plant, prefix=()):
    """The LEAVER service as nobody, planting `plant` where its VM writes the
    archive and then killed once it was up: the cache, the error file once
    the controller has judged what was left, and a file of root's."""
    jar = compile_jar(work, work / "leaver.jar", LEAVER)
    secret = work / "secret"
    secret.write_text("root's\n")
    cache = Cache(work, JDK)
    err = work / "err"
    pidfile = work / "pid"
    go = work / "go"
    run = subprocess.Popen([*prefix, str(VESK), "-nodetach", "-cache", str(cache.dir),
                            "-home", str(JDK), "-pidfile", str(pidfile),
                            "-outfile", str(work / "out"),
                            "-errfile", str(err), "-user", "nobody", "-ready", "start",
                            "-cp", str(jar), "Version", plant, str(secret), str(go)])
    try:
        wait_until(lambda: subprocess.run([str(VESK), "-status", "-pidfile", str(pidfile)],
                                          capture_output=True).returncode == 0,
                   timeout=60, what="the service up")
        go.touch()
        # The controller says how the child ended once it has judged what
        # was left.
        wait_until(lambda: "Service killed by signal 9" in err.read_text(),
                   timeout=60, what="the service's end")
        yield cache, err.read_text(), secret
        stop = subprocess.run([str(VESK), "-stop", "-pidfile", str(pidfile), "X"], timeout=60)
        assert stop.returncode == 0
        assert run.wait(timeout=60) is not None
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


@pytest.mark.parametrize("home", JDKS)
@pytest.mark.parametrize("form", ["-jar", "-cp"])
@pytest.mark.parametrize("script", [pytest.param("", id="zip"),
                                    pytest.param('#!/bin/sh\nexec java -jar "$0" "$@"\n',
                                                 id="script")])
def test_a_jar_whose_manifest_names_the_class_path(work, home, form, script):
    # app.jar, whose manifest names the main class and a Class-Path of two
    # jars (one in a directory of its own, one with a space in its name),
    # run with -jar or on the class path: a jar of the Class-Path replaced
    # is a new key, as the application's own jar is. A launch script put in
    # front of the jar, which java reads past, changes none of that.
    lib = work / "lib"
    lib.mkdir()
    os.chmod(lib, 0o755)
    versioned = lib / "version.jar"
    put_jar(work, versioned, "1.0")
    other = work / "other one.jar"
    put_jar(work, other, "0.0")
    manifest = work / "manifest"
    manifest.write_text("Manifest-Version: 1.0\nMain-Class: Version\n"
                        "Class-Path: lib/version.jar other%20one.jar\n")
    app = work / "app.jar"
    empty = work / "empty"
    empty.mkdir()
    subprocess.run([str(JDK / "bin/jar"), "cfm", str(app), str(manifest), "-C", str(empty), "."],
                   check=True)
    app.write_bytes(script.encode() + app.read_bytes())
    cache = Cache(work, home)

    def start():
        cache.runs += 1
        out, err = work / f"out{cache.runs}", work / f"err{cache.runs}"
        subprocess.run([str(VESK), "-nodetach", "-cache", str(cache.dir), "-home", str(home),
                        "-pidfile", str(work / "pid"), "-outfile", str(out), "-errfile", str(err),
                        "-Xlog:class+load=info:stderr",
                        *(["-jar", str(app)] if form == "-jar" else ["-cp", str(app), "Version"])],
                       check=True, timeout=120)
        log = err.read_text()
        assert messages(log, "error") == [], log[-2000:]
        source = [l.split(" source: ", 1)[1] for l in log.splitlines()
                  if "[class,load] Version source: " in l]
        return [l for l in out.read_text().splitlines() if l.startswith("version ")], source

    for change, version in [(None, "1.0"), (lambda: put_jar(work, versioned, "2.0"), "2.0"),
                            (lambda: put_jar(work, other, "0.1"), "2.0")]:
        if change:
            change()
        printed, source = start()
        assert printed == [f"version {version}"] and not from_archive(source), source
        assert len(cache.archives()) == 1, cache.archives()
        printed, source = start()
        assert printed == [f"version {version}"] and from_archive(source), source


@pytest.mark.parametrize("opt, said", [
    # Ruled out up front: nothing to say.
    ("-Xshare:off", []),
    # JDK 17 refuses to train without its base archive, and would not start.
    ("-XX:-UseSharedSpaces", ["Starting again without a class-data archive: the Java VM did not "
                              "start while it trained one"]),
])
def test_options_that_rule_out_an_archive_never_keep_the_service_from_starting(work, opt, said):
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    # The second start knows the key failed, and does not try again.
    for run in range(2):
        printed, source, log = cache.start(str(app), opts=[opt])
        assert printed == ["version 1.0"] and not from_archive(source)
        assert [m for m in messages(log, "error") if m.startswith("Starting again")] == \
            (said if run == 0 else []), log
        assert cache.archives() == [], cache.archives()
        assert len(cache.marks()) == (1 if said else 0), cache.marks()


def test_archives_a_previous_release_left_readable_by_all_are_removed(work):
    # Named by another hash, they are never named to a VM again, and every
    # local user may read them.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    old = cache.dir / ("0123456789abcdef-" + "0" * 32 + ".jsa")
    old.write_bytes(b"old archive")
    os.chmod(old, 0o444)
    printed, source, log = cache.start(str(app))
    assert printed == ["version 1.0"]
    (name,) = cache.archives()
    assert name != old.name and not old.exists()


def test_a_training_vm_that_dies_is_not_tried_again(work):
    # JDK 17's training VM dies of SIGSEGV on a jar whose Class-Path names
    # the jar itself. The service starts at once without an archive, and
    # the key is not trained again: the next start runs without one and
    # says nothing.
    src = Path(tempfile.mkdtemp(dir=work))
    (src / "Version.java").write_text(SOURCE % "1.0")
    subprocess.run([str(JDK / "bin/javac"), "--release", "11", "-d", str(src),
                    str(src / "Version.java")], check=True)
    (src / "manifest").write_text("Class-Path: ./p.jar\n")
    jar = work / "p.jar"
    subprocess.run([str(JDK / "bin/jar"), "cfm", str(jar), str(src / "manifest"), "-C", str(src),
                    "Version.class"], check=True)
    cache = Cache(work, JDK)
    printed, source, log = cache.start(str(jar))
    assert printed == ["version 1.0"] and not from_archive(source)
    assert messages(log, "error") == [
        "Starting again without a class-data archive: the Java VM was killed by signal 11 before "
        "the service was up while it trained one"], log
    assert len(cache.marks()) == 1 and cache.archives() == []
    printed, source, log = cache.start(str(jar))
    assert printed == ["version 1.0"] and not from_archive(source)
    assert messages(log, "error") == [], log
    assert cache.archives() == [] and not list(cache.dir.glob(".train-*"))


MODULE_SOURCE = """package p;
public class Version {
    public static void main(String[] args) {
        System.out.println("version %s");
    }
}
"""


def make_module_jar(work, jar, version):
    """A modular jar (module m) whose p.Version prints `version`."""
    src = Path(tempfile.mkdtemp(dir=work))
    (src / "p").mkdir()
    (src / "p/Version.java").write_text(MODULE_SOURCE % version)
    (src / "module-info.java").write_text("module m { exports p; }")
    subprocess.run([str(JDK / "bin/javac"), "--release", "11", "-d", str(src / "out"),
                    str(src / "p/Version.java"), str(src / "module-info.java")], check=True)
    tmp = Path(str(jar) + ".tmp")
    subprocess.run([str(JDK / "bin/jar"), "cf0M", str(tmp), "-C", str(src / "out"), "."],
                   check=True)
    shutil.rmtree(src)
    return tmp


def rewrite_in_place(jar, new):
    """`jar` rewritten with `new`'s bytes, same size and old mtime: only the
    change time tells."""
    st = os.stat(jar)
    data = new.read_bytes()
    new.unlink()
    assert len(data) == st.st_size
    with open(jar, "r+b") as f:
        f.write(data)
    os.utime(jar, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("home", JDKS)
@pytest.mark.parametrize("form", ["boot class path", "module path jar", "module path directory"])
def test_a_jar_outside_the_class_path_is_in_the_key(work, home, form):
    # The VMs' own checks pass a jar rewritten in place with its size and
    # mtime: both would run the archived classes of the old one.
    app = work / "app.jar"
    put_jar(work, app, "0.0")
    if form == "boot class path":
        lib = work / "lib.jar"
        os.rename(make_jar(work, lib, "1.0"), lib)
        opts, clas = [f"-Xbootclasspath/a:{lib}"], "Version"
        new = lambda: make_jar(work, work / "new.jar", "2.0")
    else:
        mods = work / "mods"
        mods.mkdir()
        lib = mods / "m.jar"
        os.rename(make_module_jar(work, lib, "1.0"), lib)
        where = lib if form == "module path jar" else mods
        opts, clas = [f"--module-path={where}", "--add-modules=m"], "p.Version"
        new = lambda: make_module_jar(work, work / "new.jar", "2.0")
    cache = Cache(work, home)
    cache.clas = clas
    for want_archive in (False, True):
        printed, source, log = cache.start(str(app), opts)
        assert printed == ["version 1.0"] and from_archive(source) == want_archive, (source, log)
    rewrite_in_place(lib, new())
    printed, source, log = cache.start(str(app), opts)
    assert printed == ["version 2.0"] and not from_archive(source), source


@pytest.mark.parametrize("opt, name", [
    ("--patch-module=java.base={work}/patch", "--patch-module"),
    ("-XX:VMOptionsFile={work}/vm.options", "-XX:VMOptionsFile"),
    ("-XX:SharedArchiveFile={work}/own.jsa", "-XX:SharedArchiveFile"),
])
def test_options_the_key_cannot_follow_run_without_an_archive(work, opt, name):
    (work / "patch").mkdir()
    (work / "vm.options").write_text("-Dsome.flag=1\n")
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    for _ in range(2):
        printed, source, log = cache.start(str(app), opts=[opt.format(work=work)])
        assert printed == ["version 1.0"] and not from_archive(source)
        assert f"Cannot keep a class-data archive with {name}: running without one" in \
            messages(log, "error"), log
        assert cache.archives() == [], cache.archives()


@pytest.mark.skipif(os.geteuid() != 0 or not tomcat.installed(),
                    reason="needs root for -user, and the servlet container (libtomcat10-java)")
@pytest.mark.parametrize("home", JDKS)
def test_the_servlet_container_trains_quietly_and_starts_from_its_archive(work, home):
    port = free_port()
    opts = tomcat.base(work, port, inherited=False, user="nobody")
    cache = work / "cache"
    cache.mkdir(mode=0o755)
    err = work / "err"

    def run():
        """One start to the first page and an orderly stop; the child's
        maps while it served."""
        p = subprocess.Popen([str(VESK), "-nodetach", "-user", "nobody", "-cache", str(cache),
                              "-home", str(home), "-pidfile", str(work / "pid"),
                              "-errfile", str(err), "-outfile", str(work / "out"), *opts,
                              tomcat.MAIN], cwd=work)
        try:
            def page():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
                        return r.read().decode() == tomcat.PAGE
                except OSError:
                    return False
            wait_until(page, 120, "the container's first page")
            child = int((work / "pid").read_text())
            maps = Path(f"/proc/{child}/maps").read_text()
            p.send_signal(signal.SIGTERM)
            assert p.wait(120) == 0, err.read_text()[-3000:]
            return maps
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    run()
    archives = [a for a in os.listdir(cache) if not a.startswith(".")]
    assert len(archives) == 1, os.listdir(cache)
    # What the VM says of each class it leaves out of the archive (hundreds
    # for the container) is not an error of the service's.
    log = err.read_text()
    assert "][warning][" not in log and messages(log, "error") == [], log[-3000:]
    maps = run()
    assert str(cache / archives[0]) in maps


def as_nobody(*words):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *words]


LOCKER = """import fcntl, os, sys, time
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
except OSError as e:
    print("refused", e.errno, flush=True)
    sys.exit()
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for another user")
@pytest.mark.parametrize("home", JDKS)
def test_a_local_user_holding_locks_cannot_hold_the_cache_back(work, home):
    # Other users take what locks they can: DIR's (which anyone may open),
    # and the service's user its own archive's (which it may read). The
    # runs still end at once, the archive is installed and used, and once
    # the key changes the old archive is removed all the same: the locks
    # the controllers use are in a file nobody else can open.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    holders = []

    def hold(path, said="held"):
        holder = subprocess.Popen(as_nobody("/usr/bin/python3", "-c", LOCKER, str(path)),
                                  stdout=subprocess.PIPE, text=True)
        holders.append(holder)
        assert holder.stdout.readline().split()[:1] == [said], path

    try:
        hold(cache.dir)
        printed, source, log = cache.start(str(app), user="nobody")
        assert printed == ["version 1.0"] and not from_archive(source)
        assert messages(log, "error") == [], log
        (old,) = cache.archives()
        st = os.lstat(cache.dir / ".lock")
        assert st.st_uid == 0 and st.st_mode & 0o7777 == 0o600
        hold(cache.dir / ".lock", said="refused")
        hold(cache.dir / old)
        printed, source, log = cache.start(str(app), user="nobody")
        assert printed == ["version 1.0"] and from_archive(source), source
        assert messages(log, "error") == [], log
        put_jar(work, app, "2.0")
        for _ in range(2):
            printed, source, log = cache.start(str(app), user="nobody")
            assert printed == ["version 2.0"]
            assert messages(log, "error") == [], log
        assert from_archive(source), source
        (new,) = cache.archives()
        assert new != old
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()


def assembly_descriptors(found, stop):
    """Until `stop` is set: the descriptors (their links) of the first process
    whose environment asks the VM to assemble an AOT cache, into `found`."""
    while not stop.is_set() and not found:
        for pid in os.listdir("/proc"):
            try:
                if b"-XX:AOTMode=create" not in Path(f"/proc/{pid}/environ").read_bytes():
                    continue
                fds = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{pid}/fd")}
            except (OSError, ValueError):
                continue
            found.update(fds)
            break
        time.sleep(0.005)


@pytest.mark.skipif(not (JDK25 / "bin/java").exists(), reason="no JDK 25 here")
def test_the_assembly_vm_gets_nothing_of_the_service(work):
    # JDK 25 starts another VM to assemble the cache as the training VM
    # halts, with the training VM's standard streams and options. The
    # service's socket (its standard input under -listen) is not handed on,
    # and the line in which that VM repeats vesk's options stays out of the
    # error file.
    import threading
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK25)
    found, stop = {}, threading.Event()
    watcher = threading.Thread(target=assembly_descriptors, args=(found, stop))
    watcher.start()
    try:
        printed, source, log = cache.start(str(app), launcher=["-listen", f"127.0.0.1:{free_port()}"])
    finally:
        stop.set()
        watcher.join()
    assert printed == ["version 1.0"]
    assert found, "no assembly VM seen"
    assert found[0] == "/dev/null", found
    assert not [link for link in found.values() if link.startswith("socket:")], found
    assert "Picked up JAVA_TOOL_OPTIONS" not in log, log
    assert messages(log, "error") == [], log
    (name,) = cache.archives()
    printed, source, log = cache.start(str(app), launcher=["-listen", f"127.0.0.1:{free_port()}"])
    assert from_archive(source), source


FDS = """import java.nio.file.*;

public class Version {
    public static void main(String[] args) throws Exception {
        System.out.println("version fds");
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    System.out.println("fd " + Files.readSymbolicLink(fd));
                } catch (java.io.IOException e) {
                    // the stream's own descriptor, closed meanwhile
                }
            }
        }
    }
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
@pytest.mark.parametrize("home", JDKS)
def test_the_service_holds_no_descriptor_of_the_cache(work, home):
    # The controller holds the archive (shared lock) and the training
    # directory (exclusive lock) while the child runs; the service, which
    # could release or pin those locks through an inherited copy, has none.
    app = compile_jar(work, work / "app.jar", FDS)
    os.chmod(app, 0o644)
    cache = Cache(work, home)
    for trained in (False, True):
        printed, source, log = cache.start(str(app), user="nobody")
        assert printed == ["version fds"] and from_archive(source) == trained, source
        fds = [l[3:] for l in (work / f"out{cache.runs}").read_text().splitlines()
               if l.startswith("fd ")]
        assert any(t.endswith("/lib/modules") for t in fds), fds  # the listing works
        # (The VM's own files in the training directory are the service's.)
        assert [t for t in fds if t == str(cache.dir) or Path(t).parent == cache.dir] == [], fds


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a PID namespace")
@pytest.mark.parametrize("home", JDKS)
def test_copies_left_by_a_killed_installer_are_removed(work, home):
    # A controller killed while it copied leaves DIR/.NAME.new.PID. The next
    # controller of that pid (1, in a PID namespace of its own) installs all
    # the same, and the copy of another pid's goes with its install.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, home)
    cache.start(str(app))
    (name,) = cache.archives()
    os.unlink(cache.dir / name)
    left = [f".{name}.new.1", f".{name}.new.4000000"]
    for n in left:
        (cache.dir / n).write_bytes(b"half")
        os.chmod(cache.dir / n, 0o444)
    printed, source, log = cache.start(str(app), prefix=["unshare", "-pf", "--mount-proc"])
    assert printed == ["version 1.0"] and not from_archive(source)
    assert messages(log, "error") == [], log
    assert cache.archives() == [name]
    printed, source, log = cache.start(str(app))
    assert from_archive(source), source


@pytest.mark.parametrize("mode, refused", [(0o777, True), (0o1777, False), (0o755, False)])
def test_a_directory_on_the_way_that_others_may_write_to(work, mode, refused):
    # Under a parent that anyone may write to (and that is not sticky), DIR
    # could be renamed away and another put in its place: it is refused,
    # and the service runs without an archive.
    app = work / "app.jar"
    put_jar(work, app, "1.0")
    cache = Cache(work, JDK)
    parent = work / "parent"
    parent.mkdir()
    os.chmod(parent, mode)
    os.rename(cache.dir, parent / "cache")
    cache.dir = parent / "cache"
    printed, source, log = cache.start(str(app))
    assert printed == ["version 1.0"] and not from_archive(source)
    said = f"Refusing to use the class-data cache directory {cache.dir}: users other than " \
           f"root may write to the directory {parent}"
    assert messages(log, "error") == ([said] if refused else []), log
    assert len(cache.archives()) == (0 if refused else 1), cache.archives()


# ---------------------------------------------------------------------------
# The key as the adversary reaches it: what a Class-Path names, and how long
# reading it may take

IN_OPEN = 0x20
IN_Q_OVERFLOW = 0x4000


class OpenWatch:
    """The opens of `paths` by any process, as inotify reports them: each
    open of the file itself (for reading or writing), never a look at it
    through an O_PATH descriptor, which opens nothing."""

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.paths = {}
        self.opened = collections.Counter()
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), IN_OPEN)
            if wd < 0:
                raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
            self.paths[wd] = path

    def opens(self):
        """How often each path has been opened so far."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return dict(self.opened)
            for at in range(0, len(data), 16):
                wd, mask, _, length = struct.unpack_from("iIII", data, at)
                assert mask & IN_Q_OVERFLOW == 0 and length == 0, "inotify lost events"
                self.opened[self.paths[wd]] += 1

    def close(self):
        os.close(self.fd)


# The number of openat on x86_64, as /proc/PID/syscall names it.
OPENAT = 257


def in_openat(pid):
    """Whether `pid` waits in (or is held at the entry of) an openat."""
    try:
        return Path(f"/proc/{pid}/syscall").read_text().split()[:1] == [str(OPENAT)]
    except OSError:
        return False


WRITER = """import os, sys
print("opening", flush=True)
os.open(sys.argv[1], os.O_WRONLY)
print("released", flush=True)
"""


def blocked_writer(fifo):
    """A process of the service's user in its open of `fifo` for writing,
    which returns only once some process opens the FIFO for reading."""
    writer = subprocess.Popen(as_nobody("/usr/bin/python3", "-c", WRITER, str(fifo)),
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "opening\n"
    wait_until(lambda: in_openat(writer.pid), 10, "the writer in its open")
    return writer


def plant_fifo(path):
    # The service's user's own, which it, the VM and root could all open.
    os.mkfifo(path, 0o600)
    os.chown(path, pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid)


def plant_device(path):
    # A device that only root may open: opening one may act (a tape
    # rewinds, a watchdog is armed).
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))


def plant_root_jar(path):
    # Root's, read by root alone: whatever its manifest names would tell
    # the service's user what is in it.
    compile_jar(path.parent, path, SOURCE % "r00")
    os.chmod(path, 0o600)


@pytest.mark.skipif(os.geteuid() != 0 or os.uname().machine != "x86_64",
                    reason="needs root for -user, other users' files and devices; x86_64")
@pytest.mark.parametrize("home", JDKS)
@pytest.mark.parametrize("plant", [
    pytest.param(plant_fifo, id="a FIFO a writer waits on"),
    pytest.param(plant_device, id="a device only root may open"),
    pytest.param(plant_root_jar, id="a jar only root may read"),
])
def test_what_a_class_path_names_is_never_opened_by_root(work, home, plant):
    # The service's jar names in its Class-Path what its user would have
    # root open: root never opens it, nor does the key's process as the
    # service's user (a FIFO's writer stays in its open, which any reader
    # would end), and the service starts and ends as it does without it,
    # trained and then from its archive where the VM keeps one. Only root
    # can open the device and root's jar, so that no open of them at all
    # means none by root; inotify sees every open but a look through an
    # O_PATH descriptor.
    #
    # (The VMs' own ways with these: JDK 25's training VM dies of SIGSEGV
    # on a FIFO or a device in a Class-Path, and the service starts again
    # without an archive; JDK 17's, as the service's user, takes root's jar
    # for absent, and the VM started from the archive then loads the
    # service's classes from their jar, since the jar is there.)
    planted = work / "planted.jar"
    plant(planted)
    app = compile_jar(work, work / "app.jar", SOURCE % "1.0", class_path=["planted.jar"])
    os.chown(app, pwd.getpwnam("nobody").pw_uid, -1)
    writer = blocked_writer(planted) if stat.S_ISFIFO(os.lstat(planted).st_mode) else None
    watch = OpenWatch([planted])
    cache = Cache(work, home)
    try:
        for run in ("train", "use"):
            printed, source, log = cache.start(str(app), opts=["-debug"], user="nobody")
            assert printed == ["version 1.0"], (run, log[-3000:])
            assert watch.opens() == {}, (run, log[-3000:])
            if writer:
                assert writer.poll() is None and in_openat(writer.pid), run
            # Keyed all the same: what the jar names is in the key by its
            # type, or as unreadable.
            assert [m for m in messages(log, "debug") if m.startswith("Class-data key ")], log
        # The watch sees an open, and the writer waited on this FIFO: both
        # could have told one.
        os.close(os.open(planted, os.O_RDONLY | os.O_NONBLOCK))
        assert watch.opens().get(planted, 0) >= 1
        if writer:
            assert writer.stdout.readline() == "released\n"
    finally:
        watch.close()
        if writer:
            writer.kill()
            writer.wait()


def held_at(path, trace):
    """The words that run a command under strace, which stops (SIGSTOP) each
    of its processes right after that process looks at `path` (an openat of
    that very name) and writes what it did at `path` into `trace`: the key's
    process, the first to look, is held there until it is killed."""
    return ["strace", "-f", "-qq", "-o", str(trace), "-P", str(path), "-e", "trace=openat",
            "-e", "inject=openat:signal=SIGSTOP"]


def held_helper(trace):
    """The process strace holds, once it is held: (pid, the lines of the
    trace)."""
    def held():
        lines = trace.read_text().splitlines() if trace.exists() else []
        return [(int(l.split()[0]), lines) for l in lines
                if l.endswith("--- stopped by SIGSTOP ---")]
    return wait_until(held, 60, "the key's process held")[0]


def slow_service(work):
    """app.jar, whose Class-Path names slow.jar (a jar of its own): the VM
    never opens slow.jar, since app.jar holds every class it loads."""
    compile_jar(work, work / "slow.jar", SOURCE % "slo")
    return compile_jar(work, work / "app.jar", SOURCE % "1.0", class_path=["slow.jar"])


needs_strace = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("strace") or os.uname().machine != "x86_64",
    reason="needs root for -user, and strace on x86_64")


@needs_strace
@pytest.mark.parametrize("home", JDKS)
def test_a_key_not_read_within_its_budget_runs_the_service_without_an_archive(work, home):
    # The key's process never answers (held right after its look at a jar
    # the Class-Path names, as a jar on a stalled file system would hold
    # it): the controller waits out the budget, says so in one line, kills
    # it, and the service runs at once, without an archive and with no
    # training run. Root itself never looked at the jar.
    app = slow_service(work)
    trace = work / "trace"
    cache = Cache(work, home)
    began = time.monotonic()
    printed, source, log = cache.start(str(app), user="nobody",
                                       prefix=held_at(work / "slow.jar", trace))
    took = time.monotonic() - began
    assert printed == ["version 1.0"] and not from_archive(source), source
    late = "Cannot key a class-data archive within 5000 ms: running without one"
    assert messages(log, "error") == [late], log[-3000:]
    assert 5 <= took < 20, took
    assert cache.archives() == [] and cache.marks() == [], os.listdir(cache.dir)
    assert not list(cache.dir.glob(".train-*")), os.listdir(cache.dir)
    helper, lines = held_helper(trace)
    controller = next(int(LOG_LINE.match(l).group(1)) for l in log.splitlines()
                      if l.endswith(late))
    assert helper != controller
    looked = {int(l.split()[0]) for l in lines if " openat(" in l}
    assert looked == {helper}, lines
    assert [str(helper), "+++ killed by SIGKILL +++"] in [l.split(None, 1) for l in lines], lines


@needs_strace
@pytest.mark.parametrize("request_", ["-stop", "-reload"])
def test_a_request_never_waits_for_the_key(work, request_):
    # The key's process is held before the first child: a -stop ends the
    # controller at once, a -reload starts the service at once (without an
    # archive), and the held process is killed and reaped either way. No
    # VM is involved until then, so one JDK tells it all.
    app = slow_service(work)
    trace = work / "trace"
    cache = Cache(work, JDK)
    pidfile, out, err = work / "pid", work / "out", work / "err"
    run = subprocess.Popen([*held_at(work / "slow.jar", trace), str(VESK), "-nodetach", "-debug",
                            "-cache", str(cache.dir), "-home", str(JDK), "-pidfile", str(pidfile),
                            "-outfile", str(out), "-errfile", str(err), "-user", "nobody",
                            "-Xlog:class+load=info:stderr", "-cp", str(app), "Version"])
    try:
        (controller, _, _), = wait_until(lambda: children(run.pid), 30, "the controller")
        helper, _ = held_helper(trace)
        assert parent_of(helper) == controller and state(helper) in ("t", "T")
        sent = time.monotonic()
        done = subprocess.run([str(VESK), request_, "-pidfile", str(pidfile)],
                              capture_output=True, text=True, timeout=60)
        # The service prints and ends, never up: -reload says so, as -wait.
        assert done.returncode == (0 if request_ == "-stop" else 1), done.stderr
        if request_ == "-stop":
            # -stop returns once the controller has ended.
            took = time.monotonic() - sent
            assert gone(controller)
        else:
            # -reload returns once the service's child, started at once, has
            # ended (it prints and ends, never up).
            took = time.monotonic() - sent
            assert "ended before it was up" in done.stderr, done.stderr
        assert took < 3, took
        assert gone(helper)
        # strace ends once every process it traces has ended: none is left.
        assert run.wait(timeout=60) == 0
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    log = err.read_text()
    assert "The key of the class-data archive given up: a request came" in \
        messages(log, "debug"), log[-3000:]
    assert messages(log, "error") == [], log[-3000:]
    said = "Service shut down" if request_ == "-stop" else \
        "Reload requested: starting the service at once"
    assert said in messages(log, "debug"), log[-3000:]
    printed = [l for l in out.read_text().splitlines() if l.startswith("version ")]
    assert printed == ([] if request_ == "-stop" else ["version 1.0"]), printed
    assert [l for l in log.splitlines() if "[class,load] Version source: " in l
            and from_archive([l.split(" source: ", 1)[1]])] == [], log[-3000:]
    assert cache.archives() == [] and not list(cache.dir.glob(".train-*")), os.listdir(cache.dir)


# The crowded jar's entries, and its central directory's size: 500,000
# entries of 134 bytes, just under the 64 MiB that the manifest reader takes.
CROWDED_ENTRIES = 500_000
CROWDED_DIRECTORY = CROWDED_ENTRIES * (46 + 88)


@pytest.fixture(scope="session")
def crowded_jar():
    """A jar of 500,000 empty entries and its manifest last, so that finding
    the manifest walks the whole central directory; written once for the
    session (about 6 s) into a private directory that the service's user
    may read."""
    d = Path(tempfile.mkdtemp(prefix="vesk-crowded-"))
    try:
        os.chmod(d, 0o755)
        jar = d / "crowded.jar"
        with zipfile.ZipFile(jar, "w", zipfile.ZIP_STORED) as z:
            for i in range(CROWDED_ENTRIES):
                z.writestr(zipfile.ZipInfo(f"e/{i:08d}".ljust(88, "x")), b"")
            z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        os.chmod(jar, 0o644)
        yield jar
    finally:
        shutil.rmtree(d)


def spellings(path, count):
    """`count` different names of the file `path`: "./" and ".//" in every
    order before its last component."""
    names, prefixes = [], [""]
    while len(names) < count:
        prefixes = [p + s for p in prefixes for s in ("./", ".//")]
        names += [f"{path.parent}/{p}{path.name}" for p in prefixes]
    return names[:count]


WAITER = """public class Version {
    public static void main(String[] args) throws Exception {
        System.out.println("version 1.0");
        System.out.flush();
        while (!new java.io.File(args[0]).exists())
            Thread.sleep(10);
    }
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for -user")
@pytest.mark.parametrize("home", JDKS)
def test_a_hostile_class_path_costs_one_read(work, crowded_jar, home):
    # The service's Class-Path names one jar 4,000 ways, and finding that
    # jar's manifest walks its 64 MiB central directory: read for each
    # name, that cost root half a minute before every child. The key reads
    # it once, as the service's user, well within the budget; and since a
    # training VM would open the jar again for every name (JDK 25's, about
    # 90 ms a name, some minutes before its VM exists), the service starts
    # at once without an archive, with one line that says why.
    #
    # What shows the fault is counted, not timed: a process's reads and CPU
    # time go to its parent when it is reaped, so that the controller's
    # /proc files, while the service runs, tell what the controller and
    # the key's process did together (and the user checks' processes,
    # which read next to nothing). Read for each name, the directory would
    # be read hundreds of times before the budget ran out (and the key
    # refused); read once, it is read once. The CPU time's bound has a
    # wide margin (the one read takes about 20 ms): a loaded machine
    # stretches the wall time, hardly the CPU time.
    names = spellings(Path(os.path.relpath(crowded_jar, work)), 4000)
    app = compile_jar(work, work / "app.jar", WAITER, class_path=names)
    cache = Cache(work, home)
    go, out, err = work / "go", work / "out", work / "err"
    run = subprocess.Popen([str(VESK), "-nodetach", "-debug", "-cache", str(cache.dir),
                            "-home", str(home), "-pidfile", str(work / "pid"), "-outfile", str(out),
                            "-errfile", str(err), "-user", "nobody", "-cp", str(app), "Version",
                            str(go)])
    try:
        wait_until(lambda: out.exists() and "version 1.0" in out.read_text().splitlines(), 120,
                   "the service up")
        io = dict(line.split(": ") for line in Path(f"/proc/{run.pid}/io").read_text().splitlines())
        fields = process_stat(run.pid)
    finally:
        go.touch()  # the service ends (a killed controller would leave it waiting)
        try:
            assert run.wait(timeout=120) == 0
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    log = err.read_text()
    (said,) = [m for m in messages(log, "error") if "class-data" in m]
    assert said.startswith("Cannot keep a class-data archive with a class path that reaches one "
                           "file more than 64 times (") and \
        said.endswith(f"{names[65]}): running without one"), said
    assert cache.archives() == [] and not list(cache.dir.glob(".train-*"))
    read = int(io["rchar"])
    assert CROWDED_DIRECTORY <= read < 2 * CROWDED_DIRECTORY, read
    tick = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tick
    reaped = (int(fields[13]) + int(fields[14])) / tick
    assert own < 1 and reaped < 2, (own, reaped)
