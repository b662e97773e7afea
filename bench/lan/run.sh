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
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"

if [ "${KEL_LAN_BENCH_INNER:-}" != 1 ]; then
  kel_bench_install_peers nginx wrk
  kel_bench_build kelvorant kelvorant-desktop
  # The WebDAV rows (PROPFIND against apache2 mod_dav, and its soak), in a namespace of their own.
  "$here/webdav.sh" "$build/src/main/kelvorant" "${SOAK_SECONDS:-60}"
  exec unshare -n env KEL_LAN_BENCH_INNER=1 BUILD_DIR="$build" "$0" "$@"
fi

ip link set lo up
exec python3 "$here/bench.py" "$build/src/main"
