#!/usr/bin/env bash
# Builds pelmar and shows its main job on a local repository in the working
# directory: create the repository, back up a directory (default:
# /usr/share/doc), list the snapshots, check the snapshot, restore it and
# compare the restored tree with the original.
#
#   scripts/demo.sh [DIRECTORY]
#
# The repository password is asked once (or taken from KOLVAR_PASSWORD) and
# handed to the pelmar commands through their environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pelmar_install_deps

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_BENCH=OFF >/dev/null
ninja -C "$root/build/release" pelmar >/dev/null
pelmar="$root/build/release/pelmar"

target=${1:-/usr/share/doc}
repo="$PWD/pelmar-demo-repo"
export KOLVAR_REPOSITORY="$repo"
if [ -z "${KOLVAR_PASSWORD:-}" ]; then
  read -r -s -p "password for the demo repository: " KOLVAR_PASSWORD; echo
  [ -n "$KOLVAR_PASSWORD" ] || { echo "empty password" >&2; exit 1; }
fi
export KOLVAR_PASSWORD

echo "\$ pelmar version"; "$pelmar" version
echo "\$ pelmar"; "$pelmar"
if [ ! -e "$repo/version" ]; then
  echo "\$ pelmar init"; "$pelmar" init
fi
echo "\$ pelmar backup $target"; "$pelmar" backup "$target" | tee "$repo.last-backup.txt"
id=$(sed -n 's/^snapshot \([0-9a-f]\{64\}\) saved.*/\1/p' "$repo.last-backup.txt")
rm -f "$repo.last-backup.txt"
echo "\$ pelmar snapshots"; "$pelmar" snapshots || true
echo "\$ pelmar fsck $id"; "$pelmar" fsck "$id" && echo "snapshot $id is complete"
out="$PWD/pelmar-demo-restore"
rm -rf "$out"
echo "\$ pelmar restore $id $out"; "$pelmar" restore "$id" "$out"
if diff -r --no-dereference "$target" "$out/$(basename "$(cd "$target" && pwd)")" >/dev/null; then
  echo "restored tree in $out matches $target"
else
  echo "restored tree in $out differs from $target" >&2; exit 1
fi
