# Sourced by the idle scripts: reading a process's processor time.

ticks=$(getconf CLK_TCK)

# Processor ticks (user + system) of a process so far: fields 14 and 15 of /proc/<pid>/stat, read after the
# command name, which may hold spaces.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# measure <settle seconds> <command...>: runs the command in the background, lets it settle, and prints its ticks
# over the measured $seconds; then ends it.
measure() {
  local settle=$1
  shift
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$settle"
  local before after
  before=$(cpu_ticks "$pid")
  sleep "$seconds"
  after=$(cpu_ticks "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((after - before))
}
