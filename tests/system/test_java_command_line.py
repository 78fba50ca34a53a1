"""The command line Java users type: -jar, @argfiles, -server and -client,
JDK_JAVA_OPTIONS, each checked against what `java` makes of the same."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import CLASSES, JDK, VESK, exit_line, messages, run
from helpers import wait_until

JAVA = JDK / "bin" / "java"

JAR_MAIN = """
import java.io.FileOutputStream;
public class JarMain {
    public static void main(String[] args) throws Exception {
        String line = "jarmain " + String.join(" ", args) + " " + JarLib.hello() + "\\n";
        try (FileOutputStream out = new FileOutputStream(System.getProperty("vesk.test.record"), true)) {
            out.write(line.getBytes("UTF-8"));
        }
        new Thread(() -> {
            try { Thread.sleep(Long.MAX_VALUE); } catch (InterruptedException e) { }
        }, "server").start();
    }
}
"""
JAR_LIB = "public class JarLib { public static String hello() { return \"lib-ok\"; } }\n"


def build_jars(root):
    """app.jar (Main-Class and a Class-Path naming lib.jar beside it), lib.jar,
    bare.jar (no manifest) and nomain.jar (a manifest without Main-Class)."""
    src = root / "src"
    (src / "lib").mkdir(parents=True)
    (src / "app").mkdir()
    (src / "lib/JarLib.java").write_text(JAR_LIB)
    (src / "app/JarMain.java").write_text(JAR_MAIN)
    javac, jar = JDK / "bin/javac", JDK / "bin/jar"
    subprocess.run([javac, "-d", root / "lib-classes", src / "lib/JarLib.java"], check=True)
    subprocess.run([javac, "-cp", root / "lib-classes", "-d", root / "app-classes",
                    src / "app/JarMain.java"], check=True)
    (root / "manifest").write_text("Main-Class: JarMain\nClass-Path: lib.jar\n")
    (root / "nomain-manifest").write_text("Implementation-Title: nothing to run\n")
    subprocess.run([jar, "--create", "--file", root / "lib.jar", "-C", root / "lib-classes", "."],
                   check=True)
    subprocess.run([jar, "--create", "--file", root / "app.jar", "--manifest", root / "manifest",
                    "-C", root / "app-classes", "."], check=True)
    subprocess.run([jar, "--create", "--file", root / "bare.jar", "--no-manifest",
                    "-C", root / "app-classes", "."], check=True)
    subprocess.run([jar, "--create", "--file", root / "nomain.jar", "--manifest",
                    root / "nomain-manifest", "-C", root / "app-classes", "."], check=True)


@pytest.fixture
def jars(svc):
    build_jars(svc.dir)
    return svc.dir


def test_jar_runs_its_main_class_with_its_class_path(svc, jars):
    # -cp before -jar, and CLASSPATH, are ignored, as with java.
    p = svc.popen(svc.command(cp=False, clas=None,
                              opts=["-nodetach", "-debug", "-cp", "/nonexistent",
                                    "-jar", str(jars / "app.jar"), "a", "-b"]),
                  env=svc.env({"CLASSPATH": "/nonexistent"}))
    svc.wait_running()
    wait_until(lambda: svc.record(), 30, "the record")
    assert svc.record() == ["jarmain a -b lib-ok"]
    assert f"Main class of {jars / 'app.jar'}: JarMain" in svc.log("debug")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    # java makes the same of it.
    svc.record_file.unlink()
    # java serves on as well: run it until it has recorded.
    p = subprocess.Popen([JAVA, f"-Dvesk.test.record={svc.record_file}", "-jar",
                          jars / "app.jar", "a", "-b"])
    try:
        wait_until(lambda: svc.record(), 30, "java's record")
    finally:
        p.kill()
        p.wait()
    assert svc.record() == ["jarmain a -b lib-ok"]


@pytest.mark.parametrize("name,reason", [
    ("missing.jar", "Cannot read jar file {jar}"),
    ("bare.jar", "No Main-Class in the manifest of {jar}"),
    ("nomain.jar", "No Main-Class in the manifest of {jar}"),
])
def test_jar_without_a_main_class_fails_to_load(svc, jars, name, reason):
    jar = jars / name
    r = svc.run(svc.command(cp=False, clas=None, opts=["-nodetach", "-jar", str(jar)]))
    assert r.returncode == 1
    errors = svc.log("error")
    assert any(e.startswith(reason.format(jar=jar)) for e in errors), errors
    assert exit_line("load_failed") in errors
    r = svc.run(svc.command(cp=False, clas=None, opts=["-check", "-jar", str(jar)]))
    assert r.returncode == 1
    assert exit_line("check_failed") in svc.log("error")


def test_check_and_version_take_a_jar(svc, jars):
    r = svc.run(svc.command(cp=False, clas=None, opts=["-check", "-outfile", str(svc.out),
                                                      "-jar", str(jars / "app.jar")]))
    assert r.returncode == 0
    assert svc.out.read_text() == 'Service "JarMain" checked successfully\n'
    r = svc.run(svc.command(cp=False, clas=None, opts=["-version", "-outfile", str(svc.out),
                                                      "-jar", str(jars / "app.jar")]))
    assert r.returncode == 0
    assert 'java version "' in svc.out.read_text()


# Argument files: their text, against what java passes to the same class.
ARGFILES = [
    "Echo a b",
    "Echo 'a b' \"c d\" e'f g'h",
    'Echo "tab\\there" "nl\\nx" "back\\\\slash" "q\\"uote" "\\q"',
    "Echo a\\b 'it\\'s'",
    "# a comment line\nEcho x # a trailing comment\n y",
    "Echo a#b c",
    'Echo "x"#y\nz',
    'Echo "continued \\\n     line"',
    'Echo "" x',
    'Echo ""',
    'Echo "unterminated',
    "Echo\ta\r\nb\fc",
    "Echo @nested @@x",
    "-Dk='a b' -Decho.props=k Echo",
    "Echo 😀 ünï 漢字",
    # A line's end ends a word, inside quotes too.
    'Echo "a\nb"',
    "Echo 'x\ny z'",
    'Echo "x" "y\nz"w',
    'Echo "#x\ny" #c',
    'Echo "a\\\n',
]


@pytest.mark.parametrize("text", ARGFILES)
def test_argument_files_read_as_java_reads_them(svc, text):
    argfile = svc.dir / "args"
    argfile.write_text(text, encoding="utf-8")
    java_record = svc.dir / "java-record"
    subprocess.run([JAVA, "-cp", CLASSES, f"-Dvesk.test.record={java_record}", f"@{argfile}"],
                   capture_output=True, timeout=60)
    expected = java_record.read_text() if java_record.exists() else ""
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", "-cp", str(CLASSES),
                                                      f"@{argfile}"]))
    assert r.returncode == 0, svc.log()
    got = svc.record_file.read_text() if svc.record_file.exists() else ""
    assert got == expected


def test_argument_files_in_both_places_and_their_errors(svc):
    # In an option's value and beside other options; the file's words are
    # options, values and the class alike.
    (svc.dir / "cp").write_text(str(CLASSES))
    (svc.dir / "more").write_text("-Dk=v -Decho.props=k Echo from-file")
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", "-cp", f"@{svc.dir / 'cp'}",
                                                      f"@{svc.dir / 'more'}", "after"]))
    assert r.returncode == 0, svc.log()
    assert svc.record() == ["arg " + b"from-file".hex(), "arg " + b"after".hex(),
                            "prop k " + b"v".hex()]
    # After the class name an "@" word is the service's own.
    svc.record_file.unlink()
    r = svc.run(svc.command(clas="Echo", args=[f"@{svc.dir / 'more'}"], opts=["-nodetach"]))
    assert r.returncode == 0
    assert svc.record() == ["arg " + f"@{svc.dir / 'more'}".encode().hex()]
    # A missing file fails the parse.
    r = run(["-nodetach", f"@{svc.dir / 'missing'}"])
    assert r.returncode == 1
    assert messages(r.stderr, "error")[0].startswith(
        f"Cannot read argument file {svc.dir / 'missing'} (")
    assert messages(r.stderr, "error")[-1] == "Cannot parse command line arguments"


def home_with_a_client_vm(root):
    """The JDK as a home of links, with a second VM "client" (a copy of the
    server VM's library) named in its jvm.cfg."""
    home = root / "home"
    home.mkdir()
    for entry in JDK.iterdir():
        if entry.name != "lib":
            (home / entry.name).symlink_to(entry)
    (home / "lib").mkdir()
    for entry in (JDK / "lib").iterdir():
        if entry.name != "jvm.cfg":
            (home / "lib" / entry.name).symlink_to(entry)
    (home / "lib/client").mkdir()
    shutil.copy(JDK / "lib/server/libjvm.so", home / "lib/client/libjvm.so")
    (home / "lib/jvm.cfg").write_text("-server KNOWN\n-client KNOWN\n")
    return home


@pytest.mark.parametrize("flag", ["-server", "-client"])
def test_server_and_client_choose_the_vm(svc, flag):
    home = home_with_a_client_vm(svc.dir)
    p = svc.popen(svc.command(opts=["-nodetach", "-home", str(home), flag]))
    child = svc.wait_running()
    maps = Path(f"/proc/{child}/maps").read_text()
    vm = flag[1:]
    assert f"/lib/{vm}/libjvm.so" in maps
    assert f"/lib/{'client' if vm == 'server' else 'server'}/libjvm.so" not in maps
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_jdk_java_options_come_before_the_command_lines(svc):
    env = svc.env({"JDK_JAVA_OPTIONS": "-Dk=env -Dorder='from env' -Decho.props=k,order"})
    r = svc.run(svc.command(clas="Echo", opts=["-nodetach", "-debug", "-Dk=cmd"]), env=env)
    assert r.returncode == 0, svc.log()
    assert svc.record() == ["prop k " + b"cmd".hex(), "prop order " + b"from env".hex()]
    # What the VM receives, in order.
    debug = svc.log("debug")
    at = debug.index("+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------")
    options = [d.split('"')[1] for d in debug[at:] if d.startswith('|   "')]
    assert options[:3] == ["-Dk=env", "-Dorder=from env", "-Decho.props=k,order"]
    assert options.index("-Dk=cmd") > options.index("-Dk=env")
    # Written while parsing, before the streams are redirected.
    assert "Picked up JDK_JAVA_OPTIONS: -Dk=env -Dorder='from env' -Decho.props=k,order" in \
        messages(r.stderr, "debug")
    # java agrees on the values.
    java_record = svc.dir / "java-record"
    subprocess.run([JAVA, "-cp", CLASSES, f"-Dvesk.test.record={java_record}", "-Dk=cmd", "Echo"],
                   env=env, capture_output=True, timeout=60)
    assert java_record.read_text().splitlines() == svc.record()


@pytest.mark.parametrize("words", ["-user nobody", "Echo", "-jar x.jar", "-nodetach"])
def test_jdk_java_options_hold_vm_options_only(svc, words):
    env = svc.env({"JDK_JAVA_OPTIONS": words})
    r = svc.run(svc.command(clas="Echo", opts=["-nodetach"]), env=env)
    assert r.returncode == 1
    assert messages(r.stderr, "error")[0] == \
        f"Invalid option in JDK_JAVA_OPTIONS: {words.split()[0]}"
    # Not for -stop.
    r = svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"], env=env)
    assert r.returncode == 255
    assert messages(r.stderr, "error") == [f"Not running: there is no PID file {svc.pidfile}"]


def java_record(svc, words, **kw):
    """What java records running Echo with these words (after its -cp)."""
    record = svc.dir / "java-record"
    record.unlink(missing_ok=True)
    r = subprocess.run([JAVA, "-cp", CLASSES, f"-Dvesk.test.record={record}", *words],
                       capture_output=True, timeout=60, **kw)
    return (record.read_text().splitlines() if record.exists() else []), r


@pytest.mark.parametrize("value", [
    "-Da=x#y -Db=z",
    '"-Da=C:\\temp\\new" -Db=\\t',
    "-Da=\"x y\"z\t-Db='q\"'\n",
    "'' -Da=1",
    "@{file} -Db=z",
])
def test_jdk_java_options_read_as_java_reads_them(svc, value):
    # White space and quotes; no comments, no escapes; an @file expanded.
    (svc.dir / "opts").write_text("-Da='from file' # a comment in the file\n")
    env = svc.env({"JDK_JAVA_OPTIONS": value.format(file=svc.dir / "opts")})
    expected, _ = java_record(svc, ["-Decho.props=a,b", "Echo"], env=env)
    r = svc.run(svc.command(clas="Echo", opts=["-nodetach", "-Decho.props=a,b"]), env=env)
    if not expected:
        # java refuses it (an empty word is a class name to it): so does vesk.
        assert r.returncode == 1
        assert messages(r.stderr, "error")[0] == "Invalid option in JDK_JAVA_OPTIONS: "
        return
    assert r.returncode == 0, svc.log()
    assert svc.record() == expected


def test_jdk_java_options_with_an_unmatched_quote_is_refused(svc):
    env = svc.env({"JDK_JAVA_OPTIONS": "-Da='open"})
    _, j = java_record(svc, ["Echo"], env=env)
    assert j.returncode == 1
    r = svc.run(svc.command(clas="Echo", opts=["-nodetach"]), env=env)
    assert r.returncode == 1
    assert messages(r.stderr, "error") == [
        "Unmatched quote in environment variable JDK_JAVA_OPTIONS",
        "Cannot parse command line arguments"]


@pytest.mark.parametrize("how", ["stdin", "process substitution"])
def test_argument_file_that_can_be_read_once(svc, how):
    # A pipe's words reach the service: the front end reads the file and
    # hands the executor the words, which reads no file again.
    text = "-Dk='from a pipe' -Decho.props=k Echo 'a b' c"
    if how == "stdin":
        expected, _ = java_record(svc, ["@/dev/stdin"], input=text.encode())
        r = subprocess.run([str(VESK), *svc.command(clas=None, cp=False, opts=[
            "-nodetach", "-cp", str(CLASSES), "@/dev/stdin"])], input=text, env=svc.env(),
            cwd=svc.dir, capture_output=True, text=True, timeout=120)
    else:
        script = 'exec "$@" @<(printf "%s" "$ARGTEXT")'
        env = svc.env({"ARGTEXT": text})
        subprocess.run(["bash", "-c", script, "bash", str(JAVA), "-cp", str(CLASSES),
                        f"-Dvesk.test.record={svc.dir / 'java-record'}"], env=env,
                       capture_output=True, timeout=60)
        expected = (svc.dir / "java-record").read_text().splitlines()
        r = subprocess.run(["bash", "-c", script, "bash", str(VESK), *svc.command(
            clas=None, cp=False, opts=["-nodetach", "-cp", str(CLASSES)])], env=env,
            cwd=svc.dir, capture_output=True, text=True, timeout=120)
    assert expected == ["arg " + b"a b".hex(), "arg " + b"c".hex(),
                        "prop k " + b"from a pipe".hex()]
    assert r.returncode == 0, svc.log()
    assert svc.record() == expected


def test_argument_file_with_more_than_one_exec_carries(svc):
    # A word longer than the kernel passes to an exec: the executor is
    # handed the words as given and reads the file itself, as before.
    big = "v" * 200000
    (svc.dir / "args").write_text(f"-Dbig={big} -Decho.props=big Echo")
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", "-debug", "-cp",
                                                      str(CLASSES), f"@{svc.dir / 'args'}"]))
    assert r.returncode == 0, svc.log()
    assert svc.record() == ["prop big " + big.encode().hex()]
    assert "execv: Argument list too long: executing with the words as given" in \
        messages(r.stderr, "debug")


