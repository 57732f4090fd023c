#!/usr/bin/env bash
# The project set-up (scripts/setup.sh), then the peers the benchmarks and the
# picture example compare against (bench/requirements.txt: POT, OTT-JAX with
# JAX, matplotlib, tqdm), installed into .venv with the project's own pins as
# constraints. Idempotent: a stamp skips pip when nothing changed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUELM_ROOT"

"$QUELM_ROOT/scripts/setup.sh"

stamp="$QUELM_VENV/.quelm-bench-requirements"
wanted=$(cat bench/requirements.txt requirements.txt | sha256sum | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  t0=$(quelm_now)
  quelm_log "pip install -r bench/requirements.txt"
  "$QUELM_VENV/bin/python" -m pip install --disable-pip-version-check --no-input -q \
    -c requirements.txt -r bench/requirements.txt
  printf '%s' "$wanted" >"$stamp"
  quelm_log "benchmark peers ready ($(quelm_since "$t0") s)"
fi
