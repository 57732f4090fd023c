# Helpers shared by setup.sh, demo.sh and test.sh (sourced, not run).

set -euo pipefail

QUELM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUELM_VENV="$QUELM_ROOT/.venv"
QUELM_JOBS=${QUELM_JOBS:-2}
export PATH="$QUELM_VENV/bin:$PATH"

quelm_log() { printf '==> %s\n' "$*"; }

quelm_now() { date +%s.%N; }

# Seconds since $1 (a quelm_now value), one decimal.
quelm_since() { awk -v a="$1" -v b="$(quelm_now)" 'BEGIN { printf "%.1f", b - a }'; }

# quelm_configure <build dir> <cmake args...>
# Configures once; later calls reconfigure only when the arguments changed
# (the build itself re-runs CMake when a CMakeLists.txt changed).
quelm_configure() {
  local dir="$1"
  shift
  local stamp="$dir/.quelm-configure-args"
  local wanted="$*"
  if [[ -f "$dir/CMakeCache.txt" && -f "$dir/build.ninja" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
    return 0
  fi
  quelm_log "configure $dir"
  rm -f "$stamp"
  cmake --no-warn-unused-cli -S "$QUELM_ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$QUELM_VENV/bin/python" "$@"
  printf '%s' "$wanted" >"$stamp"
}

# quelm_build <build dir>
quelm_build() {
  quelm_log "build $1"
  cmake --build "$1" --parallel "$QUELM_JOBS"
}

# The host build that the demo and the tests use.
QUELM_HOST_BUILD="$QUELM_ROOT/build/host"
QUELM_HOST_ARGS=(-DQUELM_DEVICE=host -DCMAKE_BUILD_TYPE=Release)