def test_class_path_and_showversion_as_java_takes_them(svc):
    words = ["--class-path", str(CLASSES), "-showversion", "Echo", "x"]
    record = svc.dir / "java-record"
    j = subprocess.run([JAVA, f"-Dvesk.test.record={record}", *words], capture_output=True,
                       text=True, timeout=60)
    assert j.returncode == 0, j.stderr
    version = j.stderr.splitlines()
    assert len(version) == 3 and "version" in version[0]
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", *words]))
    assert r.returncode == 0, svc.log()
    assert svc.record() == record.read_text().splitlines() == ["arg " + b"x".hex()]
    # The runtime's own lines, on the service's standard error, as java
    # writes them on its own.
    err = svc.err.read_text().splitlines()
    assert version[0] in err
    at = err.index(version[0])
    assert err[at:at + 3] == version
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", "--class-path=" +
                                                      str(CLASSES), "Echo", "y"]))
    assert r.returncode == 0, svc.log()


@pytest.mark.parametrize("entry,own", [
    ("missing/vesk-daemon.jar", True),
    ("directory/vesk-daemon.jar", True),
    ("file/vesk-daemon.jar", False),
])
def test_own_copy_of_the_library_unless_a_file_of_its_name_is_on_the_class_path(svc, entry, own):
    from conftest import JAR
    (svc.dir / "directory/vesk-daemon.jar").mkdir(parents=True)
    (svc.dir / "file").mkdir()
    shutil.copy(JAR, svc.dir / "file/vesk-daemon.jar")
    cp = f"{CLASSES}:{svc.dir / entry}"
    r = svc.run(svc.command(clas="Echo", args=["ok"], cp=False,
                            opts=["-nodetach", "-debug", "-cp", cp]))
    assert r.returncode == 0, svc.log()
    assert svc.record() == ["arg " + b"ok".hex()]
    defined = [d for d in svc.log("debug") if d.endswith(" defined from this launcher's copy of "
                                                         "vesk-daemon.jar")]
    assert bool(defined) == own, svc.log("debug")
    assert not [d for d in svc.log("debug") if d.startswith("Boot class path extended")]


