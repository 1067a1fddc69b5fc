"""A short tour of quorvane's native modules."""

import math

import numpy as np

from quorvane._shared.lumivex import lumivex


def show_lumivex():
    print("lumivex(x): exponent-field approximation of e^x")
    print(f"{'x':>8} {'lumivex(x)':>14} {'float64 variant':>16} {'math.exp(x)':>14}")
    for x in (-10.0, -1.0, -0.5, 0.0, 0.5, 1.0, 10.0):
        print(f"{x:8.2f} {lumivex(x):14.6g} {lumivex['float64_t'](x):16.6g} {math.exp(x):14.6g}")
    print("variants:", ", ".join(f"{key} -> {fn.__name__}"
                                 for key, fn in lumivex.__signatures__.items()))


def show_rank_filter():
    # rank_filter.median drives brennik through the tuned median kernel
    # module rank_median (built by tools/demo.sh and put on PYTHONPATH).
    from rank_filter import disk, median as median_filter

    print("rank_filter: 5x5 disk median of a noisy 64x64 uint8 ramp")
    rng = np.random.default_rng(2024)
    ramp = np.add.outer(np.arange(64), np.arange(64)).astype(np.uint8) * 2
    noisy = ramp.copy()
    spikes = rng.random(ramp.shape) < 0.1
    noisy[spikes] = rng.choice(np.array([0, 255], dtype=np.uint8), size=int(spikes.sum()))
    footprint = disk(2)
    median = median_filter(noisy, footprint)
    inner = (slice(2, -2), slice(2, -2))
    error_before = np.abs(noisy.astype(int) - ramp)[inner]
    error_after = np.abs(median.astype(int) - ramp)[inner]
    print(f"  footprint cells: {int(footprint.sum())}, salt-and-pepper pixels: {int(spikes.sum())}")
    print(f"  mean |error| away from the border: {error_before.mean():.2f} noisy, "
          f"{error_after.mean():.2f} filtered")
    print(f"  pixels off by more than 8: {int((error_before > 8).sum())} noisy, "
          f"{int((error_after > 8).sum())} filtered")
    print("  row 32, columns 28-35:", " ".join(f"{v:3d}" for v in median[32, 28:36]))


def show_orb_loop():
    from quorvane.feature.tavrick import POS, _orb_loop

    print("_orb_loop: rotated binary tests of ORB on a 256x256 float32 image")
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:256, 0:256]
    image = (np.sin(x / 9.0) * np.cos(y / 13.0) + 0.1 * rng.standard_normal((256, 256))).astype(
        np.float32)
    keypoints = np.array([[64, 64], [128, 128], [190, 70], [100, 200]], dtype=np.intp)
    orientations = np.array([0.0, np.pi / 2, 1.0, -2.5], dtype=np.float32)
    table = _orb_loop(image, keypoints, orientations)
    print(f"  {len(keypoints)} keypoints x {POS.shape[0]} point pairs -> {table.shape} "
          f"{table.dtype} table")
    for (row, col), angle, bits in zip(keypoints, orientations, table):
        packed = np.packbits(bits).tobytes().hex()
        print(f"  ({row:3d}, {col:3d}) at {angle:+.2f} rad: {bits.sum():3d} ones, {packed[:24]}...")
    double = _orb_loop["float64_t"](image.astype(np.float64), keypoints,
                                    orientations.astype(np.float64))
    print(f"  float64 variant differs in {int((double != table).sum())} of {table.size} tests")


if __name__ == "__main__":
    show_lumivex()
    print()
    show_rank_filter()
    print()
    show_orb_loop()
