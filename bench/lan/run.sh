#!/usr/bin/env bash
# The LAN REST server against nginx on the same generated, indexed folder of 10,000 entries:
# requests per second of /api/files against nginx's JSON autoindex (wrk, Connection: close,
# 3 interleaved rounds, median), then a 60 s soak of /api/files and /api/ping with memory and
# descriptor figures, then the download and folder-archive rows of transfer_rows.py (1 GiB file
# against nginx, 10,000-file archive against zip -6). Everything runs inside a private network
# namespace; nothing leaves the machine. Prints one line per measure and writes a JSON file;
# never fails on a target.
#
#   bench/lan/run.sh            (as root: it installs nginx and wrk when missing)
#
# BUILD_DIR picks the build (default build-bench, Release); ENTRIES the folder size; SOAK_SECONDS
# the soak length.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

if [ "${KEL_LAN_BENCH_INNER:-}" != 1 ]; then
  # The peers are the bench's own business, never a test dependency.
  missing=()
  command -v nginx >/dev/null || missing+=(nginx)
  command -v wrk >/dev/null || missing+=(wrk)
  if [ "${#missing[@]}" -gt 0 ]; then
    flock /tmp/kel-apt.lock env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
  fi
  if [ -z "${BUILD_DIR:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target kelvorant kelvorant-desktop -j3 >/dev/null
  # The WebDAV rows (PROPFIND against apache2 mod_dav, and its soak), in a namespace of their own.
  "$here/webdav.sh" "$build/src/main/kelvorant" "${SOAK_SECONDS:-60}"
  exec unshare -n env KEL_LAN_BENCH_INNER=1 BUILD_DIR="$build" "$0" "$@"
fi

ip link set lo up
exec python3 "$here/bench.py" "$build/src/main"
