#!/bin/bash
# The scheduled run with its backup drive unplugged: a loop-mounted volume is recorded in the
# profile as the task's destination, then unmounted. `kelvorant --auto-widget` must write nothing
# into the empty mount folder (the system disk) and report the task disconnected; with the volume
# mounted again the same run backs up. Runs in private mount and network namespaces; skips
# (exit 77) where loop devices or namespaces are not available.
# Usage: unplugged_e2e.sh /path/to/kelvorant
set -eu
if [ "${KEL_IN_NAMESPACE:-}" != 1 ]; then
  for tool in unshare losetup mkfs.ext4 blkid findmnt mount umount; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
  done
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a loop mount"; exit 77; }
  unshare -m -n --propagation private true 2>/dev/null ||
    { echo "SKIP: no private namespaces here"; exit 77; }
  KEL_IN_NAMESPACE=1 exec unshare -m -n --propagation private "$0" "$@"
fi
ip link set lo up 2>/dev/null || true
src_bin="$1"
work="$(mktemp -d)"
cleanup() { umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/mnt" "$work/S/sub" "$work/appdata/kelVORANT"
cp "$src_bin" "$work/bin/kelvorant"
cp "$(dirname "$src_bin")/kelvorant-desktop" "$work/bin/kelvorant-desktop"
bin="$work/bin/kelvorant"
log="$work/bin/kelVORANT_Central.log"
echo one > "$work/S/one.txt"
echo two > "$work/S/sub/two.txt"

truncate -s 16M "$work/volume.img"
mkfs.ext4 -q -F -L kelbackup "$work/volume.img"
mount -o loop "$work/volume.img" "$work/mnt" || { echo "SKIP: loop mount refused"; exit 77; }
uuid="$(blkid -o value -s UUID "$(findmnt -no SOURCE "$work/mnt")")"
[ -n "$uuid" ] || fail "no UUID for the loop volume"
cat > "$work/appdata/kelVORANT/config.json" <<JSON
{"backup_paths": [{"source": "$work/S", "destination": "$work/mnt/backup", "enabled": true,
  "destination_identity": {"root": "$work/mnt", "volumeId": "$uuid", "volumeLabel": "kelbackup",
  "networkShare": ""}}],
 "max_ver": 3, "exclude_patterns": [], "scheduler": "Not Set", "time": "", "theme": "light",
 "language": "en"}
JSON

run_widget() {
  HOME="$work" APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config" \
    KELVORANT_UI=browser KELVORANT_UI_PORT=0 DISPLAY= WAYLAND_DISPLAY= \
    timeout 120 "$bin" --auto-widget >"$work/out" 2>&1
}

# Unplugged: nothing is written on the system disk in place of the drive.
umount "$work/mnt"
run_widget || fail "the unplugged run ended with $?"
[ -z "$(ls -A "$work/mnt")" ] || fail "the run wrote into the empty mount folder: $(ls -A "$work/mnt")"
grep -q "AUTO WIDGET ERROR: Destination is not connected: $work/mnt/backup" "$log" ||
  fail "the task was not reported disconnected: $(tail -n 5 "$log")"
echo "ok   unplugged drive: nothing written, task disconnected"

# Plugged in again: the same run backs up onto the drive.
mount -o loop "$work/volume.img" "$work/mnt"
run_widget || fail "the mounted run ended with $?"
cmp -s "$work/S/sub/two.txt" "$work/mnt/backup/sub/two.txt" || fail "the mounted run did not back up"
echo "ok   mounted drive: backed up"
echo "unplugged drive: ok"
