#!/usr/bin/env bash
# Set-up with the example's extra packages (scripts/setup-bench.sh: POT and
# matplotlib among them), then examples/plot_point_clouds.py on the host
# build: two point clouds solved with quelm.solve and POT, two PNG files in
# examples/figures. Arguments go to the example (--n 300 --reg 1e-3 ...).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$QUELM_ROOT/scripts/setup-bench.sh"

quelm_log "python examples/plot_point_clouds.py $*"
cd "$QUELM_ROOT"
PYTHONPATH="$QUELM_HOST_BUILD/python${PYTHONPATH:+:$PYTHONPATH}" exec "$QUELM_VENV/bin/python" examples/plot_point_clouds.py "$@"
