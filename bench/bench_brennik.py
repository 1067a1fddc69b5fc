"""Throughput of the rank-filter engine brennik (its _core, driven by the
example kernel modules) against SciPy's and OpenCV's median filters,
measured in one run. A benchmark, not a test.

Run bench/setup.sh once, then:  bench/.venv/bin/python bench/bench_brennik.py

Prints megapixels per second of
  - _core with the trivial "population" kernel of rank_kernels (the
    engine's own cost: the sweep, the edge updates and one kernel call per
    pixel) and with the tuned median kernel of rank_median,
  - scipy.ndimage.median_filter with the same footprint,
  - cv2.medianBlur for the square footprints (it only takes square windows,
    and for uint16 only the sizes 3 and 5),
for 3x3, 15x15 and 31x31 disk and square footprints on 2048 x 2048 uint8 and
uint16 images, then the two target rows on a real photograph of about 3
megapixels (8-bit grayscale).

A second table sets the population and median kernels with bin_count at the
image type's full range (256 or 65536) against the same image with a smaller
bin_count that still covers its values (128 for 7-bit uint8 data, 4096 for
the 12-bit uint16 image): the engine then keeps every histogram index below
bin_count whatever the image holds during the sweep. Its last row is a
sparse large footprint with unreached large values: a 1001 x 1001 footprint
of two cells (the top and the bottom of its middle column) on an 800 x 600
uint8 image whose rows 100 to 499, which no window reaches, hold 255, with
bin_count 100 against 256. Below the full range the engine first makes sure
that every value some window counts has a bin, so that row shows what the
check costs when large values lie within the footprint's bounding box but
out of its cells' reach.

Arguments name the tables to run, all three by default: "engine" (the
speeds against SciPy and OpenCV), "bins" (the bin_count table) and
"targets" (the photograph).

Every timing is the minimum over several rounds, and the contenders of one
row are measured in turn within each round, so that a change in the load of
the machine reaches all of them alike. All three run on one thread: _core
never starts threads, OpenCV is set to one thread (its default is shown in
the target rows too) and SciPy's median filter is single-threaded.
"""

import os
import sys
import time

# NumPy's BLAS threads are of no use here and only spin on other cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.environ.get("QUORVANE_BENCH_SITE", os.path.join(HERE, "build", "site"))
PHOTO = os.environ.get("QUORVANE_BENCH_PHOTO_GRAY",
                       os.path.join(HERE, "build", "data", "photo-gray.png"))
sys.path[:0] = [SITE, os.path.join(SITE, "examples")]

try:
    import cv2
    import scipy
    import scipy.ndimage as ndi
    from PIL import Image

    import rank_kernels
    import rank_median
    from rank_filter import disk
except ImportError as error:
    sys.exit(f"{error}: run bench/setup.sh first, then this script with bench/.venv/bin/python")

SIDE = 2048
ROUNDS = 3
# SciPy's filter takes seconds per megapixel for the larger footprints; it is
# timed on a band of the image that many rows high (megapixels per second
# do not depend on the band's height).
SCIPY_BAND_ROWS = {3: SIDE, 15: 512, 31: 128}


