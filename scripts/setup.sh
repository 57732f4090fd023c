#!/usr/bin/env bash
# Everything a fresh machine needs, then the host build (build/host):
#   1. system packages (apt-get, only those missing),
#   2. the project's virtual environment .venv (pip, only when the
#      requirements changed),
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
stamp="$QUELM_VENV/.quelm-requirements"
wanted=$(cat requirements*.txt <("$QUELM_VENV/bin/python" -VV) | sha256sum | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  requirements=()
  for file in requirements*.txt; do
    requirements+=(-r "$file")
  done
  quelm_log "pip install ${requirements[*]}"
  "$QUELM_VENV/bin/python" -m pip install --disable-pip-version-check --no-input -q "${requirements[@]}"
  printf '%s' "$wanted" >"$stamp"
fi
quelm_log "python environment ready ($(quelm_since "$t0") s)"

# ---------------------------------------------------------------------------
# 3. Host build
# ---------------------------------------------------------------------------
t0=$(quelm_now)
quelm_configure "$QUELM_HOST_BUILD" "${QUELM_HOST_ARGS[@]}"
quelm_build "$QUELM_HOST_BUILD"
quelm_log "host build ready in build/host ($(quelm_since "$t0") s)"
