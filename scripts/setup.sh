#!/bin/sh
# Installs what vesk needs from Debian's packages; quick and silent when
# everything is present.
#
#   setup.sh run    what building and running the launcher needs (make demo)
#   setup.sh test   that and the test tools (make test, make bench)
#
# For "test", the PowerPC cross tools are optional: installed when the
# archive has them, and a failure to install them is only reported
# (VESK_CROSS_PACKAGES=required makes it an error).
set -eu

profile=${1:-test}
# GoogleTest's headers are small and the build's configuration looks for them.
# zlib's header gives the types of the inflater that the jar manifest reader
# loads at run time, nettle-dev the SHA-256 declarations of -cache's key
# (zlib1g and libnettle8 themselves are loaded at run time).
required="g++ cmake ninja-build make libgtest-dev openjdk-17-jdk-headless zlib1g-dev nettle-dev"
cross=
if [ "$profile" = test ]; then
    required="$required clang clang-format libclang-rt-14-dev googletest"
    required="$required python3-pytest valgrind groff-base systemd iproute2 util-linux locales"
    # A third-party server of the main form, for the readiness tests and the benchmark.
    required="$required libh2-java"
    # The servlet container, on the socket vesk holds across reloads (its
    # libraries and bootstrap jar only: the tomcat10 package would run one).
    required="$required libtomcat10-java tomcat10-common"
    required="$required strace logrotate"
    # The Debian packages (make deb: dpkg-shlibdeps) and their checks:
    # lintian; maven-repo-helper, with debhelper's dh_link, to compare the
    # Maven repository's layout with its own; Maven and the plugins that
    # "mvn -o package" runs, to build the Maven example offline against
    # the installed library.
    required="$required dpkg-dev lintian maven-repo-helper debhelper maven"
    required="$required libmaven-resources-plugin-java libmaven-compiler-plugin-java"
    required="$required libsurefire-java libmaven-jar-plugin-java"
    # The container example's image, built and run by podman.
    required="$required podman"
    cross="g++-powerpc-linux-gnu qemu-user"
fi
required="$required ${VESK_EXTRA_PACKAGES:-}"

missing() {
    for p in "$@"; do
        case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" in
            *"install ok installed"*) ;;
            *) printf ' %s' "$p" ;;
        esac
    done
}

# The tests compare text passed under a Latin-1 locale with java's.
latin1() {
    [ "$profile" = test ] || return 0
    locale -a 2>/dev/null | grep -qi '^en_US\.iso88591$' && return 0
    command -v localedef >/dev/null || return 0
    $sudo localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 2>/dev/null ||
        echo "The Latin-1 locale cannot be made here; its test is skipped."
}

need=$(missing $required)
need_cross=$(missing $cross)
sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
if [ -z "$need" ] && [ -z "$need_cross" ]; then
    latin1
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
if [ -n "$need" ]; then
    echo "Installing:$need"
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
if [ -n "$need_cross" ]; then
    echo "Installing:$need_cross"
    # shellcheck disable=SC2086
    if ! $sudo apt-get install -y -qq --no-install-recommends $need_cross >/dev/null; then
        [ "${VESK_CROSS_PACKAGES:-}" = required ] && exit 1
        echo "The PowerPC cross tools cannot be installed here; make test skips that build."
    fi
fi
latin1
