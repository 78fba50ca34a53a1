#!/bin/sh
# Builds the Debian packages from a built tree with dpkg-deb alone (no
# network, no debian/ directory, no debhelper):
#
#   vesk_VERSION-REV_ARCH.deb               the launcher, its manual page, the examples
#   libvesk-daemon-java_VERSION-REV_all.deb  the Java library, its pom, its javadoc
#
#   deb.sh BUILD
#
# VERSION is the project's (CMakeLists.txt, through BUILD/vesk-build.env);
# REV, the Debian revision, is here. vesk depends on exactly the same
# version of the library: the launcher carries its own copy of the library's
# classes and also puts the installed jar on the boot class path, and the two
# must be one release.
set -eu

build=$(cd "${1:-build}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
meta=$source/packaging/debian
version=$(sed -n 's/^VESK_VERSION=//p' "$build/vesk-build.env")
[ -n "$version" ] || { echo "no VESK_VERSION in $build/vesk-build.env" >&2; exit 1; }
revision=1
debversion=$version-$revision
arch=$(dpkg --print-architecture)
maintainer="vesk maintainers <maintainers@vesk.org>"
# The changelog's date: the last commit's, so that the same tree gives the
# same packages; the time of the build outside a checkout.
date=$(git -C "$source" log -1 --format=%aD 2>/dev/null || date -R)

umask 022
# One build at a time (test files run side by side each make them), and
# each package renamed into place whole, so that a reader never sees half
# of one.
exec 9> "$build/.deb.lock"
flock 9
# Laid out as debhelper does, debian/PACKAGE beside debian/control, so that
# dpkg-shlibdeps finds the launcher in its package's directory.
stage=$build/deb
rm -rf "$stage"
mkdir -p "$stage/debian"
printf 'Source: vesk\n\nPackage: vesk\nArchitecture: any\n\nPackage: libvesk-daemon-java\nArchitecture: all\n' \
    > "$stage/debian/control"

# The documentation every package carries: the copyright and its
# changelog, compressed as Debian's tools do (-n: no name or time stamp).
package_doc() { # root package
    mkdir -p "$1/usr/share/doc/$2"
    cp "$meta/copyright" "$1/usr/share/doc/$2/copyright"
    printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        vesk "$debversion" "$version" "$maintainer" "$date" |
        gzip -9n > "$1/usr/share/doc/$2/changelog.Debian.gz"
    if [ -f "$meta/$2.lintian-overrides" ]; then
        mkdir -p "$1/usr/share/lintian/overrides"
        # The comments say why; lintian reads them as the overrides' reasons.
        cp "$meta/$2.lintian-overrides" "$1/usr/share/lintian/overrides/$2"
    fi
}

# The control file from its template, the md5sums, and the package.
package_build() { # root package
    root=$1 package=$2
    mkdir -p "$root/DEBIAN"
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    sed -e "s|@DEBVERSION@|$debversion|g" -e "s|@ARCH@|$arch|g" \
        -e "s|@MAINTAINER@|$maintainer|g" -e "s|@SIZE@|$size|g" -e "s|@SHLIBS@|${shlibs:-}|g" \
        "$meta/$package.control.in" > "$root/DEBIAN/control"
    (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"
    chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    a=$(sed -n 's/^Architecture: //p' "$root/DEBIAN/control")
    deb=$build/${package}_${debversion}_$a.deb
    dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.part" >/dev/null
    mv -f "$deb.part" "$deb"
    echo "$deb"
}

# vesk: what CMake installs as the launcher, stripped as debhelper strips
# (the compiler's notes too); the manual page compressed.
root=$stage/debian/vesk
DESTDIR=$root cmake --install "$build" --prefix /usr --component launcher >/dev/null
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/vesk"
gzip -9n "$root/usr/share/man/man8/vesk.8"
package_doc "$root" vesk
mkdir -p "$root/DEBIAN"
# The shared libraries the launcher is linked with; zlib and libnettle8,
# loaded at run time, are named in the template.
shlibs=$(cd "$stage" && dpkg-shlibdeps -O debian/vesk/usr/bin/vesk | sed -n 's/^shlibs:Depends=//p')
package_build "$root" vesk

# libvesk-daemon-java: the jar as Debian's Java policy lays it out
# (vesk-daemon-VERSION.jar and its link vesk-daemon.jar in /usr/share/java),
# and the Maven repository's entries as maven-repo-helper makes them: the
# version's directory and the "debian" one, each with its pom and a link to
# the jar.
root=$stage/debian/libvesk-daemon-java
shlibs=
DESTDIR=$root cmake --install "$build" --prefix /usr --component library >/dev/null
repo=$root/usr/share/maven-repo/org/vesk/vesk-daemon
for v in "$version" debian; do
    mkdir -p "$repo/$v"
    # The pom as the build made it, with the version of its directory and
    # the properties that say where Debian's copy comes from.
    sed -e "0,/<version>$version<\/version>/s||<version>$v</version>|" \
        -e "s|^</project>|  <properties>\n    <debian.originalVersion>$version</debian.originalVersion>\n    <debian.package>libvesk-daemon-java</debian.package>\n  </properties>\n</project>|" \
        "$build/vesk-daemon-$version.pom" > "$repo/$v/vesk-daemon-$v.pom"
    ln -s "../../../../../java/vesk-daemon-$version.jar" "$repo/$v/vesk-daemon-$v.jar"
done
package_doc "$root" libvesk-daemon-java
cp -R "$build/src/java/javadoc" "$root/usr/share/doc/libvesk-daemon-java/api"
mkdir -p "$root/usr/share/doc-base"
cp "$meta/libvesk-daemon-java.doc-base" "$root/usr/share/doc-base/libvesk-daemon-java"
package_build "$root" libvesk-daemon-java
