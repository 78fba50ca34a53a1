"""The first stage as a user meets it: rejected command lines, the help
page, and Java home discovery through the built launcher."""

import os
import shutil
import subprocess

import pytest

from conftest import JDK, LOG_LINE, VESK, make_home, messages, run

HELP_PAGE = """Usage: vesk [-options] class [args...]

Where options include:

    -jvm <JVM name>
        use a specific Java Virtual Machine. Available JVMs:
           {vms}
    -cp / -classpath <directories and zip/jar files>
        set search path for service classes and resouces
    -home <directory>
        set the path of your JDK or JRE installation (or set
        the JAVA_HOME environment variable)
    -version
        show the current Java environment version (to check
        correctness of -home and -jvm. Implies -nodetach)
    -help / -?
        show this help page (implies -nodetach)
    -nodetach
        don't detach from parent process and become a daemon
    -debug
        verbosely print debugging information
    -check
        only check service (implies -nodetach)
    -user <user>
        user used to run the daemon (defaults to current user)
    -verbose[:class|gc|jni]
        enable verbose output
    -outfile </full/path/to/file>
        Location for output from stdout (defaults to /dev/null)
        Use the value '&2' to simulate '1>&2'
    -errfile </full/path/to/file>
        Location for output from stderr (defaults to /dev/null)
        Use the value '&1' to simulate '2>&1'
    -pidfile </full/path/to/file>
        Location for output from the file containing the pid of vesk
        (defaults to /var/run/vesk.pid)
    -D<name>=<value>
        set a Java system property
    -X<option>
        set Virtual Machine specific option
    -procname <procname>
        use the specified process name (works only for Linux)
    -wait <waittime>
        wait waittime seconds for the service to start
        waittime should multiple of 10 (min=10)
    -stop
        stop the service using the file given in the -pidfile option

"""


def test_no_arguments_is_rejected_in_the_log_format():
    r = run([])
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 2
    for line, msg in zip(lines, ["No class specified", "Cannot parse command line arguments"]):
        m = LOG_LINE.match(line)
        assert m, line
        assert m.group(2) == "vesk" and m.group(3) == "error" and m.group(4) == msg


@pytest.mark.parametrize("words,reason", [
    (["-bogus", "Main"], "Invalid option -bogus"),
    (["-jvm", "-server", "Main"], "Invalid Java VM name specified"),
    (["-wait", "5", "Main"], "Invalid wait time specified (min=10)"),
    (["-D=1", "Main"], "A property name must be specified before '='"),
])
def test_rejected_line_does_nothing_else(words, reason, tmp_path):
    r = run(words + ["-pidfile", str(tmp_path / "p")], cwd=tmp_path)
    assert r.returncode == 1
    assert messages(r.stderr) == [reason, "Cannot parse command line arguments"]
    assert list(tmp_path.iterdir()) == []


def test_help_lists_the_real_jdks_vms():
    r = run(["-help"], env={"JAVA_HOME": str(JDK)})
    assert r.returncode == 0, r.stderr
    assert r.stdout == HELP_PAGE.format(vms=" 'server'")
    assert r.stderr == ""


@pytest.mark.parametrize("files,cfg,vms", [
    (["lib/client/libjvm.so", "lib/server/libjvm.so"],
     "-client KNOWN\n-server KNOWN\n-gone KNOWN\n", " 'client' 'server'"),
    (["lib/server/libjvm.so"], None, " 'null'"),
    ([], None, ""),
])
def test_help_lists_the_vms_of_a_fixture_home(tmp_path, files, cfg, vms):
    home = make_home(tmp_path / "jdk", files, cfg)
    r = run(["-help", "-home", "/ignored"], env={"JAVA_HOME": str(home)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[6] == "           " + vms


def test_help_needs_a_java_home(tmp_path):
    r = run(["-home", str(tmp_path / "nope"), "-help"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert messages(r.stderr) == ["Cannot locate Java Home"]


def test_java_home_that_is_a_file(tmp_path):
    f = tmp_path / "file"
    f.write_text("")
    r = run(["-debug", "-help"], env={"JAVA_HOME": str(f)})
    assert r.returncode == 1
    assert f"Path {f} is not a directory" in messages(r.stderr, "debug")
    assert messages(r.stderr, "error") == ["Cannot locate Java Home"]


def test_debug_shows_both_dumps():
    r = run(["-debug", "-home", str(JDK), "-help"])
    assert r.returncode == 0
    debug = messages(r.stderr, "debug")
    assert "+-- DUMPING PARSED COMMAND LINE ARGUMENTS --------------" in debug
    start = debug.index("+-- DUMPING JAVA HOME STRUCTURE ------------------------")
    assert debug[start:start + 7] == [
        "+-- DUMPING JAVA HOME STRUCTURE ------------------------",
        f'| Java Home:       "{JDK}"',
        f'| Java VM Config.: "{JDK}/lib/jvm.cfg"',
        "| Found JVMs:      1",
        '| JVM Name:        "server"',
        f'|                  "{JDK}/lib/server/libjvm.so"',
        "+-------------------------------------------------------",
    ]


def test_home_path_of_any_length(tmp_path):
    long_home = "/" + "x" * 5000
    r = run(["-home", long_home, "-help"])
    assert r.returncode == 1
    assert messages(r.stderr) == ["Cannot locate Java Home"]
    # A real directory whose paths outgrow the 1024-byte buffers.
    deep = tmp_path
    while len(str(deep)) < 1015:
        deep = deep / ("d" * 100)
    deep.mkdir(parents=True)
    r = run(["-home", str(deep), "-help"])
    assert r.returncode == 1
    need = len(str(deep)) + len("/jre/lib/jvm.cfg") + 1
    assert messages(r.stderr) == [f"Error replacing values for jvm.cfg ({need})",
                                  "Cannot locate Java Home"]


def test_stop_without_a_running_instance(tmp_path):
    pidfile = tmp_path / "svc.pid"
    assert run(["-stop", "-pidfile", str(pidfile), "X"]).returncode == 255
    for text in ["999999999\n", "garbage", "-1\n", ""]:
        pidfile.write_text(text)
        r = run(["-stop", "-pidfile", str(pidfile), "-debug", "X"])
        assert r.returncode == 255
        assert not any(m.startswith("Forwarding") for m in messages(r.stderr))


def test_stop_needs_no_java(tmp_path):
    r = run(["-stop", "-pidfile", str(tmp_path / "p"), "-home", "/nonexistent", "X"])
    assert r.returncode == 255
    assert r.stderr == ""


@pytest.mark.skipif(not shutil.which("valgrind"), reason="needs valgrind")
@pytest.mark.parametrize("words,code", [
    ([], 1),
    (["-cp", "a", "-Dx=1", "-jvm", "-server", "Main"], 1),
    (["-debug", "-help"], 0),
    (["-home", "/nonexistent", "-help"], 1),
    (["-stop", "-pidfile", "/nonexistent/p", "X"], 255),
])
def test_front_end_paths_under_memcheck(words, code):
    if "VESK_BINARY" in os.environ:
        pytest.skip("memcheck runs the plain build")
    r = subprocess.run(["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                        "--errors-for-leak-kinds=definite", str(VESK), *words],
                       env={**os.environ, "JAVA_HOME": str(JDK)}, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == code, r.stderr
    assert "==" not in r.stderr, r.stderr
