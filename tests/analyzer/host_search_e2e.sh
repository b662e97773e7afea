#!/bin/sh
# Search and the idle background pass through the real program's browser host, called as the
# pages call them (POST /ipc/<command> with the launch token), with the event stream read as the
# pages read it.
# Usage: host_search_e2e.sh /path/to/kelvorant
set -eu
bin="$1"
work="$(mktemp -d)"
. "$(dirname "$0")/host_common.sh"

mkdir -p "$work/S/docs" "$work/D"
for n in 1 2; do printf 'r%s\n' "$n" > "$work/S/docs/report_$n.txt"; done
printf 'x\n' > "$work/S/docs/plan.txt"
"$bin" --auto -Source "$work/S" -Dest "$work/D" >/dev/null 2>&1 || fail "backup run failed"

start_host
sleep 0.3

json() {  # python expression over the reply `r`
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print($1)" "$work/reply"
}
# The search's events, read by a client of its own as the pages read them.
node "$(dirname "$0")/search_events.mjs" "$port" "$token" 5 > "$work/search_events" 2>&1 &
sse_pid=$!
events_pid="$events_pid $sse_pid"
for _ in $(seq 50); do grep -q ready "$work/search_events" && break; sleep 0.1; done
config="{\"backup_paths\":[{\"source\":\"$work/S\",\"destination\":\"$work/D\"}]}"

code=$(ipc analyzer_search "{\"request\":{\"config\":$config,\"query\":\"report\",\"requestId\":5}}")
[ "$code" = 200 ] || fail "analyzer_search: $code $(cat "$work/reply")"
[ "$(json 'sorted(h["rel_path"] for h in r)')" = "['docs/report_1.txt', 'docs/report_2.txt']" ] \
  || fail "analyzer_search hits: $(cat "$work/reply")"
[ "$(json 'all(h["source_exists"] and h["destination_exists"] for h in r)')" = True ] \
  || fail "hits lack a side: $(cat "$work/reply")"

wait "$sse_pid" || fail "event stream: $(cat "$work/search_events")"
python3 - "$work/search_events" <<'PY' || fail "event stream: $(cat "$work/search_events")"
import json, sys
events = json.loads(open(sys.argv[1]).read().split("\n", 1)[1])
hits = [e for e in events if not e["done"]]
final = [e for e in events if e["done"]]
assert {e["item"]["rel_path"] for e in hits} == {"docs/report_1.txt", "docs/report_2.txt"}, events
assert len(final) == 1 and final[0]["totalMatches"] == 2 and final[0]["hasMore"] is False, final
assert all(e["requestId"] == 5 for e in events), events
PY

# A file added and another deleted on disk: the pass reports both for the running search.
printf 'r3\n' > "$work/S/docs/report_3.txt"
rm "$work/S/docs/report_1.txt"
request="{\"config\":$config,\"relPath\":\"docs\",\"requestId\":9,\"query\":\"report\",\"searchRelPath\":\"\"}"
code=$(ipc refresh_analyzer_background_index "{\"request\":$request}")
[ "$code" = 200 ] || fail "refresh_analyzer_background_index: $code $(cat "$work/reply")"
[ "$(json 'len(r["mutations"])')" = 2 ] || fail "mutations: $(cat "$work/reply")"
[ "$(json '[m["isSource"] for m in r["mutations"]]')" = "[True, False]" ] \
  || fail "mutation order: $(cat "$work/reply")"
[ "$(json '[h["rel_path"] for h in r["mutations"][0]["upserted"]]')" = "['docs/report_3.txt']" ] \
  || fail "upserted: $(cat "$work/reply")"
[ "$(json 'r["mutations"][0]["deletedPaths"]')" = "['docs/report_1.txt']" ] \
  || fail "deletedPaths: $(cat "$work/reply")"

code=$(ipc refresh_analyzer_background_index \
  "{\"request\":{\"config\":$config,\"relPath\":\"a\\\\\\\\..\\\\\\\\b/./c\",\"requestId\":10}}")
[ "$code" = 400 ] && [ "$(cat "$work/reply")" = '"Invalid analyzer path."' ] \
  || fail "dotted relPath: $code $(cat "$work/reply")"
echo "host search e2e: ok"
