"""The first stage as a user meets it: rejected command lines, the help
page, and Java home discovery through the built launcher."""

import os
import shutil
import subprocess

import pytest

from conftest import JDK, LOG_LINE, VESK, exit_line, make_home, messages, run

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

# After the page above, which stays as it was: the words that came later.
ADDED_WORDS = """More options:

    -cache <directory>
        start from a class-data archive kept in that directory
        (root's), made at the first run and whenever the JDK,
        the class path or the VM options change
    -ready <start|listen|listen=PORT>
        when the service is up for -wait: once start returned, once
        it listens (the default for a main; one that listens on
        nothing after 2 s), or once it listens on that port
    -listen <[address:]port>
        bind this TCP socket before the service starts, keep it
        across reloads and hand it to the service as its standard
        input (System.inheritedChannel()); a reload then starts
        the next VM while the old one serves, and stops the old one
        once the next is up (twice the memory meanwhile)
    -nohandover
        with a listening socket: reload by stopping the old VM
        before the next one starts
    -watchdog <seconds>
        restart the service when its VM sends no heartbeat for that
        long (stopped, starved of memory, threads deadlocked), after
        a thread dump to its output
    -backoff <first>[:<max>]
        pause first seconds before a restart, doubled for each
        restart in a row up to max (default 60); without it, 60 s
        after a service that lived less than 60 s
    -restarts <n>[/<seconds>]
        give up (exit status 121) rather than restart more than n
        times within seconds (default 600)
    -status
        tell whether the service of the -pidfile option runs
        (exit status 0 running and up, 150 running but not up,
        151 up but the service says it is not ready,
        1 dead with its pid file left, 3 not running, 4 unknown)
    -reload
        reload the service of the -pidfile option and wait until it
        is up again (as -wait; 60 s unless -wait is given)
    -reopen
        have the service of the -pidfile option reopen its -outfile
        and -errfile (log rotation), without a restart
    -jar <jar file>
        run the Main-Class of the jar's manifest, the jar its class path
    --class-path <directories and zip/jar files>
        the same as -cp (also --class-path=<value>); without either, the
        CLASSPATH environment variable, else the working directory
    --help
        the same as -help
    -server / -client
        the same as -jvm server / -jvm client
    -showversion
        show the Java environment's version, then start the service
    -X
        unsupported: "java -X" shows the VM's extra options
    -ea[:...] / -agentlib:<name> / -agentpath:<path> / -javaagent:<jar>
        passed to the Virtual Machine unchanged
    --enable-preview
        allow the service classes to use preview features
    --add-opens / --add-exports / --add-reads / --add-modules <value>
    --limit-modules / --module-path / --upgrade-module-path <value>
    --patch-module / --enable-native-access <value>
        the module options, as "--name value" or "--name=value"
    -service / -install / -remove
        accepted and ignored (shown by -debug)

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
    assert r.stdout == HELP_PAGE.format(vms=" 'server'") + ADDED_WORDS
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



def stub_home():
    # A home whose VM library has no entry point: the launcher goes through
    # the front end, the re-execution and the child, and fails at the VM.
    from conftest import BUILD
    return BUILD / "stub-home"


@pytest.mark.parametrize("old,extended", [
    (None, "{d}:{p}"),
    # An empty entry would be the working directory: none is passed on.
    ("", "{d}:{p}"),
    ("::/opt/x::/opt/y:", "/opt/x:/opt/y:{d}:{p}"),
    ("/opt/x", "/opt/x:{d}:{p}"),
])
def test_front_end_extends_ld_library_path_and_re_executes(tmp_path, old, extended):
    lib_dir = stub_home() / "lib" / "server"
    env = {"JAVA_HOME": str(stub_home())}
    if old is not None:
        env["LD_LIBRARY_PATH"] = old
    full = dict(os.environ)
    full.pop("LD_LIBRARY_PATH", None)
    full.update(env)
    r = subprocess.run([str(VESK), "-debug", "-nodetach", "-pidfile", str(tmp_path / "p"), "Svc"],
                       env=full, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    value = extended.format(d=lib_dir, p=lib_dir.parent)
    debug = messages(r.stderr, "debug")
    assert f"Invoking w/ LD_LIBRARY_PATH={value}" in debug
    assert f"Running w/ LD_LIBRARY_PATH={value}" in debug
    progs = {m.group(2) for m in map(LOG_LINE.match, r.stderr.splitlines()) if m}
    assert progs == {"vesk", "vesk.exec"}
    assert "Cannot find JVM library entry point" in messages(r.stderr, "error")
    assert exit_line("vm_failed") in messages(r.stderr, "error")


def test_started_under_the_process_name_it_is_the_executor(tmp_path):
    r = subprocess.run(["vesk.exec", "-debug", "-nodetach", "-pidfile", str(tmp_path / "p"),
                        "Svc"], executable=str(VESK), env={"JAVA_HOME": str(stub_home())},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    debug = messages(r.stderr, "debug")
    assert not any(m.startswith("Invoking w/") for m in debug)
    assert "Running w/ LD_LIBRARY_PATH=(null)" in debug


def test_invalid_jvm_name_is_reported_twice_and_fails(tmp_path):
    err = tmp_path / "err"
    r = subprocess.run([str(VESK), "-jvm", "nosuch", "-nodetach", "-pidfile",
                        str(tmp_path / "p"), "-errfile", str(err), "Svc"],
                       env={"JAVA_HOME": str(JDK)}, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    # The front end reports it on the terminal and still re-executes; the
    # child reports it again in the error file.
    assert messages(r.stderr, "error") == ["Invalid JVM name specified nosuch"]
    assert messages(err.read_text(), "error") == [
        "Invalid JVM name specified nosuch", "Cannot locate JVM library file",
        exit_line("vm_failed")]
