#!/bin/sh
# Installs what building and testing vesk needs from Debian's packages.
# Quick and silent when everything is present.
set -eu

packages="g++ clang libclang-rt-14-dev cmake ninja-build make libgtest-dev openjdk-17-jdk-headless"
packages="$packages python3-pytest valgrind groff-base"
packages="$packages ${VESK_EXTRA_PACKAGES:-}"

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
