#!/usr/bin/env bash
# Set-up, then every test:
#   format  right after set-up: the C++ and CUDA sources as clang-format
#           lays them out (.clang-format), the Python as ruff formats it, and
#           ruff's lint (pyproject.toml); scripts/format.sh fixes what it
#           reports
#   host    the host build (scripts/setup.sh) and its C++ tests (ctest)
#   python  pytest tests/python against the host build's package
#   asan    a host build under AddressSanitizer and UndefinedBehaviorSanitizer
#           (build/asan), its C++ tests, and the Python tests against its
#           modules with the sanitizer runtime preloaded into the interpreter
#   deferred the host build's C++ and Python tests again with the host layer
#           deferring each stream's work until the host waits for it
#           (HOSTCUDA_DEFERRED=1) and two emulated devices: work that relies
#           on an order CUDA does not guarantee reads stale data there
#   stress  the signal-mode SPLR cases 50 times over in deferred mode, where
#           the candidate thread's timing against the driver differs from run
#           to run
#   gpu-forms a host build with QUELM_HOST_GPU_FORMS (build/host-gpu-forms):
#           the cuda build's barrier and shuffle block reductions and its
#           64- to 256-thread half-step blocks, which the host build replaces
#           with native reductions and one warp; its C++ tests
#   cuda    the cuda build (build/cuda: nvcc, the real CUDA runtime and cuDSS;
#           _backend_torch against the PyTorch wheel's libraries and their
#           CUDA parts) compiled and linked for every architecture the project
#           supports, its ptxas report checked (no register spill, and every
#           kernel within the limits of every architecture for any block the
#           host layer accepts), and its modules imported on this machine,
#           which has no GPU
# Runs every phase it can, prints a summary and exits non-zero if any failed.
# QUELM_JOBS (default 2) sets the build parallelism and the processes the
# Python tests are spread over (pytest-xdist); QUELM_CI_CUDA_ARCHITECTURES
# (default: CMake's QUELM_CUDA_ARCHITECTURES, all supported) the architectures
# of the cuda build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUELM_ROOT"

SUMMARY=()
FAILED=0

# run_phase <name> <command...>: runs, times and records one phase; its exit
# status is left in PHASE_STATUS. Called as a plain statement, never as a
# condition, so that `set -e` holds inside the phase.
run_phase() {
  local name="$1"
  shift
  local t0
  t0=$(quelm_now)
  printf '\n==> [%s] %s\n' "$name" "$*"
  set +e
  (set -e; "$@")
  PHASE_STATUS=$?
  set -e
  if ((PHASE_STATUS == 0)); then
    SUMMARY+=("$(printf '%-12s ok      %7s s' "$name" "$(quelm_since "$t0")")")
  else
    SUMMARY+=("$(printf '%-12s FAILED  %7s s  (exit %d)' "$name" "$(quelm_since "$t0")" "$PHASE_STATUS")")
    FAILED=1
  fi
}

skip_phase() {
  SUMMARY+=("$(printf '%-12s skipped            (%s)' "$1" "$2")")
}

# Changes nothing; every check runs, so that one report lists all there is.
format_check() {
  local status=0
  quelm_clang_format --dry-run -Werror || status=1
  ruff format --check "${QUELM_PYTHON_DIRS[@]}" || status=1
  ruff check "${QUELM_PYTHON_DIRS[@]}" || status=1
  if ((status)); then
    echo "format: run ./scripts/format.sh, then fix by hand what its last check still lists"
  fi
  return "$status"
}

ctest_dir() {
  ctest --test-dir "$1" --output-on-failure --parallel "$QUELM_JOBS" --timeout 900
}

python_tests() {
  local have_tests
  have_tests=$(find tests/python -name 'test_*.py' -o -name '*_test.py' 2>/dev/null | head -n 1)
  set +e
  PYTHONPATH="$QUELM_HOST_BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$QUELM_VENV/bin/python" -m pytest tests/python -ra -p no:cacheprovider -n "$QUELM_JOBS"
  local status=$?
  set -e
  # pytest's 5 means it collected nothing; that is a pass only when there
  # is really no test file.
  if ((status == 5)) && [[ -z "$have_tests" ]]; then
    echo "no Python tests yet"
    return 0
  fi
  return "$status"
}

# One sanitizer build serves the C++ tests and the Python modules. No
# _backend_torch: PyTorch's own libraries are not instrumented, and its tests
# are left out of the sanitizer run (asan_python_tests).
asan_build() {
  quelm_configure build/asan -DQUELM_DEVICE=host -DQUELM_SANITIZE=ON -DQUELM_BUILD_PYTHON=ON \
    -DQUELM_BUILD_TORCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  quelm_build build/asan
}