def best_time(function, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def race(contenders, rounds=ROUNDS):
    """Minimum seconds of each (name, function, pixels) contender, measured in
    turn within each round; returns {name: megapixels per second}."""
    seconds = {name: float("inf") for name, _, _ in contenders}
    for name, function, _ in contenders:
        function()  # warm up: page in the output, load the code
    for _ in range(rounds):
        for name, function, _ in contenders:
            seconds[name] = min(seconds[name], best_time(function, 1))
    return {name: pixels / seconds[name] / 1e6 for name, _, pixels in contenders}, seconds


def full_range(image):
    return 256 if image.dtype == np.uint8 else 65536


def core_runner(kind, image, footprint, bins=None):
    """_core with the "population" kernel of rank_kernels or the tuned median
    of rank_median, the output made once, outside the timing; `bins` defaults
    to the full range of the image type."""
    out = np.empty(image.shape + (1,), dtype=image.dtype)
    bins = full_range(image) if bins is None else bins
    footprint = np.ascontiguousarray(footprint, dtype=bool)
    if kind == "median":
        return lambda: rank_median.median(image, footprint, out, bins=bins)
    return lambda: rank_kernels.rank_filter(kind, image, footprint, out, bins=bins)


def scipy_runner(image, footprint):
    return lambda: ndi.median_filter(image, footprint=footprint, mode="nearest")


def cv2_runner(image, size):
    return lambda: cv2.medianBlur(image, size)


def load_photo():
    if not os.path.exists(PHOTO):
        sys.exit(f"{PHOTO} is missing: run bench/setup.sh")
    return np.asarray(Image.open(PHOTO).convert("L"))


def test_images(photo):
    """2048 x 2048 images made from the photograph: uint8 as it is, uint16 as
    12-bit data (the photograph times 16 plus a little noise), the range of
    a typical camera's raw values."""
    u8 = np.asarray(Image.fromarray(photo).resize((SIDE, SIDE), Image.LANCZOS))
    noise = np.random.default_rng(0).integers(0, 16, size=u8.shape)
    u16 = (u8.astype(np.uint16) * 16 + noise).astype(np.uint16)
    return {"uint8": u8, "uint16": u16}


def ratio(a, b):
    return f"{a / b:7.2f}x" if a is not None and b is not None else f"{'-':>8}"


def bin_counts(images):
    """The population and median kernels with bin_count at the full range and
    below it."""
    smaller = {"uint8": images["uint8"] // 2, "uint16": images["uint16"]}
    bins = {"uint8": 128, "uint16": 4096}
    print("Megapixels per second with bin_count at the type's full range and below it "
          f"(best of {2 * ROUNDS}); ratios are below over full:")
    header = (f"{'image':7} {'footprint':16} {'bins':>11} {'population':>17} {'ratio':>8} "
              f"{'median':>17} {'ratio':>8}")
    print(header)
    print("-" * len(header))
    for dtype, image in smaller.items():
        for size, shape, footprint in ((3, "square", np.ones((3, 3), bool)),
                                       (15, "disk", disk(7)), (31, "disk", disk(15))):
            bins_row(f"{size}x{size} {shape}", image, footprint, bins[dtype], 2 * ROUNDS)
    image, footprint, below = sparse_footprint_case()
    bins_row("1001x1001 sparse", image, footprint, below, 2 * ROUNDS)


def sparse_footprint_case():
    """The sparse large footprint with unreached large values (see the
    module's docstring): image, footprint and the bin_count below 256."""
    footprint = np.zeros((1001, 1001), bool)
    footprint[[0, -1], 500] = True
    image = np.random.default_rng(1).integers(0, 100, (600, 800), dtype=np.uint8)
    image[100:500] = 255
    return image, footprint, 100


def bins_row(label, image, footprint, below, rounds):
    """One row of the bin_count table: both kernels, at the full range and
    with bin_count `below`."""
    contenders = []
    for kind in ("population", "median"):
        contenders += [
            (f"{kind} full", core_runner(kind, image, footprint), image.size),
            (f"{kind} below", core_runner(kind, image, footprint, below), image.size),
        ]
    speeds, _ = race(contenders, rounds=rounds)
    columns = [f"{speeds[f'{kind} full']:8.2f} {speeds[f'{kind} below']:8.2f} "
               f"{ratio(speeds[f'{kind} below'], speeds[f'{kind} full'])}"
               for kind in ("population", "median")]
    print(f"{str(image.dtype):7} {label:16} {f'{full_range(image)}/{below}':>11} "
          f"{columns[0]} {columns[1]}", flush=True)


def main():
    # One core for the whole run: the single-threaded contenders then do not
    # migrate between cores (and caches) while they are timed.
    default_threads = cv2.getNumThreads()
    cores = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    if cores:
        os.sched_setaffinity(0, {max(cores)})
    cv2.setNumThreads(1)
    photo = load_photo()
    images = test_images(photo)
    print(f"brennik _core via rank_kernels and rank_median ({rank_median.SIMD}); NumPy {np.__version__}, SciPy {scipy.__version__}, "
          f"OpenCV {cv2.__version__} (1 thread)")
    print(f"Images: {SIDE} x {SIDE}, made from the photograph {PHOTO} "
          f"({photo.shape[1]} x {photo.shape[0]}); uint16 holds 12-bit values.")
    print(f"Megapixels per second, best of {ROUNDS}; ratios are _core median over the "
          "other's speed (above 1 is faster).")
    print("SciPy is timed on a band of the image for the larger footprints "
          f"({', '.join(f'{s}x{s}: {r} rows' for s, r in SCIPY_BAND_ROWS.items())}).")
    tables = sys.argv[1:] or ["engine", "bins", "targets"]
    if "engine" in tables:
        print()
        engine_speeds(images)
    if "bins" in tables:
        print()
        bin_counts(images)
    if "targets" in tables:
        print()
        targets(photo, cores, default_threads)


def engine_speeds(images):
    """_core against SciPy's and OpenCV's median filters."""
    header = (f"{'image':7} {'footprint':12} {'cells':>5} {'population':>10} {'median':>9} "
              f"{'scipy':>9} {'vs scipy':>8} {'medianBlur':>10} {'vs cv2':>8}")
    print(header)
    print("-" * len(header))
    notes = []
    for dtype, image in images.items():
        for size in (3, 15, 31):
            radius = size // 2
            for shape, footprint in (("disk", disk(radius)), ("square", np.ones((size, size), bool))):
                band = image[:SCIPY_BAND_ROWS[size]]
                contenders = [
                    ("population", core_runner("population", image, footprint), image.size),
                    ("median", core_runner("median", image, footprint), image.size),
                    ("scipy", scipy_runner(band, footprint), band.size),
                ]
                cv2_ok = shape == "square" and (dtype == "uint8" or size <= 5)
                if cv2_ok:
                    contenders.append(("cv2", cv2_runner(image, size), image.size))
                speeds, _ = race(contenders, rounds=ROUNDS if size < 31 or dtype == "uint8" else 2)
                median = speeds["median"]
                cv2_speed = speeds.get("cv2")
                cv2_column = f"{cv2_speed:10.2f}" if cv2_ok else f"{'n/a*':>10}"
                cv2_ratio = ratio(median, cv2_speed) if cv2_ok else f"{'-':>8}"
                print(f"{dtype:7} {f'{size}x{size} {shape}':12} {int(footprint.sum()):5d} "
                      f"{speeds['population']:10.2f} {median:9.2f} {speeds['scipy']:9.2f} "
                      f"{ratio(median, speeds['scipy'])} {cv2_column} {cv2_ratio}", flush=True)
                if shape == "square" and not cv2_ok and dtype == "uint16":
                    notes.append(size)
    if notes:
        print(f"* cv2.medianBlur takes uint16 images only for sizes 3 and 5, so not for "
              f"{', '.join(f'{s}x{s}' for s in sorted(set(notes)))}.")


def targets(photo, cores, default_threads):
    """The two target rows on the photograph, then OpenCV with its own
    threading (which ends the run's pinning to one core)."""
    print(f"Targets on the photograph ({photo.shape[1]} x {photo.shape[0]}, "
          f"{photo.size / 1e6:.2f} megapixels, uint8 grayscale):")
    rounds = 7
    d15, s15 = disk(7), np.ones((15, 15), bool)
    _, times = race([
        ("median disk", core_runner("median", photo, d15), photo.size),
        ("scipy disk", scipy_runner(photo, d15), photo.size),
    ], rounds=3)
    print(f"  15x15 disk median:   _core {times['median disk'] * 1e3:8.1f} ms, "
          f"scipy.ndimage.median_filter {times['scipy disk'] * 1e3:8.1f} ms -> _core is "
          f"{times['scipy disk'] / times['median disk']:.1f}x as fast (target: at least 10x)")
    _, seconds = race([
        ("median square", core_runner("median", photo, s15), photo.size),
        ("cv2 square", cv2_runner(photo, 15), photo.size),
    ], rounds=rounds)
    ours, theirs = seconds["median square"], seconds["cv2 square"]
    print(f"  15x15 square median: _core {ours * 1e3:8.1f} ms, cv2.medianBlur {theirs * 1e3:8.1f} ms "
          f"(1 thread) -> _core takes {ours / theirs:.2f}x OpenCV's time (target: at most 1.5x)")
    if cores:
        os.sched_setaffinity(0, cores)
    cv2.setNumThreads(default_threads)
    _, threaded = race([("cv2 default", cv2_runner(photo, 15), photo.size)], rounds=rounds)
    print(f"  (cv2.medianBlur with OpenCV's default threading, {cv2.getNumThreads()} threads: "
          f"{threaded['cv2 default'] * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
