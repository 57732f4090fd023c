#!/usr/bin/env bash
# Everything a fresh machine needs, then the host build (build/host):
#   1. system packages (apt-get, only those missing),
#   2. the project's virtual environment .venv (pip, only when the
#      requirements changed; wheels kept in a wheelhouse outside the
#      checkout, QUELM_WHEELHOUSE, default ~/.cache/quelm/wheelhouse),
#   3. configure (once) and build build/host.
# Idempotent; a second run with nothing changed takes a few seconds.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUELM_ROOT"

# ---------------------------------------------------------------------------
# 1. System packages
# ---------------------------------------------------------------------------
# g++ and the CUDA toolkit (nvcc, CCCL, NVTX) come with the machine; the
# packages below are what the host device layer and the tests add.
APT_PACKAGES=(
  clang-format          # the format phase of test.sh and scripts/format.sh
  g++
  git
  libboost-context-dev  # fibers of the host device layer
  libsuitesparse-dev    # CHOLMOD, behind the host layer's cuDSS calls
  libopenblas0-pthread  # BLAS for CHOLMOD's supernodal factorization: 4x the reference BLAS
  libgtest-dev          # C++ tests
  ninja-build
)

PYTHON=${QUELM_PYTHON:-}
if [[ -z "$PYTHON" ]]; then
  for candidate in /root/.pyenv/versions/3.12.1/bin/python3.12 "$(command -v python3.12 || true)" "$(command -v python3 || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then
      PYTHON="$candidate"
      break
    fi
  done
fi
# A distribution's own python3 makes virtual environments only with its venv package.
if [[ -z "$PYTHON" || "$PYTHON" == /usr/bin/* ]]; then
  APT_PACKAGES+=(python3 python3-venv python3-dev)
  PYTHON=${PYTHON:-/usr/bin/python3}
fi

t0=$(quelm_now)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  quelm_log "apt-get install ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    SUDO=(sudo)
  fi
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
quelm_log "system packages ready ($(quelm_since "$t0") s)"

# ---------------------------------------------------------------------------
# 2. Python environment
# ---------------------------------------------------------------------------
t0=$(quelm_now)
if [[ -d "$QUELM_VENV" ]] && ! "$QUELM_VENV/bin/python" -c "" 2>/dev/null; then
  quelm_log "removing broken $QUELM_VENV"
  rm -rf "$QUELM_VENV"
fi
if [[ ! -x "$QUELM_VENV/bin/python" ]]; then
  quelm_log "create $QUELM_VENV from $PYTHON"
  "$PYTHON" -m venv "$QUELM_VENV"
fi
# The wheels live in a wheelhouse outside the checkout, so that a fresh clone
# (CI's, say) installs offline: PyTorch with its CUDA libraries is about 3 GB
# of wheels, and pip's own HTTP cache stays empty with this index, which sends
# no caching headers. A wheelhouse stamp per requirements set skips even the
# resolution against the index once every wheel is there.
QUELM_WHEELHOUSE=${QUELM_WHEELHOUSE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelm/wheelhouse}
stamp="$QUELM_VENV/.quelm-requirements"
wanted=$(cat requirements*.txt <("$QUELM_VENV/bin/python" -VV) | sha256sum | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  requirements=()
  for file in requirements*.txt; do
    requirements+=(-r "$file")
  done
  pip_flags=(--disable-pip-version-check --no-input -q)
  mkdir -p "$QUELM_WHEELHOUSE"
  (
    # Two checkouts setting up at once share the wheelhouse.
    flock 9
    complete="$QUELM_WHEELHOUSE/.quelm-complete-$wanted"
    if [[ ! -f "$complete" ]]; then
      t1=$(quelm_now)
      quelm_log "pip download ${requirements[*]} into $QUELM_WHEELHOUSE"
      "$QUELM_VENV/bin/python" -m pip download "${pip_flags[@]}" -d "$QUELM_WHEELHOUSE" "${requirements[@]}"
      touch "$complete"
      quelm_log "wheels downloaded ($(quelm_since "$t1") s, wheelhouse $(du -sh "$QUELM_WHEELHOUSE" | cut -f1))"
    fi
    t1=$(quelm_now)
    quelm_log "pip install ${requirements[*]} from the wheelhouse"
    "$QUELM_VENV/bin/python" -m pip install "${pip_flags[@]}" --no-index --find-links "$QUELM_WHEELHOUSE" \
      "${requirements[@]}"
    quelm_log "installed ($(quelm_since "$t1") s, .venv $(du -sh "$QUELM_VENV" | cut -f1))"
  ) 9>"$QUELM_WHEELHOUSE/.lock"
  printf '%s' "$wanted" >"$stamp"
fi
quelm_log "python environment ready ($(quelm_since "$t0") s)"

# ---------------------------------------------------------------------------
# 3. Host build
# ---------------------------------------------------------------------------
t0=$(quelm_now)
# The torch module is required here: the tests use it, and a silent skip
# would only show as an import error later.
quelm_configure "$QUELM_HOST_BUILD" "${QUELM_HOST_ARGS[@]}" -DQUELM_BUILD_TORCH=ON
quelm_build "$QUELM_HOST_BUILD"
quelm_log "host build ready in build/host ($(quelm_since "$t0") s)"
