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
# Stage 1: from scratch (about 62 min at 20 samples/s).
"$PY" "$HERE/train_plates.py" --out-dir "$RUN/stage1" --iters 2400 --eval-every 200 --size 256 --batch 32 --seed 1 \
    2>&1 | grep -v 'libpng warning' | tee "$RUN/stage1.log"
# Stage 2: car lettering, emblems and stickers as extra negatives; the shipped weights
# are the checkpoint after 1,000 iterations of a 1,300-iteration schedule (about 43 min).
"$PY" "$HERE/train_plates.py" --out-dir "$RUN/stage2" --init "$RUN/stage1/last.pt" --iters 1300 --stop-after 1000 \
    --warmup 100 --lr 1.5e-3 --eval-every 200 --size 256 --batch 32 --seed 2 --badge-rate 0.5 \
    2>&1 | grep -v 'libpng warning' | tee "$RUN/stage2.log"
"$PY" "$HERE/calibrate_plates.py" --weights "$RUN/stage2/last.npz" --out "$HERE/plate_weights.npz"
"$PY" "$HERE/eval_plates.py" --weights "$HERE/plate_weights.npz"
