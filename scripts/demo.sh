#!/usr/bin/env bash
# The product's main job: build, start cvvisad (unless one already serves this
# runtime directory) and visa-sim, configure the simulated instrument, run the
# C and Python examples against it with spyglass watching, show what it saw,
# and finish with two processes meeting through cvvisad (cvvisa-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${CVVISA_DEMO_NO_DEPS:-}" ] || ./scripts/deps.sh
bin=${CVVISA_BUILD_DIR:-build/default}
if [ -z "${CVVISA_BUILD_DIR:-}" ]; then
  ./scripts/build.sh default >/dev/null
else
  # A build directory of the caller's: configured if new, only what the demo runs built.
  [ -f "$bin/CMakeCache.txt" ] || cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$bin" --target visa cvvisad visaconf visa-sim spyglass find_and_query cvvisa-demo \
    cvvisa_driver_instr cvvisa_driver_autocf >/dev/null
fi
# The product's directory for root; a user's demo runs a daemon of its own in
# a directory of that user's (cvvisad refuses one that others own or may write).
if [ -z "${CVVISA_RUNTIME_DIR:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    CVVISA_RUNTIME_DIR=/run/cvvisa
  else
    CVVISA_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp}/cvvisa-$(id -u)
  fi
fi
export CVVISA_RUNTIME_DIR
# A private hive unless the caller names one: the demo must not depend on /etc.
if [ -z "${CVVISA_REGISTRY:-}" ]; then
  export CVVISA_REGISTRY=$bin/demo-registry.reg
  cp packaging/registry.reg "$CVVISA_REGISTRY"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/cvvisa-demo.XXXXXX")

daemon="" sim="" viewer=""
stop() {  # stop PID: SIGTERM, then wait for it
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$viewer"
  stop "$sim"
  stop "$daemon"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for FILE to hold TEXT while PID lives; says why it gave up.
wait_for() {  # wait_for PID FILE TEXT WHAT
  for _ in $(seq 200); do
    grep -q "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "$4 did not start:" >&2
  cat "$2" >&2 || true
  return 1
}

pipe="$CVVISA_RUNTIME_DIR/pipe/CorvaneOrsaNkoPipe_20070208"
"$bin/tools/cvvisad/cvvisad" &
daemon=$!
for _ in $(seq 100); do
  if ! kill -0 "$daemon" 2>/dev/null; then
    # It refuses to start when another cvvisad already serves this directory.
    status=0; wait "$daemon" || status=$?
    daemon=""
    [ -S "$pipe" ] || { echo "cvvisad failed to start (exit $status)" >&2; exit 1; }
    echo "cvvisad is already serving $CVVISA_RUNTIME_DIR"
    break
  fi
  [ -S "$pipe" ] && { echo "started cvvisad (pid $daemon) on $CVVISA_RUNTIME_DIR"; break; }
  sleep 0.05
done

"$bin/tools/visa-sim/visa-sim" --port 0 >"$work/visa-sim.out" 2>&1 &
sim=$!
wait_for "$sim" "$work/visa-sim.out" "listening on port" visa-sim
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/visa-sim.out")
rsrc="TCPIP0::127.0.0.1::$port::SOCKET"
echo "started visa-sim (pid $sim) on port $port"

# Whatever an earlier run configured for "sim" gives way to this port.
"$bin/tools/visaconf/visaconf" remove-alias sim >/dev/null 2>&1 || true
"$bin/tools/visaconf/visaconf" add-device "$rsrc"
"$bin/tools/visaconf/visaconf" add-alias sim "$rsrc"

"$bin/tools/spyglass/spyglass" --output "$work/calls.log" 2>"$work/spyglass.err" &
viewer=$!
wait_for "$viewer" "$work/spyglass.err" "reading the trace pipe" spyglass

echo
echo "== examples/find_and_query sim"
"$bin/examples/find_and_query" sim
echo
echo "== /usr/bin/python3 examples/pyvisa_query.py $bin/src/api/libvisa.so sim"
/usr/bin/python3 examples/pyvisa_query.py "$bin/src/api/libvisa.so" sim

stop "$viewer"
viewer=""
echo
echo "== the same calls, as spyglass traced them"
cat "$work/calls.log"

echo
echo "== cvvisa-demo: two processes meet through cvvisad"
"$bin/examples/cvvisa-demo" "$@"
