"""Trains the plate detector on CPU.

    /usr/bin/python3 tools/models/plates/train_plates.py --out-dir RUN_DIR [--iters N]

Samples are made on the fly by worker processes (see platedata.py). Every
--eval-every iterations the script writes a checkpoint to RUN_DIR, folds it into
plate weights (npz, the format export_plate.py reads) and measures recall and
precision on the photos of data/plates-train held back from training.
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plateeval  # noqa: E402
import platedata  # noqa: E402
from platenet import ConvBN, PlateNet, decode_rows, detection_loss, folded_weights, make_targets, parameter_count  # noqa: E402


class Samples(torch.utils.data.IterableDataset):
    def __init__(self, maker, seed):
        super().__init__()
        self.maker = maker
        self.seed = seed

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info is not None else 0
        self.maker.rng = np.random.RandomState(self.seed * 1000 + wid)
        torch.set_num_threads(1)
        import cv2
        cv2.setNumThreads(1)
        s = self.maker.size // 8
        while True:
            img, boxes, ignore = self.maker.sample()
            heat, reg, reg_w, keep = make_targets([boxes], s, s, [ignore])
            yield torch.from_numpy(np.ascontiguousarray(img.transpose(2, 0, 1))), heat[0], reg[0], reg_w[0], keep[0]


def lr_at(it, total, base, warmup=300):
    if it < warmup:
        return base * (it + 1) / warmup
    f = (it - warmup) / max(1, total - warmup)
    return base * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * min(1.0, f))))


def torch_rows(model):
    def rows(canvas, size):
        x = torch.from_numpy(canvas.transpose(2, 0, 1)[None].astype(np.float32) / 255.0)
        with torch.no_grad():
            return decode_rows(model(x)).numpy()
    return rows


def unfold_weights(model, weights):
    """Loads folded weights (export format) into the network, batch normalisation as identity.

    The folded weights hold no batch statistics, so training from them keeps the
    normalisation layers fixed (freeze_batch_norm) and learns the convolutions and
    their biases alone.
    """
    with torch.no_grad():
        for name, module in model.named_modules():
            if isinstance(module, ConvBN):
                conv, bn = module[0], module[1]
                w = torch.from_numpy(weights[name + ".w"]).double()
                if name == "stem":
                    w = w * 255.0
                conv.weight.copy_(w.float())
                bn.weight.fill_(1.0)
                bn.bias.copy_(torch.from_numpy(weights[name + ".b"]))
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
            elif isinstance(module, torch.nn.Conv2d) and name == "out":
                module.weight.copy_(torch.from_numpy(weights["out.w"]))
                module.bias.copy_(torch.from_numpy(weights["out.b"]))


def freeze_batch_norm(model):
    for module in model.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            module.eval()
            module.weight.requires_grad_(False)


def save(model, path_pt, path_npz, extra=None):
    torch.save({"model": model.state_dict(), **(extra or {})}, path_pt)
    np.savez(path_npz, **folded_weights(model), calibration=np.array([1.0, 0.0], np.float32))


def main():
    ap = argparse.ArgumentParser(description="train the plate detector")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--iters", type=int, default=4000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--size", type=int, default=320)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--eval-every", type=int, default=500)
    ap.add_argument("--init", help="checkpoint to start from")
    ap.add_argument("--init-folded", help="folded plate weights (.npz) to start from; batch statistics stay frozen")
    ap.add_argument("--lookalike-rate", type=float, default=0.0,
                    help="share of samples with lights, burnt-in dates and street signs pasted as negatives")
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--stop-after", type=int, help="end after this many iterations of the --iters schedule")
    ap.add_argument("--badge-rate", type=float, default=0.0,
                    help="share of samples with car lettering, emblems and stickers pasted as negatives")
    ap.add_argument("--mined", nargs="+", default=[],
                    help="files of false detections on the training photos (mine_plates.py), used together")
    ap.add_argument("--hard-rate", type=float, default=0.0,
                    help="share of samples centred on a mined false detection")
    ap.add_argument("--unlabelled", help="plates nobody labelled in the training photos (JSON), ignored")
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)

    photos = platedata.labelled_photos(os.path.join(platedata.DATA, "plates-train"))
    train_photos, val_photos = platedata.split_train_val(photos)
    unlabelled = {}
    if args.unlabelled:
        with open(args.unlabelled) as f:
            unlabelled = json.load(f)
    mined = {}
    for path in args.mined:
        with open(path) as f:
            for name, entry in json.load(f).items():
                mined.setdefault(name, []).extend(entry["negatives"])
                # Plate-like regions the mining left out as probably unlabelled plates.
                if entry["ignore"]:
                    unlabelled.setdefault(name, []).extend(r[:4] for r in entry["ignore"])
    maker = platedata.SampleMaker(args.size, seed=args.seed, photos=train_photos, badge_rate=args.badge_rate,
                                  mined=mined, hard_rate=args.hard_rate, unlabelled=unlabelled,
                                  lookalike_rate=args.lookalike_rate)
    maker.preload()
    print(f"backgrounds {len(maker.backgrounds)}, train photos {len(train_photos)}, "
          f"held-back photos {len(val_photos)}, plate crops {len(maker.crops)}, mined regions {len(maker.hard)}, "
          f"photos with unlabelled plates {len(maker.unlabelled)}", flush=True)

    model = PlateNet()
    if args.init:
        model.load_state_dict(torch.load(args.init)["model"])
    if args.init_folded:
        with np.load(args.init_folded) as data:
            unfold_weights(model, {k: data[k] for k in data.files})
    model = model.to(memory_format=torch.channels_last)
    print(f"parameters {parameter_count(model)}", flush=True)
    decay = [p for n, p in model.named_parameters() if p.ndim > 1]
    no_decay = [p for n, p in model.named_parameters() if p.ndim <= 1]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 1e-4}, {"params": no_decay, "weight_decay": 0}],
                            lr=args.lr)

    loader = torch.utils.data.DataLoader(Samples(maker, args.seed), batch_size=args.batch,
                                         num_workers=args.workers, persistent_workers=True, prefetch_factor=4)
    start = time.time()
    log = open(os.path.join(args.out_dir, "log.jsonl"), "a")
    running = None
    it = 0
    for img, heat, reg, reg_w, keep in loader:
        if it >= min(args.iters, args.stop_after or args.iters):
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(it, args.iters, args.lr, args.warmup)
        x = (img.float() / 255.0).contiguous(memory_format=torch.channels_last)
        model.train()
        if args.init_folded:
            freeze_batch_norm(model)
        out = model(x)
        loss, parts = detection_loss(out, heat, reg, reg_w, keep)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        running = np.array(parts) if running is None else 0.98 * running + 0.02 * np.array(parts)
        it += 1
        if it % 50 == 0:
            el = time.time() - start
            print(f"it {it} {el / 60:.1f} min {it * args.batch / el:.1f} img/s loss heat {running[0]:.3f} "
                  f"off {running[1]:.3f} size {running[2]:.3f} lr {opt.param_groups[0]['lr']:.5f}", flush=True)
        if it % args.eval_every == 0 or it == min(args.iters, args.stop_after or args.iters):
            model.eval()
            tag = f"it{it:06d}"
            save(model, os.path.join(args.out_dir, tag + ".pt"), os.path.join(args.out_dir, tag + ".npz"),
                 {"iter": it})
            save(model, os.path.join(args.out_dir, "last.pt"), os.path.join(args.out_dir, "last.npz"), {"iter": it})
            t0 = time.time()
            res = plateeval.evaluate(torch_rows(model), val_photos, sizes=(640,))
            print(f"[held-back photos] it {it}: {plateeval.format_table(res)} ({time.time() - t0:.0f} s)", flush=True)
            log.write(json.dumps({"iter": it, "minutes": (time.time() - start) / 60,
                                  "loss": running.tolist(),
                                  "val": {str(k): v for k, v in res.items()}}) + "\n")
            log.flush()
    print(f"done: {it} iterations in {(time.time() - start) / 60:.1f} min", flush=True)


if __name__ == "__main__":
    main()
