#!/bin/sh
# Index health and clear through the real program's browser host, called as the pages call them
# (POST /ipc/<command> with the launch token), the databases checked with sqlite3.
# Usage: host_e2e.sh /path/to/kelvorant
set -eu
bin="$1"
work="$(mktemp -d)"
. "$(dirname "$0")/host_common.sh"

mkdir -p "$work/S/docs" "$work/D"
printf 'alpha\n' > "$work/S/docs/a.txt"
printf 'beta\n' > "$work/S/b.txt"
"$bin" --auto -Source "$work/S" -Dest "$work/D" >/dev/null 2>&1 || fail "backup run failed"

start_host

expect_reply() {  # command, body, http code, reply
  code=$(ipc "$1" "$2")
  got=$(cat "$work/reply")
  [ "$code" = "$3" ] && [ "$got" = "$4" ] || fail "$1: got $code $got, wanted $3 $4"
}
config="{\"backup_paths\":[{\"source\":\"$work/S\",\"destination\":\"$work/D\"}]}"
missing_config="{\"backup_paths\":[{\"source\":\"$work/none\",\"destination\":\"$work/D\"}]}"
dbs() { find "$APPDATA" -name '*.sqlite3' | sort; }

[ "$(dbs | wc -l)" = 2 ] || fail "expected two index databases after the backup"
for db in $(dbs); do
  [ "$(sqlite3 "$db" 'SELECT COUNT(*) FROM folders')" -ge 1 ] || fail "$db has no folders"
done

expect_reply analyzer_index_health "{\"config\":$config,\"taskIndex\":0}" 200 \
  '{"status":"ready","detail":"Index is ready."}'
expect_reply analyzer_index_health "{\"config\":$missing_config,\"taskIndex\":0}" 200 \
  "{\"status\":\"error\",\"detail\":\"SRC: Index root is unavailable: $work/none\"}"
expect_reply analyzer_index_health "{\"config\":$config,\"taskIndex\":1}" 400 \
  '"Analyzer task 2 does not exist."'

# A backup holding the destination's lock: nothing is removed. The lock is a byte lock on the
# destination's own lock file, held here by a second process as a running backup holds it.
lock="$work/D/.kelvorant.lock"
[ -f "$lock" ] || fail "the backup left no lock file to hold"
python3 - "$lock" "$work/locked" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 1, 0))
open(sys.argv[2], 'w').close()
time.sleep(60)
PY
holder_pid=$!
for _ in $(seq 100); do [ -e "$work/locked" ] && break; sleep 0.1; done
[ -e "$work/locked" ] || fail "could not take the lock"
expect_reply clear_index "{\"config\":$config}" 400 '"Backup already running"'
expect_reply clear_index_and_thumbnail "{\"config\":$config}" 400 '"Backup already running"'
[ "$(dbs | wc -l)" = 2 ] || fail "a database was removed while the backup ran"
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null || true

printf '{}' > "$work/D/.backup_index.json"
expect_reply clear_index "{\"config\":$config}" 200 '3'
[ -z "$(dbs)" ] || fail "databases left after clear_index: $(dbs)"
[ ! -e "$work/D/.backup_index.json" ] || fail "legacy index file left"

# Without a database the index is stale, and reading it creates none.
expect_reply analyzer_index_health "{\"config\":$config,\"taskIndex\":0}" 200 \
  '{"status":"stale","detail":"Not indexed yet: searching by walking the folders."}'
code=$(ipc analyze_space_indexed "{\"request\":{\"config\":$config,\"relPath\":\"docs\",\"side\":\"source\"}}")
[ "$code" = 200 ] || fail "analyze_space_indexed: $code $(cat "$work/reply")"
grep -q '"name":"a.txt"' "$work/reply" || fail "indexed listing without an index: $(cat "$work/reply")"
[ -z "$(dbs)" ] || fail "a read created a database"
expect_reply clear_index_and_thumbnail "{\"config\":$config}" 200 '0'

sleep 0.3
grep -q 'System database logs and target indices cleared cleanly. Removed 3 file(s).' "$work/events" \
  || fail "console line of clear_index missing: $(cat "$work/events")"
grep -q 'Indices and thumbnail cache cleared cleanly. Removed 0 index file(s) and 0 thumbnail file(s).' \
  "$work/events" || fail "console line of clear_index_and_thumbnail missing"
echo "host e2e: ok"
