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
# RETRAIN_CHECK=1 runs every stage for 20 iterations only: a check that the whole
# script goes through, not a model to ship.
train() {
    stage=$1
    shift
    check=""
    [ -n "${RETRAIN_CHECK:-}" ] && check="--stop-after 20"
    # shellcheck disable=SC2086
    "$PY" "$HERE/train_plates.py" --out-dir "$RUN/$stage" --size 256 --batch 32 "$@" $check \
        2>&1 | grep -v 'libpng warning' | tee "$RUN/$stage.log"
}
# The false detections of a stage's calibrated weights on the training photos
# (extra arguments go to mine_plates.py).
mine() {
    stage=$1
    shift
    "$PY" "$HERE/calibrate_plates.py" --weights "$RUN/$stage/last.npz" --out "$RUN/$stage/calibrated.npz"
    "$PY" "$HERE/mine_plates.py" --weights "$RUN/$stage/calibrated.npz" --out "$RUN/$stage/mined.json" "$@"
}
# Stage 1: from scratch.
train stage1 --iters 2400 --eval-every 200 --seed 1
# Stage 2: car lettering, emblems and stickers as extra negatives, 1,000 iterations of a
# 1,300-iteration schedule.
train stage2 --init "$RUN/stage1/last.pt" --iters 1300 --stop-after 1000 --warmup 100 --lr 1.5e-3 \
    --eval-every 200 --seed 2 --badge-rate 0.5
# Stages 3 to 5: 40 % of the samples centred on the false detections that the previous
# stage's calibrated weights make on the training photos (mined anew before each stage and
# kept from the stages before); plates nobody labelled are left out of the loss.
MINED=""
prev=stage2
for n in 3 4 5; do
    mine $prev
    MINED="$MINED $RUN/$prev/mined.json"
    if [ $n = 3 ]; then iters=1400; every=200; else iters=3000; every=250; fi
    # shellcheck disable=SC2086
    train stage$n --init "$RUN/$prev/last.pt" --iters $iters --warmup 100 --lr 1e-3 --eval-every $every \
        --seed $n --badge-rate 0.5 --hard-rate 0.4 --mined $MINED --unlabelled "$HERE/unlabelled_plates.json"
    prev=stage$n
done
# Stage 6: from stage 5's folded weights (batch statistics frozen), with tail and brake
# lights, burnt-in dates and street signs pasted as negatives, and the false detections
# mined at four sizes of the training photos and on the plate-free background pictures.
mine stage5 --scales 0.6,1,2,3 --backgrounds
train stage6 --init-folded "$RUN/stage5/last.npz" --iters ${STAGE6_ITERS:-2000} --warmup 100 --lr 5e-4 \
    --eval-every 250 --seed 6 --badge-rate 0.5 --lookalike-rate 0.5 --hard-rate 0.4 \
    --mined "$RUN/stage5/mined.json" --unlabelled "$HERE/unlabelled_plates.json"
prev=stage6
# A check run leaves the shipped weights alone.
OUT="$HERE/plate_weights.npz"
[ -n "${RETRAIN_CHECK:-}" ] && OUT="$RUN/plate_weights.npz"
"$PY" "$HERE/calibrate_plates.py" --weights "$RUN/$prev/last.npz" --out "$OUT"
"$PY" "$HERE/eval_plates.py" --weights "$OUT"
