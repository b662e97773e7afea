#!/usr/bin/env bash
# Builds the program in Release and times its headless backup against cp -a and rsync -a.
#
#   bench/backup/run.sh [WORK_FOLDER ...]
#
# Default work folders: a new one under /var/tmp (disk) and one under /dev/shm (tmpfs). Sizes
# through FOLDERS, SMALL_FILES, LARGE_FILES, LARGE_MIB, ONE_FOLDER and ROUNDS (see bench.py);
# STRACE=0 leaves out the system-call counts. Needs about five times the tree's size free in each
# work folder.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
if [ "$#" -eq 0 ]; then
  set -- "$(mktemp -d /var/tmp/kel-backup-bench-XXXXXX)" "$(mktemp -d /dev/shm/kel-backup-bench-XXXXXX)"
fi
kel_bench_build kelvorant
exec python3 "$here/bench.py" "$build/src/main/kelvorant" "$@"
