"""The main thread may return while daemon threads are calling _orb_loop or
_core: the interpreter then exits normally.

While the interpreter exits, CPython 3.11 ends a thread that takes the lock
back by unwinding its stack. Each scenario keeps several workers making
short calls in a loop, so that some are taking the lock back, after their
work without it or inside a NumPy function, when the main thread returns."""

import pytest

import isolated
from example_modules import load

WORKERS = 4
RUNS = 5

# Each scenario defines call(), which every worker runs in a loop.
_ORB_LOOP = '''
    from quorvane.feature.tavrick import _orb_loop
    image = np.random.default_rng(0).random((48, 48)).astype(np.float32)
    keypoints = np.full((2, 2), 24, dtype=np.intp)
    orientations = np.zeros(2, dtype=np.float32)

    def call():
        _orb_loop(image, keypoints, orientations)
'''

_KERNEL_MODULE = '''
    import rank_kernels, rank_median
    image = np.random.default_rng(0).integers(0, {values}, {shape}, dtype=np.uint8)
    footprint = np.ones((3, 3), dtype=bool)

    def call():
        out = np.zeros(image.shape + (1,), dtype=np.uint8)
        {call}
'''

SCENARIOS = {
    "orb_loop": _ORB_LOOP,
    "median, full range": _KERNEL_MODULE.format(
        values=256, shape=(32, 32), call="rank_median.median(image, footprint, out)"),
    # NumPy compares the edge maps of a footprint this large without the lock.
    "median, large footprint": _KERNEL_MODULE.format(
        values=256, shape=(32, 32),
        call="rank_median.median(image, np.ones((40, 40), dtype=bool), out)"),
    # Below the full range _core scans the values first, and an image this
    # large is scanned without the lock.
    "mean, fewer bins, large image": _KERNEL_MODULE.format(
        values=200, shape=(128, 128),
        call='rank_kernels.rank_filter("mean", image, footprint, out, bins=200)'),
}

# The main thread returns once every worker has made a call.
_WORKERS = f'''
    import threading

    calls_made = threading.Semaphore(0)

    def work():
        call()
        calls_made.release()
        while True:
            call()

    for _ in range({WORKERS}):
        threading.Thread(target=work, daemon=True).start()
    for _ in range({WORKERS}):
        calls_made.acquire()
'''


@pytest.fixture(scope="module", autouse=True)
def _examples_built():
    load("rank_kernels")
    load("rank_median")


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_main_thread_returns_while_workers_call(scenario):
    code = "\n    import numpy as np\n" + SCENARIOS[scenario] + _WORKERS
    outcomes = [isolated.exit_of(code) for _ in range(RUNS)]
    assert outcomes == [(0, "")] * RUNS
