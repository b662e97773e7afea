# The set-up every bench script shares, sourced at its top (never run on its own):
#
#   here="$(cd "$(dirname "$0")" && pwd)"
#   source "$here/../common.sh"
#
# It stops the bench at its first failure, sets `root` (the source tree) and `build` (BUILD_DIR,
# else build-bench beside the sources), and gives the steps each bench takes before it measures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

# Builds the given targets. Without BUILD_DIR, build-bench is configured first: Release, with the
# benchmarks, without the tests. A BUILD_DIR given keeps its own configuration; only the
# benchmarks are switched on in it.
kel_bench_build() {
  if [ -z "${BUILD_DIR:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_BENCH=ON \
      -DKEL_BUILD_TESTS=OFF >/dev/null
  else
    cmake -S "$root" -B "$build" -DKEL_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target "$@" -j3 >/dev/null
}

# Installs the peers a bench measures against when their commands are missing (each command is
# the Debian package of the same name). The peers are the benches' own business, never a test
# dependency.
kel_bench_install_peers() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    flock /tmp/kel-apt.lock env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" \
      >/dev/null
  fi
}

# The bench's work folder: the one given, else a new one under /tmp named for the bench.
kel_bench_work_folder() {
  local name="$1" given="${2:-}"
  if [ -n "$given" ]; then
    echo "$given"
  else
    mktemp -d "/tmp/kel-$name-bench-XXXXXX"
  fi
}
