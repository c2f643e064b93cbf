#!/usr/bin/env bash
# The product's main job for now: build, start cvvisad (unless one already
# serves this runtime directory) and show two processes meeting through it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${CVVISA_DEMO_NO_DEPS:-}" ] || ./scripts/deps.sh
./scripts/build.sh default >/dev/null
bin=${CVVISA_BUILD_DIR:-build/default}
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

daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
}
trap cleanup EXIT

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
"$bin/examples/cvvisa-demo" "$@"