asan_tests() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest_dir build/asan
}

# The Python tests against build/asan's modules. The interpreter is not
# instrumented, so the sanitizer runtimes of the compiler that built the
# modules are preloaded: they must come first in the process. CPython and
# NumPy keep memory until exit by design, so leak detection is off here (the
# C++ tests above keep it on). PYTHONMALLOC=malloc puts Python's objects on
# the sanitizer's heap, where its checks see them too. Deselected: the torch
# tests (there is no _backend_torch in this build), the sharded solves of
# test_torch_distributed.py (their ranks are spawned interpreters that load
# torch.distributed's uninstrumented libraries under the preloaded runtimes;
# the kernels they run are those of the one-process solves run here), and the
# 1000 x 800 solves and the SPLR solve past the Hessian key limit (46340 x 3),
# which take minutes each under the sanitizers and run the same code as the
# smaller sizes.
asan_python_tests() {
  local compiler runtimes
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)
  runtimes="$("$compiler" -print-file-name=libasan.so) $("$compiler" -print-file-name=libubsan.so)"
  LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=${QUELM_PYTHON_ASAN_OPTIONS:-detect_leaks=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    PYTHONPATH="$QUELM_ROOT/build/asan/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$QUELM_VENV/bin/python" -m pytest tests/python -ra -p no:cacheprovider -n "$QUELM_JOBS" \
    --ignore=tests/python/test_torch_frontend.py --ignore=tests/python/test_torch_current_stream.py \
    --ignore=tests/python/test_torch_distributed.py \
    -k "not torch and not 1000-800 and not past_the_hessian_key_limit"
}

# The deferred host layer reorders nothing that CUDA orders, so a test that
# fails only here relies on an order that a GPU does not promise.
deferred_tests() {
  local status=0
  HOSTCUDA_DEFERRED=1 HOSTCUDA_DEVICE_COUNT=2 ctest_dir "$QUELM_HOST_BUILD" || status=1
  HOSTCUDA_DEFERRED=1 HOSTCUDA_DEVICE_COUNT=2 python_tests || status=1
  return "$status"
}

# The candidate's signal reaches the driver at a point that depends on the
# threads' timing; repeated runs cover more of those points.
stress_tests() {
  HOSTCUDA_DEFERRED=1 "$QUELM_HOST_BUILD/quelm_core_tests" \
    --gtest_filter='RulesAndCandidates/SolveSplrCases.*signal*' --gtest_repeat=50 --gtest_brief=1
}

# No Python modules: the kernels they run are the ones the C++ tests run.
gpu_forms_build() {
  quelm_configure build/host-gpu-forms "${QUELM_HOST_ARGS[@]}" -DQUELM_HOST_GPU_FORMS=ON -DQUELM_BUILD_PYTHON=OFF
  quelm_build build/host-gpu-forms
}

cuda_build() {
  local architectures=()
  if [[ -n "${QUELM_CI_CUDA_ARCHITECTURES:-}" ]]; then
    architectures=(-DQUELM_CUDA_ARCHITECTURES="$QUELM_CI_CUDA_ARCHITECTURES")
  fi
  quelm_configure build/cuda -DQUELM_DEVICE=cuda "${architectures[@]}" -DCMAKE_CUDA_FLAGS=-Xptxas=-v \
    -DQUELM_BUILD_TESTS=OFF -DQUELM_BUILD_TORCH=ON -DCMAKE_BUILD_TYPE=Release
  # ptxas reports a kernel only when it compiles it: the core library's
  # objects are compiled afresh every run, so that the report is complete.
  rm -rf build/cuda/CMakeFiles/quelm_core.dir
  quelm_build build/cuda 2>&1 | tee build/cuda/ptxas.log
}

# Reads ptxas's report of every kernel of ours for every architecture. Fails
# on a spill, and on a kernel that could not launch with a block the host
# layer accepts (1024 threads) on some architecture: more than 64 registers
# per thread (64 Ki registers per block on all of them) or more than 48 KiB
# of static shared memory. The library kernels (CUB's, thrust's) are left
# out: they launch with block sizes of their own, tuned per architecture.
cuda_resource_check() {
  cuda_architectures_check
  awk '
    /Compiling entry function/ {
      kernel = $0; sub(/.*Compiling entry function /, "", kernel)
      entry = kernel !~ /^._ZN(3cub|6thrust)/
    }
    entry && match($0, /[0-9]+ bytes spill (stores|loads)/) && substr($0, RSTART, RLENGTH) + 0 > 0 {
      printf "spill in %s: %s\n", kernel, $0; bad = 1
    }
    entry && match($0, /Used [0-9]+ registers/) {
      registers = substr($0, RSTART + 5, RLENGTH - 15) + 0
      shared = match($0, /[0-9]+ bytes smem/) ? substr($0, RSTART, RLENGTH) + 0 : 0
      if (registers * 1024 > 65536) {
        printf "%s: %d registers per thread, too many for a block of 1024 threads\n", kernel, registers; bad = 1
      }
      if (shared > 48 * 1024) { printf "%s: %d bytes of static shared memory\n", kernel, shared; bad = 1 }
      ++kernels
      if (registers > most) { most = registers; worst = kernel }
      entry = 0
    }
    END {
      if (kernels == 0) { print "no ptxas report in the build log"; exit 1 }
      printf "%d kernel compilations checked; most registers per thread: %d, %s\n", kernels, most, worst
      exit bad
    }' build/cuda/ptxas.log
}

