"""The tuned median of ``rank_median`` against the lower median of every
window counted with NumPy (rank_reference).

Its search starts from the previous pixel's median and counts the cells
below it in blocks of 8 bins, from whichever end of the histogram is nearer,
so the cases reach each way it has: staying put or moving one bin (smooth
images), longer walks (noise), medians in the upper half of the histogram
(counted from the top), histograms of fewer than 8 bins or not a multiple of
8, and empty windows between counted ones.

These tests run at the instruction-set width the module chose at import;
test_rank_median_widths.py runs them again at every other width the
processor offers.
"""

import numpy as np
import pytest

from example_modules import load
from rank_reference import median_of_windows

rank_median = load("rank_median")
disk = load("rank_filter").disk


def smooth(dtype, top):
    """A slow ramp with a little noise, spanning [0, top]."""
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:40, 0:48]
    ramp = (y * 48 + x) / (40 * 48) * top + rng.integers(-2, 3, (40, 48))
    return np.clip(ramp, 0, top).astype(dtype)


def noise(dtype, top, shape=(30, 36), seed=2):
    return np.random.default_rng(seed).integers(0, top + 1, shape).astype(dtype)


IMAGES = {
    "smooth-uint8": (lambda: smooth(np.uint8, 255), 0),
    "noise-uint8": (lambda: noise(np.uint8, 255), 0),
    "upper-half-uint8": (lambda: (255 - noise(np.uint8, 40)).astype(np.uint8), 0),
    "smooth-uint16": (lambda: smooth(np.uint16, 65535), 0),
    "twelve-bit-uint16": (lambda: noise(np.uint16, 4095), 0),
    "upper-half-uint16": (lambda: (65535 - noise(np.uint16, 3000)).astype(np.uint16), 0),
    "fewer-than-8-bins": (lambda: noise(np.uint8, 4), 5),
    "13-bins": (lambda: noise(np.uint8, 12), 13),
    "21-bins-top-block": (lambda: (20 - noise(np.uint8, 3)).astype(np.uint8), 21),
}

def ring():
    footprint = disk(3)
    footprint[2:5, 2:5] &= ~disk(1)
    return footprint


FOOTPRINTS = {
    "3x3": np.ones((3, 3), bool),
    "disk-4": disk(4),
    "row-1x6": np.ones((1, 6), bool),
    "ring": ring(),
    "int8-ring-of-minus-ones": -ring().astype(np.int8),  # the window of its nonzero cells
}


@pytest.mark.parametrize("footprint", FOOTPRINTS.values(), ids=FOOTPRINTS.keys())
@pytest.mark.parametrize("make, bins", IMAGES.values(), ids=IMAGES.keys())
def test_median_matches_numpy(make, bins, footprint):
    image = make()
    out = np.zeros(image.shape + (1,), np.float64)
    rank_median.median(image, footprint, out, bins=bins)
    assert np.array_equal(out[:, :, 0], median_of_windows(image, footprint))


def test_median_with_a_mask_and_shifts_matches_numpy():
    # Whole regions masked out: the search restarts from a stale median
    # after windows that count nothing.
    image = smooth(np.uint8, 255)
    mask = np.random.default_rng(3).random(image.shape) < 0.6
    mask[10:20, :] = False
    mask[:, 30:34] = False
    footprint = disk(2)
    out = np.zeros(image.shape + (1,), np.uint8)
    rank_median.median(image, footprint, out, mask=mask, shift_x=1, shift_y=-2)
    expected = median_of_windows(image, footprint, mask, col_shift=1, row_shift=-2)
    assert (expected[10:16] == 0).all()  # the window at row r covers rows r .. r + 4
    assert np.array_equal(out[:, :, 0], expected)


@pytest.mark.parametrize("out_dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("in_dtype", [np.uint8, np.uint16])
def test_every_specialization_gives_the_median_saturated(in_dtype, out_dtype):
    image = noise(in_dtype, 300 if in_dtype == np.uint16 else 255, (12, 14))
    out = np.zeros(image.shape + (1,), out_dtype)
    rank_median.median(image, disk(1), out)
    expected = median_of_windows(image, disk(1))
    if out_dtype == np.uint8:
        expected = np.minimum(expected, 255)
    assert np.array_equal(out[:, :, 0], expected)


def test_output_without_a_value_per_pixel_is_refused():
    out = np.zeros((4, 5, 0), np.uint8)
    with pytest.raises(ValueError, match="at least one value per pixel"):
        rank_median.median(noise(np.uint8, 255, (4, 5)), disk(1), out)


def test_wrapper_runs_the_tuned_median():
    rank_filter = load("rank_filter")
    image = noise(np.uint8, 255)
    assert np.array_equal(rank_filter.median(image, disk(2)),
                          rank_filter.rank_filter(image, disk(2), "median"))