# -jar with a manifest that asks for grants, against java on the same jar.
GRANTS = """
package pkg;
import java.io.FileOutputStream;
class Grants {
    public static void main(String[] args) throws Exception {
        Module self = Grants.class.getModule();
        String nativeAccess;
        try {
            nativeAccess = String.valueOf(Module.class.getMethod("isNativeAccessEnabled").invoke(self));
        } catch (NoSuchMethodException e) {
            nativeAccess = "unknown";
        }
        String line = "args " + String.join(" ", args)
            + "\\nopens " + Object.class.getModule().isOpen("java.lang", self)
            + "\\nexports " + Object.class.getModule().isExported("jdk.internal.misc", self)
            + "\\nagent " + System.getProperty("vesk.test.agent")
            + "\\nnative " + nativeAccess
            // The front end's word to the executor goes no further.
            + "\\nenvironment " + System.getenv("VESK_WORDS_EXPANDED") + "\\n";
        try (FileOutputStream out = new FileOutputStream(System.getProperty("vesk.test.record"), true)) {
            out.write(line.getBytes("UTF-8"));
        }
    }
}
"""
AGENT = """
package pkg;
public class Agent {
    public static void agentmain(String args, java.lang.instrument.Instrumentation inst) {
        System.setProperty("vesk.test.agent", "ran " + (inst != null) + " " + args);
    }
}
"""
GRANTING = ("Main-Class: pkg/Grants\nAdd-Opens: java.base/java.lang nosuch/x\n"
            "Add-Exports: java.base/jdk.internal.misc\nLauncher-Agent-Class: pkg.Agent\n"
            "Enable-Native-Access: ALL-UNNAMED\n")