# Every architecture the build was configured for must show in ptxas's
# report: a build that compiled only some of them would pass the resource
# check above on the others' silence.
cuda_architectures_check() {
  local configured compiled missing=""
  configured=$(sed -n 's/^QUELM_CUDA_ARCHITECTURES:[A-Z]*=//p' build/cuda/CMakeCache.txt | tr ';' '\n' |
    grep -o '^[0-9]*' | sort -u)
  compiled=$(grep -o "for 'sm_[0-9]*'" build/cuda/ptxas.log | grep -o '[0-9]*' | sort -u)
  for arch in $configured; do
    grep -qx "$arch" <<<"$compiled" || missing+=" sm_$arch"
  done
  if [[ -z "$configured" || -n "$missing" ]]; then
    echo "ptxas compiled no kernel for:${missing:- (no architecture configured)}"
    return 1
  fi
  echo "ptxas reports every configured architecture:" $(sed 's/^/sm_/' <<<"$configured")
}

cuda_import() {
  # No GPU and no driver here: the module must still load (static CUDA
  # runtime, cuDSS from the wheel through its RPATH).
  PYTHONPATH="$QUELM_ROOT/build/cuda/python" "$QUELM_VENV/bin/python" -c \
    'import quelm, quelm._core as c, quelm._backend_numpy as m; print("imported", m.__file__, c.__file__)'
  # The torch module loads beside torch's CUDA libraries; with no GPU its
  # first conversion to a CUDA tensor fails in PyTorch, as a Python error.
  PYTHONPATH="$QUELM_ROOT/build/cuda/python" "$QUELM_VENV/bin/python" -c '
import torch
import quelm._backend_torch as m
print("imported", m.__file__)
try:
    m.torch.sinkhorn_bcd(torch.ones(2, 2), torch.ones(2), torch.ones(2), 0.1)
except RuntimeError as error:
    print("no GPU:", type(error).__name__, str(error).splitlines()[0])
else:
    assert torch.cuda.is_available(), "a solve without a GPU"
'
}

run_phase setup "$QUELM_ROOT/scripts/setup.sh"
if ((PHASE_STATUS == 0)); then
  run_phase format format_check
  run_phase host-ctest ctest_dir "$QUELM_HOST_BUILD"
  run_phase pytest python_tests
  run_phase deferred deferred_tests
  run_phase stress stress_tests
else
  skip_phase format "setup failed"
  skip_phase host-ctest "setup failed"
  skip_phase pytest "setup failed"
  skip_phase deferred "setup failed"
  skip_phase stress "setup failed"
fi

if [[ -x "$QUELM_VENV/bin/cmake" ]]; then
  run_phase gpu-forms-build gpu_forms_build
  if ((PHASE_STATUS == 0)); then
    run_phase gpu-forms-ctest ctest_dir build/host-gpu-forms
  else
    skip_phase gpu-forms-ctest "build failed"
  fi
  run_phase asan-build asan_build
  if ((PHASE_STATUS == 0)); then
    run_phase asan-ctest asan_tests
    run_phase asan-pytest asan_python_tests
  else
    skip_phase asan-ctest "build failed"
    skip_phase asan-pytest "build failed"
  fi
  run_phase cuda-build cuda_build
  if ((PHASE_STATUS != 0)); then
    skip_phase cuda-resources "build failed"
    skip_phase cuda-import "build failed"
  elif [[ ! -f src/bindings.cpp ]]; then
    skip_phase cuda-import "no src/bindings.cpp yet"
  else
    run_phase cuda-resources cuda_resource_check
    run_phase cuda-import cuda_import
  fi
else
  skip_phase gpu-forms "no Python environment"
  skip_phase asan "no Python environment"
  skip_phase cuda "no Python environment"
fi

printf '\n==> summary\n'
printf '  %s\n' "${SUMMARY[@]}"
if ((FAILED)); then
  echo "test.sh: FAILED"
  exit 1
fi
echo "test.sh: all phases passed"
