"""The servlet container from Debian's packages (tomcat10), set up in a
private directory to serve one static page: for the tests and the
benchmark. Only the standard library."""

import os
import pwd
import zipfile
from pathlib import Path

HOME = Path("/usr/share/tomcat10")
CLASS_PATH = f"{HOME}/bin/bootstrap.jar:{HOME}/bin/tomcat-juli.jar"

def _main_class():
    """The container's own start class, as its bootstrap jar's manifest
    names it."""
    try:
        with zipfile.ZipFile(HOME / "bin/bootstrap.jar") as jar:
            for line in jar.read("META-INF/MANIFEST.MF").decode().splitlines():
                if line.startswith("Main-Class:"):
                    return line.split(":", 1)[1].strip()
    except (OSError, KeyError, zipfile.BadZipFile):
        pass
    return None


def _default_servlet():
    """The container's servlet for static files, found in its library."""
    try:
        with zipfile.ZipFile(HOME / "lib/catalina.jar") as jar:
            for name in jar.namelist():
                if name.endswith("/servlets/DefaultServlet.class"):
                    return name[:-len(".class")].replace("/", ".")
    except (OSError, zipfile.BadZipFile):
        pass
    return None


MAIN = _main_class()
PAGE = "hello from the container\n"

SERVER = """<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="{port}" address="127.0.0.1" protocol="HTTP/1.1" {inherited}/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
"""

WEB = """<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0" metadata-complete="true">
  <servlet><servlet-name>default</servlet-name>
    <servlet-class>{servlet}</servlet-class></servlet>
  <servlet-mapping><servlet-name>default</servlet-name><url-pattern>/</url-pattern></servlet-mapping>
  <welcome-file-list><welcome-file>index.html</welcome-file></welcome-file-list>
</web-app>
"""


def installed():
    return MAIN is not None and _default_servlet() is not None


def base(directory, port, inherited, user=None):
    """A container's base directory under `directory`: a connector on
    `port` that takes the inherited channel (or binds the port itself),
    and a root application with one page. Owned by `user`, who runs it.
    The VM options that name it."""
    b = Path(directory) / "tomcat"
    for d in ("conf", "webapps/ROOT/WEB-INF", "logs", "work", "temp"):
        (b / d).mkdir(parents=True, exist_ok=True)
    (b / "conf/server.xml").write_text(SERVER.format(
        port=port, inherited='useInheritedChannel="true"' if inherited else ""))
    (b / "webapps/ROOT/WEB-INF/web.xml").write_text(WEB.format(servlet=_default_servlet()))
    (b / "webapps/ROOT/index.html").write_text(PAGE)
    if user is not None:
        pw = pwd.getpwnam(user)
        for root, dirs, files in os.walk(b):
            for name in [root, *[os.path.join(root, n) for n in dirs + files]]:
                os.chown(name, pw.pw_uid, pw.pw_gid)
    return ["-cp", CLASS_PATH, f"-Dcatalina.home={HOME}", f"-Dcatalina.base={b}",
            f"-Djava.io.tmpdir={b}/temp"]