JDK25 = Path("/usr/lib/jvm/temurin-25-jdk-amd64")


def build_grants_jar(root, manifest):
    src = root / "grants-src/pkg"
    src.mkdir(parents=True, exist_ok=True)
    (src / "Grants.java").write_text(GRANTS)
    (src / "Agent.java").write_text(AGENT)
    classes = root / "grants-classes"
    subprocess.run([JDK / "bin/javac", "--release", "17", "-d", classes, src / "Grants.java",
                    src / "Agent.java"], check=True)
    (root / "grants-manifest").write_text(manifest)
    jar = root / "grants.jar"
    jar.unlink(missing_ok=True)
    subprocess.run([JDK / "bin/jar", "--create", "--file", jar, "--manifest",
                    root / "grants-manifest", "-C", classes, "."], check=True)
    return jar


@pytest.mark.parametrize("home", [JDK, pytest.param(JDK25, marks=pytest.mark.skipif(
    not (JDK25 / "bin/java").exists(), reason="needs the JDK 25"))], ids=["17", "25"])
@pytest.mark.parametrize("manifest", [GRANTING, "Main-Class: pkg.Grants\n",
                                      "Main-Class: pkg.Grants\nEnable-Native-Access: bogus\n",
                                      "Main-Class: pkg.Grants\nLauncher-Agent-Class: pkg.No\n"],
                         ids=["granting", "plain", "bad-native-access", "missing-agent"])
