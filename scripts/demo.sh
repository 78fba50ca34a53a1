#!/bin/bash
# Runs the example HTTP service under vesk in the foreground: streams to the
# terminal, Ctrl-C for an orderly stop. Started by root, the service runs as
# nobody, as a service should.
set -u
build=${1:-build}
port=${VESK_DEMO_PORT:-8080}
jdk=$(sed -n 's/^VESK_JDK_HOME=//p' "$build/vesk-build.env")
rundir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
trap 'rm -rf "$rundir"' EXIT

user_opts=()
runs_as=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
    # The service's user must be able to read its class path, wherever this
    # checkout lives: the jars go into the run directory.
    chmod 755 "$rundir"
    install -m 644 "$build/vesk-daemon.jar" "$build/examples/hello.jar" "$rundir/"
    user_opts=(-user nobody)
    runs_as=nobody
    classpath="$rundir/vesk-daemon.jar:$rundir/hello.jar"
else
    classpath="$build/vesk-daemon.jar:$build/examples/hello.jar"
fi

cat <<MSG
vesk demo: the example service answers on http://127.0.0.1:$port/ and runs as $runs_as
  try:   curl http://127.0.0.1:$port/
  stop:  Ctrl-C (an orderly stop: the service's stop and destroy run)
MSG

JAVA_HOME=$jdk "$build/vesk" -nodetach "${user_opts[@]}" \
    -pidfile "$rundir/hello.pid" \
    -outfile /dev/stdout -errfile /dev/stderr \
    -cp "$classpath" \
    HelloService "$port"
status=$?
echo "vesk exited with status $status"
exit $status
