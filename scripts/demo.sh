#!/bin/bash
# Runs the example HTTP service under vesk in the foreground: streams to the
# terminal, Ctrl-C for an orderly stop.
set -u
build=${1:-build}
port=${VESK_DEMO_PORT:-8080}
jdk=$(sed -n 's/^VESK_JDK_HOME:PATH=//p' "$build/CMakeCache.txt")
rundir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
trap 'rm -rf "$rundir"' EXIT

cat <<MSG
vesk demo: the example service answers on http://127.0.0.1:$port/
  try:   curl http://127.0.0.1:$port/
  stop:  Ctrl-C (an orderly stop: the service's stop and destroy run)
MSG

JAVA_HOME=$jdk "$build/vesk" -nodetach \
    -pidfile "$rundir/hello.pid" \
    -outfile /dev/stdout -errfile /dev/stderr \
    -cp "$build/vesk-daemon.jar:$build/examples/hello.jar" \
    HelloService "$port"
status=$?
echo "vesk exited with status $status"
exit $status