def test_jar_manifest_as_java_honours_it(svc, home, manifest):
    jar = build_grants_jar(svc.dir, manifest)
    record = svc.dir / "java-record"
    j = subprocess.run([home / "bin/java", f"-Dvesk.test.record={record}", "-jar", jar, "a"],
                       capture_output=True, text=True, timeout=60)
    r = svc.run(svc.command(cp=False, clas=None, opts=[
        "-nodetach", "-home", str(home), "-jar", str(jar), "a"]))
    if j.returncode != 0:
        # java refuses the jar before its main runs; so does vesk, saying why.
        assert not record.exists()
        assert r.returncode == 1
        refusal = j.stderr.strip().splitlines()[-1].removeprefix("Error: ")
        assert refusal in svc.log("error"), (j.stderr, svc.log())
        assert exit_line("load_failed") in svc.log("error")
        assert not svc.record()
        return
    assert r.returncode == 0, svc.log()
    expected = record.read_text().splitlines()
    assert svc.record() == expected
    if manifest == GRANTING:
        native = "true" if home == JDK25 else "unknown"
        assert expected == ["args a", "opens true", "exports true", "agent ran true ",
                            f"native {native}", "environment null"]
    else:
        assert expected[1:4] == ["opens false", "exports false", "agent null"]


# (the class path words, CLASSPATH or None for unset): java.class.path as
# java gives it, run from the service's directory, which holds the classes.
CLASS_PATH_CASES = [
    ([], None),
    ([], ""),
    ([], "{classes}:/nonexistent"),
    (["-cp", "{classes}"], "/nonexistent"),
]


@pytest.mark.parametrize("words,variable", CLASS_PATH_CASES)
def test_the_class_path_java_gives_without_one_named(svc, words, variable):
    here = svc.dir
    shutil.copytree(CLASSES, here, dirs_exist_ok=True)
    words = [w.format(classes=here) for w in words]
    env = {k: v for k, v in svc.env().items() if k != "CLASSPATH"}
    if variable is not None:
        env["CLASSPATH"] = variable.format(classes=here)
    tail = [*words, "-Decho.props=java.class.path", "Echo"]
    record = svc.dir / "java-record"
    j = subprocess.run([JAVA, f"-Dvesk.test.record={record}", *tail], capture_output=True,
                       text=True, timeout=60, cwd=here, env=env)
    assert j.returncode == 0, j.stderr
    r = svc.run(svc.command(clas=None, cp=False, opts=["-nodetach", *tail]), env=env)
    assert r.returncode == 0, svc.log()
    assert svc.record() == record.read_text().splitlines()
    given = bytes.fromhex(svc.record()[0].split(" ", 2)[2]).decode()
    if words:
        assert given == words[-1]
    elif variable is None:
        assert given == "."
    else:
        assert given == env["CLASSPATH"]
