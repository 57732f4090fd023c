#!/usr/bin/env bash
# Set-up and host build (scripts/setup.sh), then one real solve:
# examples/demo.py on the built package. Arguments go to the demo
# (./scripts/demo.sh --n 500 --m 500 --reg 0.05).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$QUELM_ROOT/scripts/setup.sh"

quelm_log "python examples/demo.py $*"
cd "$QUELM_ROOT"
PYTHONPATH="$QUELM_HOST_BUILD/python${PYTHONPATH:+:$PYTHONPATH}" exec "$QUELM_VENV/bin/python" examples/demo.py "$@"
