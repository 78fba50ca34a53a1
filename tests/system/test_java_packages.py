"""The Java library as Java projects take it: the versioned jar and its
module name, the pom, sources and javadoc; the two Debian packages as
lintian judges them, the Maven repository as maven-repo-helper lays it out,
a Maven project built offline against the installed packages and run
under vesk."""

import re
import shutil
import signal
import subprocess
import tempfile
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD, JDK, is_root
from packages import SOURCE, VERSION, built, field, in_installed_system

ARTIFACT = BUILD / f"vesk-daemon-{VERSION}"
MODULE = "org.vesk.daemon"
needs_root = pytest.mark.skipif(not is_root() or not shutil.which("unshare"),
                                reason="needs root and unshare")


def jdk_tool(name, *args, **kw):
    return subprocess.run([str(JDK / "bin" / name), *map(str, args)], capture_output=True,
                          text=True, timeout=120, **kw)


def pom_values(path):
    """The coordinates and properties of a pom."""
    root = ET.parse(path).getroot()
    for e in root.iter():  # with or without a namespace, as a tool may write it
        e.tag = e.tag.split("}")[-1]
    values = {k: root.findtext(k)
              for k in ("groupId", "artifactId", "version", "packaging")}
    props = root.find("properties")
    values["properties"] = {} if props is None else {
        p.tag: (p.text or "").strip() for p in props}
    return values


# ---------------------------------------------------------------------------
# The artifact

def test_jar_its_link_pom_sources_and_javadoc():
    jar = Path(f"{ARTIFACT}.jar")
    link = BUILD / "vesk-daemon.jar"
    assert link.is_symlink() and link.readlink() == Path(jar.name)
    assert pom_values(f"{ARTIFACT}.pom") == {
        "groupId": "org.vesk", "artifactId": "vesk-daemon", "version": VERSION,
        "packaging": "jar", "properties": {}}
    with zipfile.ZipFile(jar) as z:
        manifest = z.read("META-INF/MANIFEST.MF").decode()
        classes = sorted(n for n in z.namelist() if n.endswith(".class"))
    assert f"Automatic-Module-Name: {MODULE}\r\n" in manifest
    assert f"Implementation-Version: {VERSION}\r\n" in manifest
    # A source for every top-level class, and the javadoc of the services'
    # interfaces.
    with zipfile.ZipFile(f"{ARTIFACT}-sources.jar") as z:
        sources = set(z.namelist())
    tops = {c.split("$")[0].removesuffix(".class") for c in classes}
    assert tops and {t + ".java" for t in tops} <= sources
    with zipfile.ZipFile(f"{ARTIFACT}-javadoc.jar") as z:
        docs = set(z.namelist())
    for name in ("Daemon", "DaemonContext", "DaemonController"):
        assert f"org/vesk/daemon/{name}.html" in docs
    assert not [d for d in docs if "jquery" in d], "the javadoc carries a JavaScript library"


@pytest.mark.parametrize("name", [f"vesk-daemon-{VERSION}.jar", "vesk-daemon.jar",
                                  "vesk-daemon-debian.jar", "library.jar"])
def test_module_name_whatever_the_file_is_called(tmp_path, name):
    """The JDK would derive the name from the file's; the manifest's wins.
    (An automatic module's version comes from the file name alone.)"""
    shutil.copy(f"{ARTIFACT}.jar", tmp_path / name)
    r = jdk_tool("jar", "--describe-module", "--file", tmp_path / name)
    assert r.returncode == 0, r.stderr
    version = f"@{VERSION}" if VERSION in name else ""
    assert f"\n{MODULE}{version} automatic\n" in r.stdout, r.stdout


MODULE_INFO = """module org.example.modhello {
    requires org.vesk.daemon;
    exports org.example.modhello;
}
"""
MOD_HELLO = """package org.example.modhello;

import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

public class ModHello implements Daemon {
    @Override
    public void init(DaemonContext context) {}

    @Override
    public void start() {
        System.out.println("ModHello: " + getClass().getModule().getName() + " reads "
                + Daemon.class.getModule().getName());
        System.out.flush();
    }

    @Override
    public void stop() {
        System.out.println("ModHello: stopped");
        System.out.flush();
    }

    @Override
    public void destroy() {}
}
"""


