#!/bin/sh
# Retrains the plate detector from scratch and replaces plate_weights.npz.
#
#   tools/models/plates/retrain.sh [RUN_DIR]
#
# Needs the Debian packages of tools/models/install-tool-deps.sh and the training
# photos in $HAZEON_DATA (default /work/shared/data). Checkpoints and the log go to
# RUN_DIR (default ./plate-run, outside the tree is better). Uses 4 threads for the
# network and 3 processes that make samples.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
RUN=${1:-plate-run}
PY=/usr/bin/python3
mkdir -p "$RUN"
# Idle OpenMP threads sleep instead of spinning, which matters on a shared machine;
# the network's threads already cover the BLAS calls.
export OMP_WAIT_POLICY=PASSIVE OPENBLAS_NUM_THREADS=1
"$PY" "$HERE/train_plates.py" --out-dir "$RUN" --iters 2400 --eval-every 200 --size 256 --batch 32 --seed 1 \
    2>&1 | grep -v 'libpng warning' | tee "$RUN/train.log"
"$PY" "$HERE/calibrate_plates.py" --weights "$RUN/last.npz" --out "$HERE/plate_weights.npz"
"$PY" "$HERE/eval_plates.py" --weights "$HERE/plate_weights.npz"
