#!/bin/sh
# Save As in the browser interface through the real program's browser host: the reply names a
# one-time download; a file arrives as itself, a folder as a ZIP without what links lead out to.
# Usage: download_e2e.sh /path/to/kelvorant
set -eu
bin="$1"
work="$(mktemp -d)"
. "$(dirname "$0")/host_common.sh"

mkdir -p "$work/S/docs/inner" "$work/D" "$work/outside"
head -c 300000 /dev/urandom > "$work/S/docs/big.bin"
printf 'inner\n' > "$work/S/docs/inner/i.txt"
printf 'secret\n' > "$work/outside/secret.txt"
ln -s "$work/outside/secret.txt" "$work/S/docs/to-secret"
ln -s ../../outside "$work/S/docs/to-outside"
cafe=$(printf 'caf\303\251 "q".txt')
printf 'cafe\n' > "$work/S/docs/$cafe"

start_host
base="http://127.0.0.1:$port"
config="{\"backup_paths\":[{\"source\":\"$work/S\",\"destination\":\"$work/D\"}]}"

save_as() {  # rel, name -> the download address
  code=$(curl -sS -o "$work/reply" -w '%{http_code}' -X POST -H "x-kel-token: $token" \
    -H 'Content-Type: application/json' \
    --data-binary "{\"request\":{\"config\":$config,\"taskIndex\":0,\"relPath\":\"$1\",\"name\":\"$2\",\"side\":\"source\"}}" \
    "$base/ipc/analyzer_save_as")
  [ "$code" = 200 ] || fail "analyzer_save_as $1/$2: $code $(cat "$work/reply")"
  sed -n 's|^{"download":"\(/download?ticket=[0-9a-f]*\)"}$|\1|p' "$work/reply"
}
get() {  # address, output file, extra curl arguments -> http code
  out="$2"; addr="$1"; shift 2
  curl -sS -o "$out" -D "$work/headers" -w '%{http_code}' "$@" "$base$addr"
}

# A file: refused without the token, then equal to the file, then refused again.
dl=$(save_as docs big.bin)
[ -n "$dl" ] || fail "no download address in $(cat "$work/reply")"
[ "$(get "$dl" "$work/x")" = 403 ] || fail "download without the token was not refused"
[ "$(get "$dl&token=$token" "$work/big.bin")" = 200 ] || fail "file download failed"
cmp "$work/big.bin" "$work/S/docs/big.bin" || fail "downloaded file differs"
grep -qi '^Content-Disposition: attachment; filename="big.bin"; filename\*=UTF-8'"''"'big.bin' \
  "$work/headers" || fail "file headers: $(cat "$work/headers")"
[ "$(get "$dl&token=$token" "$work/x")" = 410 ] || fail "a used ticket was accepted"
[ "$(get "/download?ticket=0123&token=$token" "$work/x")" = 410 ] || fail "an unknown ticket was accepted"

# A name that is not plain ASCII never reaches the header as raw bytes.
dl=$(save_as docs "café \\\"q\\\".txt")
[ "$(get "$dl" "$work/cafe" -H "x-kel-token: $token")" = 200 ] || fail "download of café failed"
grep -q "filename=\"caf_ _q_.txt\"; filename\*=UTF-8''caf%C3%A9%20%22q%22.txt" "$work/headers" \
  || fail "non-ASCII headers: $(cat "$work/headers")"
LC_ALL=C grep -q "$(printf '\303')" "$work/headers" && fail "raw name bytes in the headers"

# A folder: a valid ZIP with everything inside and nothing a link leads out to.
dl=$(save_as "" docs)
[ "$(get "$dl&token=$token" "$work/docs.zip")" = 200 ] || fail "folder download failed"
grep -qi '^Content-Type: application/zip' "$work/headers" || fail "folder headers: $(cat "$work/headers")"
unzip -tq "$work/docs.zip" >/dev/null || fail "unzip -t failed on the folder archive"
zipinfo -1 "$work/docs.zip" > "$work/list" || fail "zipinfo failed"
for name in docs/ docs/big.bin docs/inner/ docs/inner/i.txt "docs/café \"q\".txt"; do
  grep -qxF "$name" "$work/list" || fail "$name missing from the archive: $(cat "$work/list")"
done
grep -q 'secret\|to-outside\|to-secret' "$work/list" && fail "a link out of the tree was archived"
mkdir "$work/unpacked" && (cd "$work/unpacked" && unzip -q "$work/docs.zip")
cmp "$work/unpacked/docs/big.bin" "$work/S/docs/big.bin" || fail "archived file differs"

# The path is resolved again when served: a folder replaced by a link out of the root is refused.
dl=$(save_as "" docs)
mv "$work/S/docs" "$work/S/docs.old" && ln -s "$work/outside" "$work/S/docs"
[ "$(get "$dl&token=$token" "$work/x")" = 404 ] || fail "a download followed a link out of the root"
echo "download end to end: ok"