def test_a_modular_service_on_the_module_path(svc, tmp_path):
    """A named module that requires org.vesk.daemon, compiled against the
    versioned jar on the module path and run by vesk from it."""
    src = tmp_path / "src/org.example.modhello"
    (src / "org/example/modhello").mkdir(parents=True)
    (src / "module-info.java").write_text(MODULE_INFO)
    (src / "org/example/modhello/ModHello.java").write_text(MOD_HELLO)
    mods = tmp_path / "mods"
    lib = tmp_path / "lib"
    lib.mkdir()
    shutil.copy(f"{ARTIFACT}.jar", lib)
    r = jdk_tool("javac", "-Werror", "--module-path", lib, "-d", mods / "org.example.modhello",
                 src / "module-info.java", src / "org/example/modhello/ModHello.java")
    assert r.returncode == 0, r.stderr
    # The module graph resolves org.vesk.daemon from the versioned file.
    r = jdk_tool("java", "--module-path", f"{lib}:{mods}", "--show-module-resolution",
                 "--add-modules", "org.example.modhello", "-version")
    assert r.returncode == 0, r.stderr
    assert re.search(rf"^org\.example\.modhello requires {re.escape(MODULE)} ", r.stdout, re.M)
    p = svc.popen(svc.command(clas="org.example.modhello.ModHello", cp=False, record=False, opts=[
        "-nodetach", "-outfile", str(svc.out), "--module-path", f"{lib}:{mods}",
        "--add-modules", "org.example.modhello"]))
    svc.wait_running()
    assert f"ModHello: org.example.modhello reads {MODULE}\n" in svc.out.read_text()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert svc.out.read_text().endswith("ModHello: stopped\n")


# ---------------------------------------------------------------------------
# The packages

def overrides_of(deb, tmp_path):
    """The lintian overrides a package ships: (the comment before each, the
    override) pairs."""
    root = tmp_path / deb.name
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    name = deb.name.split("_")[0]
    path = root / "usr/share/lintian/overrides" / name
    pairs, comment = [], []
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            comment.append(line)
        elif line.strip():
            assert line.startswith(f"{name}: "), line
            pairs.append((" ".join(comment), line))
        else:
            comment = []
    return pairs


@pytest.mark.skipif(not shutil.which("lintian"), reason="needs lintian (scripts/setup.sh test)")
@pytest.mark.parametrize("name", ["vesk", "libvesk-daemon-java"])
def test_lintian_finds_no_error_and_no_warning(tmp_path, name):
    deb = built()[name]

    def lintian(*opts):
        return subprocess.run(["lintian", "--display-info", *opts, str(deb)],
                              capture_output=True, text=True, timeout=600)

    r = lintian("--fail-on", "error,warning")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")], r.stdout
    # Every override is used, and each says why. (With the overridden tags
    # shown, lintian would count them as failures.)
    r = lintian("--fail-on", "none", "--show-overrides")
    assert r.returncode == 0, r.stdout + r.stderr
    pairs = overrides_of(deb, tmp_path)
    assert pairs and all(comment for comment, _ in pairs), pairs
    assert "unused-override" not in r.stdout and "mismatched-override" not in r.stdout, r.stdout
    overridden = {line[3:] for line in r.stdout.splitlines() if line.startswith("O: ")}
    assert overridden == {o for _, o in pairs}, r.stdout


def test_the_launcher_depends_on_exactly_its_library():
    debs = built()
    library_version = field(debs["libvesk-daemon-java"], "Version")
    assert library_version.startswith(f"{VERSION}-")
    assert field(debs["vesk"], "Version") == library_version
    assert f"libvesk-daemon-java (= {library_version})" in field(debs["vesk"], "Depends")
    assert field(debs["libvesk-daemon-java"], "Architecture") == "all"
    assert field(debs["vesk"], "Architecture") == subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


@needs_root
def test_the_launcher_is_not_installed_without_its_library(tmp_path):
    r = in_installed_system(tmp_path / "layers", "true", debs=[built()["vesk"]])
    assert r.returncode != 0
    assert "vesk depends on libvesk-daemon-java (= " in r.stderr, r.stderr


def tree(root):
    """Each entry below `root`: its path, and a link's target or a file's kind."""
    return {str(p.relative_to(root)): (f"-> {p.readlink()}" if p.is_symlink()
                                       else "dir" if p.is_dir() else "file")
            for p in sorted(root.rglob("*"))}


@pytest.mark.skipif(not shutil.which("mh_installjar") or not shutil.which("dh_link"),
                    reason="needs maven-repo-helper and debhelper (scripts/setup.sh test)")
