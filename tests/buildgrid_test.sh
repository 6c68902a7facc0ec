#!/usr/bin/env bash
# scripts/build --grid: a build for another grid, installed under a prefix of
# its own, says its grid; a grid that is not NCOLxNROWxNLAY is refused.
# usage: buildgrid_test.sh SOURCE WORKDIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }

bash "$source/scripts/build" --grid 12x9x5 --build "$work/build" --prefix "$work/prefix" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the build for 12x9x5"; }
for converter in pelgrane2020 pelgrane; do
  said=$("$work/prefix/bin/$converter" --version | sed -n 2p)
  [ "$said" = "grid: 12 columns, 9 rows, 5 layers" ] || fail "$converter --version says '$said'"
done
[ -x "$work/prefix/bin/tamsel" ] && [ -x "$work/prefix/bin/cmaqgsi-cycle" ] || fail "the tools are not installed"

for bad in 12x9 0x9x5 12x9x5x1 axbxc; do
  status=0
  bash "$source/scripts/build" --grid "$bad" --build "$work/bad" >"$work/bad.out" 2>&1 || status=$?
  [ "$status" = 2 ] || fail "--grid $bad: status $status"
  grep -q "NCOLxNROWxNLAY" "$work/bad.out" || fail "--grid $bad: $(cat "$work/bad.out")"
  [ ! -e "$work/bad" ] || fail "--grid $bad made a build folder"
done
echo "ok"
