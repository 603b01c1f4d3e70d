#!/usr/bin/env bash
# Tries Tessivane without the maker's server: builds the test configuration
# (in build-try/), starts the stand-in server of the tests on a free loopback
# port, trusts its throw-away certificate for this run only, starts Tessivane
# against it and stops the stand-in when Tessivane quits.
# Sign in with login "ana" and password "sesame-Pw-7".
# A tool for trying the program; the product build (tools/run.sh) is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
  echo "tools/try.sh: Tessivane needs a desktop session (an X display, DISPLAY is not set)." >&2
  exit 1
fi

bash tools/install-deps.sh
# Its own identifier keeps the tried profile (sign-in, settings) and the
# single-instance socket apart from a real installation's.
cmake -S . -B build-try -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVANE_TEST_HOOKS=ON \
  -DTESSIVANE_TESTS=OFF -DTESSIVANE_BENCH=OFF -DTESSIVANE_IDENTIFIER=example.morvelt.tessivane.try
cmake --build build-try -j "$(nproc)" --target tessivane

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# Port 0: the system picks a free port; the server prints its origin and the
# certificate authority file as one JSON line.
node tests/server/server.mjs 0 >"$work/server.json" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.json" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "tools/try.sh: the stand-in server did not start" >&2; exit 1; }
  sleep 0.1
done
origin=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).origin)' "$work/server.json")
ca_file=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).caFile)' "$work/server.json")
echo "tools/try.sh: stand-in server at $origin; sign in with login \"ana\" and password \"sesame-Pw-7\"."

# Only this process learns the origin and trusts the certificate authority.
status=0
QVX_TEST_SERVER_ORIGIN="$origin" CURL_CA_BUNDLE="$ca_file" ./build-try/tessivane "$@" || status=$?
exit "$status"