def test_the_maven_repository_as_maven_repo_helper_lays_it_out(tmp_path):
    """Debian's own tool, given the build's pom and jar, makes the same
    entries in /usr/share/java and /usr/share/maven-repo as the package."""
    ours = tmp_path / "ours"
    subprocess.run(["dpkg-deb", "-x", str(built()["libvesk-daemon-java"]), str(ours)], check=True)
    work = tmp_path / "mh"
    (work / "debian").mkdir(parents=True)
    (work / "debian/control").write_text(
        "Source: vesk\n\nPackage: libvesk-daemon-java\nArchitecture: all\n")
    shutil.copy(f"{ARTIFACT}.pom", work / "pom.xml")
    shutil.copy(f"{ARTIFACT}.jar", work / "vesk-daemon.jar")
    for cmd in (["mh_installpom", "-plibvesk-daemon-java", "pom.xml"],
                ["mh_installjar", "-plibvesk-daemon-java", "-l", "pom.xml", "vesk-daemon.jar"]):
        r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
    theirs = work / "debian/libvesk-daemon-java"
    for part in ("usr/share/java", "usr/share/maven-repo"):
        assert tree(ours / part) == tree(theirs / part), part
    repo = "usr/share/maven-repo/org/vesk/vesk-daemon"
    for v in (VERSION, "debian"):
        pom = f"{repo}/{v}/vesk-daemon-{v}.pom"
        assert pom_values(ours / pom) == pom_values(theirs / pom)
        assert pom_values(ours / pom)["version"] == v
    assert (ours / "usr/share/java/vesk-daemon.jar").resolve().read_bytes() == \
        Path(f"{ARTIFACT}.jar").read_bytes()


# ---------------------------------------------------------------------------
# A Maven project against the installed library

EXAMPLE = SOURCE / "examples/maven-hello"


def test_the_example_and_the_docs_name_this_release():
    values = ET.parse(EXAMPLE / "pom.xml").getroot().find("properties")
    assert values.findtext("vesk.version") == VERSION
    named = []
    for doc in [SOURCE / "README.md", *sorted((SOURCE / "doc").glob("*.md"))]:
        text = doc.read_text()
        named += [(doc.name, v) for v in re.findall(r"org\.vesk:vesk-daemon:([\w.-]+)", text)]
        named += [(doc.name, v) for v in re.findall(
            r"<artifactId>vesk-daemon</artifactId>\s*<version>([^<]+)</version>", text)]
    assert named and all(v in (VERSION, "VERSION") for _, v in named), named


@pytest.fixture
def maven_project(tmp_path):
    if not shutil.which("mvn"):
        pytest.skip("needs Debian's maven (scripts/setup.sh test)")
    project = tmp_path / "maven-hello"
    shutil.copytree(EXAMPLE, project)
    (tmp_path / "home").mkdir()
    return project


def mvn_offline(project, scratch, debs=None):
    """mvn -o package in the example, as Debian's builds run it: every
    artifact from /usr/share/maven-repo, which the packages were installed
    into (a machine without them would change nothing either: the
    repository is read-only to the build)."""
    home = project.parent / "home"
    command = (f"mount -o remount,bind,ro /usr && cd {project} && "
               f"HOME={home} JAVA_HOME={JDK} mvn -o -B -s debian-settings.xml package")
    return in_installed_system(scratch, command, debs=debs)


@needs_root
def test_a_maven_build_offline_against_the_installed_library(svc, maven_project, tmp_path):
    r = mvn_offline(maven_project, tmp_path / "layers")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "BUILD SUCCESS" in r.stdout
    jar = maven_project / "target/maven-hello-1.0.jar"
    with zipfile.ZipFile(jar) as z:
        assert "org/example/hello/MavenHello.class" in z.namelist()
        assert not [n for n in z.namelist() if n.startswith("org/vesk/")], "bundles the library"
    # Its class path, as a build tool hands it over with the versioned jar
    # from the repository (then the loader comes from that file), and as
    # the service's own jar alone (vesk's copy of the library).
    extracted = tmp_path / "pkg"
    subprocess.run(["dpkg-deb", "-x", str(built()["libvesk-daemon-java"]), str(extracted)],
                   check=True)
    from_repo = (extracted / "usr/share/maven-repo/org/vesk/vesk-daemon" / VERSION /
                 f"vesk-daemon-{VERSION}.jar")
    for cp, loader in ((f"{jar}:{from_repo}", "The loader comes from the vesk-daemon.jar on the "
                        "class path or the boot class path"),
                       (str(jar), "Class org/vesk/daemon/support/DaemonLoader defined from this "
                        "launcher's copy of vesk-daemon.jar")):
        svc.out.unlink(missing_ok=True)
        svc.err.unlink(missing_ok=True)
        p = svc.popen(svc.command(clas="org.example.hello.MavenHello", cp=False, record=False,
                                  args=["Maven"], opts=["-nodetach", "-debug", "-outfile",
                                                        str(svc.out), "-cp", cp]))
        svc.wait_running()
        assert svc.out.read_text() == "MavenHello: hello, Maven\n"
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0
        assert svc.out.read_text().endswith("MavenHello: stopped\n")
        assert loader in svc.log("debug"), svc.log("debug")


@needs_root
def test_without_the_library_package_the_offline_build_fails(maven_project, tmp_path):
    """The dependency comes from the package: without it nothing resolves."""
    r = mvn_offline(maven_project, tmp_path / "layers", debs=[])
    assert r.returncode != 0
    assert "org.vesk:vesk-daemon:jar:" + VERSION in r.stdout, r.stdout
