#!/usr/bin/env bash
# scripts/play on a machine without a display: one line that says so, a non-zero status, and nothing built.
# Argument: the project's top folder. Checked with no display variable at all and with an X display that
# cannot be reached.
set -u
top=$1
fail=0
check() {
  local name=$1 expected=$2
  shift 2
  local out status
  out=$("$@" "$top/scripts/play" 2>&1)
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: exit status 0"; fail=1
  fi
  if [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ]; then
    echo "$name: expected one line, got:"; printf '%s\n' "$out"; fail=1
  fi
  if ! printf '%s\n' "$out" | grep -qF "$expected"; then
    echo "$name: expected \"$expected\" in: $out"; fail=1
  fi
}
check "no display variable" "no display to open the game's window on" env -u DISPLAY -u WAYLAND_DISPLAY
# A display number no X server holds: an Xvfb of another test may hold any number, this script's id among them.
unreachable=$$
while [ -e "/tmp/.X11-unix/X$unreachable" ] || [ -e "/tmp/.X$unreachable-lock" ]; do
  unreachable=$((unreachable + 1))
done
check "unreachable X display" "cannot open the display \":$unreachable\"" env -u WAYLAND_DISPLAY DISPLAY=":$unreachable"
exit "$fail"
