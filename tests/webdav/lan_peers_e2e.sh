#!/bin/sh
# The WebDAV server and the share server of the real program, brought up by the start-up restart
# from server_config.json, against the real peers: litmus (results diffed against the expected
# lists beside this script), an rclone round trip with hostile names, a cadaver session, a curl
# table of requests that must not touch the share, the read-only switch and the lock.
# Runs in a private network namespace (entered here), so ports 8081 and 8082 are its own.
# Usage: lan_peers_e2e.sh /path/to/kelvorant
set -eu
if [ "${KEL_PRIVATE_NET:-}" != 1 ]; then
  if unshare -n true 2>/dev/null; then
    exec env KEL_PRIVATE_NET=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  echo "SKIP: needs a private network namespace (run as root)"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
work="$(mktemp -d)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$work/home" APPDATA="$work/appdata" LOCALAPPDATA="$work/local" \
  XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$APPDATA/kelVORANT" "$work/share"
# The program and its desktop half side by side in a folder of their own, so the central log
# beside them is this run's.
mkdir -p "$work/bin"
cp "$bin" "$(dirname "$bin")/kelvorant-desktop" "$work/bin/"
cat > "$APPDATA/kelVORANT/server_config.json" <<EOF
{"workingFolder": "$work/share", "readOnly": false, "firewallEnabled": false,
 "smbEnabled": true, "webdavEnabled": true, "httpEnabled": true, "photosEnabled": true}
EOF

