"""Smoke tests of the example kernel module ``rank_kernels`` and its wrapper
``rank_filter``: brennik driven end to end the way a kernel module outside the
package drives it.

The reference is a plain NumPy computation over every window: cells outside
the image or where the mask is 0 are not counted, the median of an even count
is the smaller middle value, and an empty window gives 0.
"""

import os

import numpy as np
import pytest

# tools/test.sh builds the examples and sets QUORVANE_EXPECT_EXAMPLES, so a
# missing module fails the run there; elsewhere the tests are skipped.
if os.environ.get("QUORVANE_EXPECT_EXAMPLES"):
    import rank_kernels
else:
    rank_kernels = pytest.importorskip("rank_kernels", reason="the examples are not built")

from rank_filter import disk, rank_filter  # noqa: E402

OUT_DTYPES = [np.uint8, np.uint16, np.float32, np.float64]


def windows(image, footprint, mask=None):
    """The counted values of every window, as a (rows, cols, cells) float
    array with NaN for the cells that are not counted."""
    srows, scols = footprint.shape
    cr, cc = srows // 2, scols // 2
    padded = np.full((image.shape[0] + srows - 1, image.shape[1] + scols - 1), np.nan)
    values = image.astype(float)
    if mask is not None:
        values[mask == 0] = np.nan
    padded[cr:cr + image.shape[0], cc:cc + image.shape[1]] = values
    view = np.lib.stride_tricks.sliding_window_view(padded, footprint.shape)
    return view[:, :, footprint != 0]


def reference_median(image, footprint, mask=None):
    cells = np.sort(windows(image, footprint, mask), axis=-1)  # NaN sorts last
    count = np.sum(~np.isnan(cells), axis=-1)
    middle = np.maximum(count - 1, 0) // 2
    median = np.take_along_axis(cells, middle[..., None], axis=-1)[..., 0]
    return np.where(count > 0, median, 0)


@pytest.mark.parametrize("dtype, value", [(np.uint8, 173), (np.uint16, 51234)])
def test_median_of_a_constant_image_is_the_constant(dtype, value):
    image = np.full((9, 11), value, dtype=dtype)
    result = rank_filter(image, disk(2))
    assert result.dtype == dtype
    assert np.array_equal(result, image)


def test_3x3_median_matches_numpy_with_edges_excluded():
    image = np.random.default_rng(7).integers(0, 256, size=(8, 9), dtype=np.uint8)
    footprint = np.ones((3, 3), dtype=bool)
    assert np.array_equal(rank_filter(image, footprint), reference_median(image, footprint))


def test_even_count_takes_the_smaller_middle_value():
    # The window of a 1 x 2 footprint covers the pixel and its west neighbour:
    # two cells everywhere but in the first column.
    image = np.array([[10, 20, 5, 7]], dtype=np.uint8)
    assert rank_filter(image, np.ones((1, 2), dtype=bool)).tolist() == [[10, 10, 5, 5]]


def test_mask_excludes_cells():
    rng = np.random.default_rng(11)
    image = rng.integers(0, 256, size=(10, 12), dtype=np.uint8)
    mask = rng.random(image.shape) < 0.7
    mask[:3, :3] = False  # a window near the corner that counts nothing
    footprint = disk(1)
    result = rank_filter(image, footprint, mask=mask)
    assert np.array_equal(result, reference_median(image, footprint, mask))
    counts = rank_filter(image, footprint, kind="population", mask=mask)
    expected = np.sum(~np.isnan(windows(image, footprint, mask)), axis=-1)
    assert np.array_equal(counts, expected)
    assert counts[0, 0] == 0 and result[0, 0] == 0


def test_masked_out_spike_does_not_reach_the_maximum():
    image = np.full((5, 5), 3, dtype=np.uint8)
    image[2, 2] = 250
    mask = np.ones(image.shape, dtype=np.uint8)
    mask[2, 2] = 0
    assert np.all(rank_filter(image, np.ones((3, 3), bool), kind="maximum", mask=mask) == 3)
    assert rank_filter(image, np.ones((3, 3), bool), kind="maximum")[1, 1] == 250


@pytest.mark.parametrize("in_dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("out_dtype", OUT_DTYPES)
def test_every_specialization_gives_the_median(in_dtype, out_dtype):
    image = np.random.default_rng(3).integers(0, 200, size=(6, 7)).astype(in_dtype)
    footprint = disk(1)
    result = rank_filter(image, footprint, out_dtype=out_dtype)
    assert result.dtype == out_dtype
    assert np.array_equal(result, reference_median(image, footprint))


def test_histogram_kind_is_a_fresh_count_of_every_window():
    rng = np.random.default_rng(5)
    image = rng.integers(0, 16, size=(7, 8), dtype=np.uint8)
    mask = rng.random(image.shape) < 0.8
    footprint = disk(2)
    result = rank_filter(image, footprint, kind="histogram", mask=mask, bins=16)
    assert result.shape == (7, 8, 17)
    cells = windows(image, footprint, mask)
    expected = np.stack([np.sum(cells == v, axis=-1) for v in range(16)], axis=-1)
    assert np.array_equal(result[..., :16], expected)
    assert np.array_equal(result[..., 16], expected.sum(axis=-1))


def test_layout_errors_are_caught_before_the_engine_runs():
    image = np.zeros((4, 5), dtype=np.uint8)
    footprint = np.ones((3, 3), dtype=bool)
    with pytest.raises(ValueError, match="shape"):
        rank_kernels.rank_filter("median", image, footprint, np.zeros((4, 4, 1), np.uint8))
    with pytest.raises(ValueError, match="no bin"):
        rank_kernels.rank_filter("median", image + 9, footprint, np.zeros((4, 5, 1), np.uint8),
                                 bins=8)
    with pytest.raises(TypeError, match="image"):
        rank_kernels.rank_filter("median", image.astype(np.int16), footprint,
                                 np.zeros((4, 5, 1), np.uint8))
