#!/usr/bin/env bash
# Formats the tree in place: clang-format (.clang-format) over the C++ and
# CUDA sources, then ruff's automatic lint fixes (sorted imports, unused
# imports, ...) and its formatter over the Python (pyproject.toml). Ends with
# `ruff check`, which lists what only a hand edit fixes. The format phase of
# scripts/test.sh checks the same. Needs the environment of scripts/setup.sh.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUELM_ROOT"

if ! command -v ruff >/dev/null || ! command -v clang-format >/dev/null; then
  echo "format.sh: ruff (.venv) or clang-format missing; run ./scripts/setup.sh first" >&2
  exit 1
fi

quelm_log "clang-format ${QUELM_CXX_DIRS[*]}"
quelm_clang_format -i
quelm_log "ruff ${QUELM_PYTHON_DIRS[*]}"
# The fixes first (they may leave lines to re-wrap), the formatter next, and
# the final check reports what remains.
ruff check --fix --exit-zero --quiet "${QUELM_PYTHON_DIRS[@]}"
ruff format "${QUELM_PYTHON_DIRS[@]}"
ruff check "${QUELM_PYTHON_DIRS[@]}"