KELVORANT_UI=browser "$work/bin/kelvorant" > "$work/host.out" 2>"$work/host.err" &
host_pid=$!
url=""
for _ in $(seq 1 150); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*/index.html?token=[^[:space:]]*' "$work/host.out" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the browser host printed no address"
ui_port=$(echo "$url" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')
token=$(echo "$url" | sed 's|.*token=||')
ipc() {
  curl -sS -o "$work/reply" -w '%{http_code}' -X POST -H "x-kel-token: $token" \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:$ui_port/ipc/$1"
}
listening() { [ -n "$(ss -ltnH "sport = :$1")" ]; }
wait_listening() {
  for _ in $(seq 1 100); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}
for port in 8080 8081 8082 9999; do
  wait_listening $port || fail "the start-up restart did not bring up port $port"
done
[ "$(ipc get_webdav_server_status '{}')" = 200 ] && [ "$(cat "$work/reply")" = true ] ||
  fail "get_webdav_server_status does not report the restarted server"
[ "$(ipc get_smb_server_status '{}')" = 200 ] && [ "$(cat "$work/reply")" = true ] ||
  fail "get_smb_server_status does not report the restarted server"

# --- litmus: "<suite> <passed>/<run>" and the failed tests, against the expected lists.
litmus_summary() {  # url [user password]
  TESTS="basic copymove props locks http" litmus -k "$@" > "$work/litmus.out" 2>&1 || true
  # Progress lines are rewritten with carriage returns.
  tr -d '\r' < "$work/litmus.out" | awk '
    /^-> running `/ { failed = "" }
    match($0, /^ *[0-9]+\. [a-z_0-9]+/) {
      current = substr($0, RSTART, RLENGTH); sub(/^ +/, "", current); sub(/\. /, " ", current)
    }
    / FAIL/ { failed = failed " " current }
    /^<- summary for `/ {
      suite = $4; gsub(/[^a-z]/, "", suite)
      printf "%s %s/%s%s\n", suite, $9, $6, (failed != "") ? " FAIL:" failed : ""
    }'
}
check_litmus() {  # name url expected-file [user password]
  name="$1" u="$2" expected="$3"
  shift 3
  litmus_summary "$u/litmus-$name/" "$@" > "$work/litmus-$name.txt"
  if ! diff -u "$expected" "$work/litmus-$name.txt"; then
    cat "$work/litmus.out" >&2
    fail "litmus against $name differs from $expected"
  fi
}
mkdir -p "$work/share/litmus-webdav" "$work/share/litmus-share"
check_litmus webdav http://127.0.0.1:8081 "$here/litmus_expected_webdav.txt"
check_litmus share http://127.0.0.1:8082 "$here/litmus_expected_share.txt"

# --- the curl table: each request is refused and the share does not change.
mkdir -p "$work/share/d/sub" "$work/outside"
printf 'alpha' > "$work/share/a.txt"
printf 'outside' > "$work/outside/o.txt"
ln -s "$work/outside" "$work/share/out"
# Every entry's path, type, size and link target, and every file's content hash. The litmus
# folders are left out: what the servers do with their leftovers is no refused request's doing.
tree_state() {
  for t in "$work/share" "$work/outside"; do
    (cd "$t" && find . -path './litmus-*' -prune -o -printf "$t %p %y %s %l\n" | sort &&
      find . -path './litmus-*' -prune -o -type f -exec sha256sum {} + | sort)
  done
}
tree_state > "$work/tree-before.txt"
refused() {  # port method path status [destination]
  if [ -n "${5:-}" ]; then
    got=$(curl -s -o /dev/null -w '%{http_code}' -X "$2" -H "Destination: $5" "http://127.0.0.1:$1$3")
  else
    got=$(curl -s -o /dev/null -w '%{http_code}' -X "$2" "http://127.0.0.1:$1$3")
  fi
  [ "$got" = "$4" ] || fail "$2 $3 on $1 answered $got, wanted $4"
}
for port in 8081 8082; do
  refused $port DELETE / 403
  refused $port DELETE /out/o.txt 403
  refused $port DELETE /out 403
done
refused 8081 COPY /a.txt 400
refused 8081 COPY /a.txt 403 http://127.0.0.1:8081/
refused 8081 MOVE /a.txt 403 http://127.0.0.1:8081/
refused 8081 COPY /d 403 http://127.0.0.1:8081/d/sub
refused 8081 MOVE /d 403 http://127.0.0.1:8081/d/sub
refused 8082 COPY /a.txt 405
refused 8082 MOVE /a.txt 405 http://127.0.0.1:8082/
tree_state > "$work/tree-after.txt"
if ! diff -u "$work/tree-before.txt" "$work/tree-after.txt" >&2; then
  fail "a refused request changed the share or what its link leads to"
fi

# --- rclone round trip with hostile names, unlocked and locked.
fixture="$work/fixture"
mkdir -p "$fixture/sub dir/deeper"
for name in 'a b.txt' '100%.txt' 'x&y.txt' 'c#1.txt' 'p+q.txt' 'Été.txt' 'what?.txt'; do
  printf 'content of %s\n' "$name" > "$fixture/$name"
done
head -c 200000 /dev/urandom > "$fixture/sub dir/deeper/blob.bin"
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL=http://127.0.0.1:8081/ \
  RCLONE_CONFIG_DAV_VENDOR=other RCLONE_CONFIG="$work/rclone.conf"
round_trip() {  # remote folder
  rclone copy "$fixture" "dav:$1" 2> "$work/rclone.err" || { cat "$work/rclone.err" >&2; fail "rclone copy to $1"; }
  rclone check --download "$fixture" "dav:$1" 2> "$work/rclone.err" ||
    { cat "$work/rclone.err" >&2; fail "rclone check --download of $1 found differences"; }
  rclone lsl "dav:$1" > "$work/lsl" 2> "$work/rclone.err" || fail "rclone lsl $1"
  [ "$(wc -l < "$work/lsl")" = 8 ] || { cat "$work/lsl" >&2; fail "rclone lsl does not list the 8 files"; }
  ! grep -q ' 1970-01-01 ' "$work/lsl" || { cat "$work/lsl" >&2; fail "rclone lsl shows epoch times"; }
  year=$(date -u +%Y)
  [ "$(grep -c " $year-" "$work/lsl")" = 8 ] || { cat "$work/lsl" >&2; fail "rclone lsl does not show the real times"; }
}
round_trip rt-open

# --- ranged downloads: rclone fetches a large file in parallel ranges (here from 1 MiB on, by
# default from 256 MiB), curl resumes a cut download; both must give the file exactly.
head -c 3000000 /dev/urandom > "$work/share/ranged.bin"
rclone copy --multi-thread-cutoff 1M --multi-thread-streams 4 "dav:ranged.bin" "$work/fetched" \
  2> "$work/rclone.err" || { cat "$work/rclone.err" >&2; fail "rclone ranged download"; }
cmp -s "$work/share/ranged.bin" "$work/fetched/ranged.bin" || fail "rclone's ranged download differs"
head -c 1000000 "$work/share/ranged.bin" > "$work/resumed.bin"
[ "$(curl -sS -C - -o "$work/resumed.bin" -w '%{http_code}' http://127.0.0.1:8081/ranged.bin)" = 206 ] ||
  fail "curl -C - was not answered 206"
cmp -s "$work/share/ranged.bin" "$work/resumed.bin" || fail "curl's resumed download differs"
rm -f "$work/share/ranged.bin"

# --- cadaver: every name listed, no "(unknown)" date.
printf 'spaced\n' > "$work/sp ace.txt"
cat > "$work/cadaver.in" <<EOF
mkcol cad
cd cad
put "$work/sp ace.txt" "sp ace.txt"
put "$work/sp ace.txt" plain.txt
copy plain.txt copied.txt
move copied.txt moved.txt
get moved.txt $work/got.txt
ls
delete plain.txt
cd ..
ls
rmcol cad
ls
quit
EOF
(cd "$work" && cadaver http://127.0.0.1:8081/ < "$work/cadaver.in" > "$work/cadaver.out" 2>&1) || true
for name in 'sp ace.txt' 'plain.txt' 'moved.txt' 'cad'; do
  grep -qF "$name" "$work/cadaver.out" || { cat "$work/cadaver.out" >&2; fail "cadaver does not list $name"; }
done
! grep -q '(unknown)' "$work/cadaver.out" || { cat "$work/cadaver.out" >&2; fail "cadaver shows an unknown date"; }
[ "$(cat "$work/got.txt")" = spaced ] || fail "cadaver get did not fetch the moved file"
[ ! -e "$work/share/cad" ] || fail "cadaver rmcol left the folder"

# --- read-only applies to the next request of both servers.
[ "$(ipc update_server_config '{"readOnly":true}')" = 200 ] || fail "update_server_config readOnly"
refused 8081 PUT /ro.txt 403
refused 8082 PUT /ro.txt 403
[ "$(ipc update_server_config '{"readOnly":false}')" = 200 ] || fail "update_server_config readOnly"
refused 8081 PUT /rw.txt 201
refused 8082 PUT /rw2.txt 201

# --- locked: without credentials every request is refused; with them the same results.
[ "$(ipc update_server_config '{"locked":true,"password":"open sesame"}')" = 200 ] ||
  fail "update_server_config locked"
for port in 8081 8082; do
  for method in OPTIONS GET PROPFIND PUT DELETE MKCOL; do
    refused $port $method /a.txt 401
  done
done
check_litmus webdav http://127.0.0.1:8081 "$here/litmus_expected_webdav.txt" someone "open sesame"
check_litmus share http://127.0.0.1:8082 "$here/litmus_expected_share.txt" someone "open sesame"
export RCLONE_CONFIG_DAV_USER=someone
RCLONE_CONFIG_DAV_PASS=$(rclone obscure "open sesame")
export RCLONE_CONFIG_DAV_PASS
round_trip rt-locked

# --- the switches: stop, start again, a second start, the details, a port taken by another.
expect_reply() {  # command, body, reply
  [ "$(ipc "$1" "$2")" = 200 ] && [ "$(cat "$work/reply")" = "$3" ] ||
    fail "$1 $2 answered $(cat "$work/reply"), wanted $3"
}
enabled() { grep -q "\"$1\": $2" "$APPDATA/kelVORANT/server_config.json" || fail "$1 is not $2"; }
expect_reply stop_webdav_server '{}' true
expect_reply get_webdav_server_status '{}' false
enabled webdavEnabled false
! curl -s -o /dev/null -X OPTIONS http://127.0.0.1:8081/ || fail "port 8081 still answers after the stop"
expect_reply start_webdav_server '{"taskIndex":3}' true
expect_reply start_webdav_server '{}' true
enabled webdavEnabled true
enabled webdavSharedTaskIndex 3
# A running server's details name the folder it shares (the working folder: the profile has no task).
expect_reply get_webdav_server_info '{}' \
  '{"ip":"127.0.0.1","port":8081,"url":"http://127.0.0.1:8081","folder":"'"$work/share"'"}'
expect_reply get_smb_server_info '{}' \
  '{"ip":"127.0.0.1","port":8082,"url":"http://127.0.0.1:8082","folder":"'"$work/share"'"}'
expect_reply stop_smb_server '{}' true
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0",8082)); s.listen(); time.sleep(30)' &
holder=$!
wait_listening 8082 || fail "could not hold port 8082"
code=$(ipc start_smb_server '{}')
[ "$code" = 400 ] && grep -q 'Address already in use' "$work/reply" ||
  fail "start_smb_server on a taken port answered $code $(cat "$work/reply")"
enabled smbEnabled false
kill "$holder"

kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""

# --- a start with 8080 held by another program: the central log says so, Photos still starts.
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0",8080)); s.listen(); time.sleep(60)' &
holder=$!
wait_listening 8080 || fail "could not hold port 8080"
KELVORANT_UI=browser "$work/bin/kelvorant" > "$work/host2.out" 2>&1 &
host_pid=$!
wait_listening 9999 || fail "Photos did not start while 8080 was held"
wait_listening 8081 || fail "WebDAV did not start while 8080 was held"
for _ in $(seq 1 50); do
  grep -q 'STARTUP: failed to auto-restart HTTP server: ' "$work/bin/kelVORANT_Central.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'STARTUP: failed to auto-restart HTTP server: .*in use' "$work/bin/kelVORANT_Central.log" ||
  fail "the central log does not report the HTTP server's failed restart"
kill "$holder"
echo "PASS"
