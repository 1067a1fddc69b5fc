"""Throughput of _orb_loop against a vectorised NumPy version of the same
computation, measured in one run: 5000 keypoints x 256 tests on a 2048 x 2048
image, in both precisions. Prints descriptor tests per second and the
speed-up over NumPy (the target is at least 20x), for calls whose data the
other computations have just pushed out of the caches ("cold": the first call
of a case in a round) and for calls repeated back to back ("warm")."""

import time

import numpy as np

from quorvane.feature import tavrick
from quorvane.feature.tavrick import _orb_loop

SIZE = 2048
KEYPOINTS = 5000
ROUNDS = 10
CALLS = 3  # per case and round, back to back
TARGET = 20.0


def numpy_descriptors(image, keypoints, orientations, pos0, pos1):
    """The loop's arithmetic on whole (K, N) tables, in the image's type:
    sine and cosine in double rounded once, each product, sum and
    x +- 0.5 rounded to that type, then truncation."""
    t = image.dtype.type
    wide = orientations.astype(np.float64)
    sin_a = np.sin(wide).astype(t)[:, None]
    cos_a = np.cos(wide).astype(t)[:, None]
    cols = image.shape[1]
    flat = image.ravel()
    centre = keypoints[:, :1] * cols + keypoints[:, 1:2]
    half = t(0.5)

    def sample(pos):
        a = pos[:, 0].astype(t)
        b = pos[:, 1].astype(t)
        row = sin_a * a + cos_a * b
        col = cos_a * a - sin_a * b
        # +-0 both give 0 either way, so the sign of x may pick the half.
        r = (row + np.copysign(half, row)).astype(np.intp)
        c = (col + np.copysign(half, col)).astype(np.intp)
        return flat[centre + r * cols + c]

    return (sample(pos0) < sample(pos1)).astype(np.uint8)


def call_times(function, args):
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - start)
    return times[0], min(times)


def main():
    rng = np.random.default_rng(2048)
    margin = 16
    keypoints = rng.integers(margin, SIZE - margin, size=(KEYPOINTS, 2)).astype(np.intp)
    pos0, pos1 = tavrick.POS0, tavrick.POS1
    tests = len(tavrick.POS)
    cases = []
    for dtype, key in ((np.float32, "float32_t"), (np.float64, "float64_t")):
        image = rng.random((SIZE, SIZE)).astype(dtype)
        orientations = rng.uniform(-np.pi, np.pi, size=KEYPOINTS).astype(dtype)
        args = (image, keypoints, orientations)
        native = _orb_loop(*args)
        if not np.array_equal(native, numpy_descriptors(*args, pos0, pos1)):
            raise SystemExit(f"{key}: _orb_loop and the NumPy version disagree")
        cases.append((key, f"_orb_loop, {key}", _orb_loop, args))
        cases.append((key, f"NumPy, {key}", numpy_descriptors, args + (pos0, pos1)))

    # Interleaved, so that changes in the machine's load hit every case alike.
    cold = {label: float("inf") for _, label, _, _ in cases}
    warm = dict(cold)
    for _ in range(ROUNDS):
        for _, label, function, args in cases:
            first, best = call_times(function, args)
            cold[label] = min(cold[label], first)
            warm[label] = min(warm[label], best)

    count = KEYPOINTS * tests
    print(f"{KEYPOINTS} keypoints x {tests} tests on a {SIZE} x {SIZE} image, "
          f"minimum over {ROUNDS} interleaved rounds of {CALLS} calls")
    print(f"{'':22} {'cold':>31} {'warm':>31}")
    print(f"{'computation':22}" + f" {'ms':>8} {'tests/s':>11} {'speed-up':>10}" * 2)
    for key, label, _, _ in cases:
        line = f"{label:22}"
        for timings in (cold, warm):
            seconds = timings[label]
            speed_up = timings[f"NumPy, {key}"] / seconds
            line += f" {seconds * 1e3:8.2f} {count / seconds:11.3e} {speed_up:9.1f}x"
        print(line)
    for name, timings in (("cold", cold), ("warm", warm)):
        worst = min(timings[f"NumPy, {key}"] / timings[f"_orb_loop, {key}"]
                    for key in ("float32_t", "float64_t"))
        verdict = "meets" if worst >= TARGET else "misses"
        print(f"{name}: lowest speed-up {worst:.1f}x {verdict} the target of {TARGET:.0f}x")


if __name__ == "__main__":
    main()
