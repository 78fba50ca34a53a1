"""The command line Java users type: -jar, @argfiles, -server and -client,
JDK_JAVA_OPTIONS, each checked against what `java` makes of the same."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import CLASSES, JDK, exit_line, messages, run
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
    assert not messages(r.stderr, "error")
