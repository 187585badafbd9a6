# Shared by the entry scripts (sourced, not run): the installer, the job
# count, a throwaway Wine prefix and the simulator stand-in's start.
# Sourcing it moves to the top of the tree.
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The build and test parallelism: ORV_JOBS, else every core.
orv_jobs=${ORV_JOBS:-$(nproc 2>/dev/null || echo 2)}

# orv_setup [purpose...]: scripts/setup for that purpose, unless a script
# that called this one already ran it for everything scripts/test needs (a
# superset of every purpose but bench).
orv_setup() {
  if [ "${ORV_SETUP_DONE:-}" = test ] && [ "${1:-test}" != bench ]; then
    return 0
  fi
  scripts/setup "$@" || return 1
  [ "${1:-test}" = test ] && export ORV_SETUP_DONE=test
  return 0
}

orv_wine=/usr/lib/wine/wine64
orv_wineserver=/usr/lib/wine/wineserver

# orv_wine_start: a fresh prefix of this run's own (WINEPREFIX, exported),
# booted, with its server running. The server is started detached, so that
# a caller waiting on output (CTest) does not wait for the server's.
orv_wine_start() {
  orv_wine_dir=$(mktemp -d)
  export WINEPREFIX=$orv_wine_dir/prefix WINEDEBUG=-all
  "$orv_wine" wineboot -i >/dev/null 2>&1
  setsid "$orv_wineserver" -p </dev/null >/dev/null 2>&1 &
  "$orv_wine" cmd /c exit </dev/null >/dev/null 2>&1
}

# orv_wine_stop: stops the prefix's server and removes the prefix; does
# nothing if none was started.
orv_wine_stop() {
  [ -n "${orv_wine_dir:-}" ] || return 0
  "$orv_wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$orv_wine_dir"
  orv_wine_dir=
  unset WINEPREFIX
}

# orv_standin_start <log> <command...>: starts a stand-in (the command, which
# gives its own --duration) in the background, its output in <log>, and
# waits for its "listening" line. Its process id is appended to
# orv_standin_pids. On failure (it exits, or does not listen within 30 s)
# prints the log and returns 1.
orv_standin_pids=()
orv_standin_start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  orv_standin_pids+=($!)
  for _ in $(seq 300); do
    grep -q '^listening' "$log" 2>/dev/null && return 0
    kill -0 "${orv_standin_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log"
  return 1
}

# orv_standin_port <log>: the IPv4 port the stand-in said it listens on.
orv_standin_port() {
  sed -n 's/^listening.*ipv4=\([0-9]*\).*/\1/p' "$1"
}

# orv_standin_stop [pid]: stops that stand-in, or every one started.
orv_standin_stop() {
  local pid pids=("$@")
  [ $# -gt 0 ] || pids=("${orv_standin_pids[@]}")
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  return 0
}
