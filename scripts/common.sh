# Helpers shared by setup.sh, demo.sh, format.sh and test.sh (sourced, not run).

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

# What format.sh rewrites and the format phase of test.sh checks: the C++ and
# CUDA sources (style in .clang-format) and the Python (ruff, configured in
# pyproject.toml). Paths are relative to QUELM_ROOT.
QUELM_CXX_DIRS=(src hostcuda tests/cpp bench)
QUELM_PYTHON_DIRS=(python tests/python bench examples)

# .clang-format was settled with clang-format 14 (Debian's clang-format
# package, which CI installs too); other versions lay out some lines
# differently.
QUELM_CLANG_FORMAT_MAJOR=14

# quelm_clang_format <clang-format args...>: runs clang-format over every C++
# and CUDA source, after a warning when its version is not the one the style
# was settled with.
quelm_clang_format() {
  local version
  version=$(clang-format --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
  if [[ "$version" != "$QUELM_CLANG_FORMAT_MAJOR" ]]; then
    printf 'warning: clang-format %s, not %s: some lines may be laid out differently\n' \
      "${version:-(unknown)}" "$QUELM_CLANG_FORMAT_MAJOR" >&2
  fi
  find "${QUELM_CXX_DIRS[@]}" -type f \( -name '*.cu' -o -name '*.cuh' -o -name '*.h' -o -name '*.cpp' \) -print0 |
    sort -z | xargs -0 -r clang-format "$@"
}
