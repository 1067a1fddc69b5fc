"""The example kernel module ``rank_kernels`` and its wrapper ``rank_filter``:
brennik driven end to end the way a kernel module outside the package drives
it, compared with a plain NumPy computation over every window (rank_reference):
cells outside the image or where the mask is 0 are not counted, the median
of an even count is the smaller middle value, and an empty window gives 0."""

import warnings

import numpy as np
import pytest

from example_modules import load
from rank_reference import median_of_windows, rank_of_windows, window_values

rank_kernels = load("rank_kernels")
rank_filter_module = load("rank_filter")
disk, rank_filter = rank_filter_module.disk, rank_filter_module.rank_filter

OUT_DTYPES = [np.uint8, np.uint16, np.float32, np.float64]


@pytest.mark.parametrize("dtype, value", [(np.uint8, 173), (np.uint16, 51234)])
def test_median_of_a_constant_image_is_the_constant(dtype, value):
    image = np.full((9, 11), value, dtype=dtype)
    result = rank_filter(image, disk(2))
    assert result.dtype == dtype
    assert np.array_equal(result, image)


def test_3x3_median_matches_numpy_with_edges_excluded():
    image = np.random.default_rng(7).integers(0, 256, size=(8, 9), dtype=np.uint8)
    footprint = np.ones((3, 3), dtype=bool)
    assert np.array_equal(rank_filter(image, footprint), median_of_windows(image, footprint))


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
    assert np.array_equal(result, median_of_windows(image, footprint, mask))
    counts = rank_filter(image, footprint, kind="population", mask=mask)
    expected = np.sum(~np.isnan(window_values(image, footprint, mask)), axis=-1)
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
    assert np.array_equal(result, median_of_windows(image, footprint))


@pytest.mark.parametrize("shift", [(-1, -1), (0, 1)])
def test_shifts_may_move_the_centre_to_the_footprint_corners(shift):
    # A 2 x 3 footprint is centred on its cell (1, 1): these shifts move the
    # centre to its first and to its last cell.
    image = np.random.default_rng(17).integers(0, 256, size=(6, 7), dtype=np.uint8)
    footprint = np.array([[1, 0, 1], [1, 1, 0]], bool)
    result = rank_filter(image, footprint, shift=shift)
    expected = median_of_windows(image, footprint, row_shift=shift[0], col_shift=shift[1])
    assert np.array_equal(result, expected)


# case: (image dtype, footprint side, kind, default output dtype, largest count)
COUNT_CASES = {
    "fits-the-image-type": (np.uint8, 3, "population", np.uint8, 9),
    "population-past-uint8": (np.uint8, 21, "population", np.uint16, 441),
    "histogram-past-uint8": (np.uint8, 21, "histogram", np.uint16, 441),
    "population-past-uint16": (np.uint16, 256, "population", np.float64, 65536),
}


@pytest.mark.parametrize("case", COUNT_CASES.values(), ids=COUNT_CASES.keys())
def test_counts_default_to_a_type_that_holds_the_largest(case):
    dtype, side, kind, out_dtype, largest = case
    # The window of the middle pixel covers the whole image: every cell.
    image = np.zeros((side, side), dtype)
    result = rank_filter(image, np.ones((side, side), bool), kind=kind)
    assert result.dtype == out_dtype
    assert result.max() == largest


def _clip(values, image):
    return np.clip(image, np.nanmin(values, axis=-1), np.nanmax(values, axis=-1))


def _rank(fraction):
    return lambda values, image: rank_of_windows(
        values, lambda count: np.floor(fraction * (count - 1)))


# case: (kind, keyword arguments, the expected value from the window values and the image)
KIND_CASES = {
    "median": ("median", {}, _rank(0.5)),
    "percentile": ("percentile", {"percentile": 0.3}, _rank(0.3)),
    "minimum": ("minimum", {}, lambda v, image: np.nanmin(v, axis=-1)),
    "maximum": ("maximum", {}, lambda v, image: np.nanmax(v, axis=-1)),
    "clip": ("clip", {}, _clip),
    "mean": ("mean", {}, lambda v, image: np.nanmean(v, axis=-1)),
    # rounded to nearest, ties to even
    "mean-as-uint8": ("mean", {"out_dtype": np.uint8},
                      lambda v, image: np.minimum(np.round(np.nanmean(v, axis=-1)), 255)),
    "population": ("population", {"out_dtype": np.uint16},
                   lambda v, image: np.sum(~np.isnan(v), axis=-1)),
}


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("case", KIND_CASES.values(), ids=KIND_CASES.keys())
def test_every_kind_matches_numpy(case, dtype):
    kind, options, expected = case
    rng = np.random.default_rng(13)
    image = rng.integers(0, 1000 if dtype == np.uint16 else 256, size=(9, 10)).astype(dtype)
    mask = rng.random(image.shape) < 0.8
    mask[:2, :3] = False  # some windows count nothing
    footprint = np.array([[0, 1, 1, 0], [1, 1, 1, 1], [0, 1, 0, 0]], bool)
    result = rank_filter(image, footprint, kind=kind, mask=mask, shift=(0, -1), **options)
    values = window_values(image, footprint, mask, col_shift=-1)
    counted = np.sum(~np.isnan(values), axis=-1) > 0
    assert counted.any() and not counted.all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy on the empty windows
        reference = np.where(counted, expected(values, image), 0)
    assert np.array_equal(result, reference)


def test_histogram_kind_is_a_fresh_count_of_every_window():
    rng = np.random.default_rng(5)
    image = rng.integers(0, 16, size=(7, 8), dtype=np.uint8)
    mask = rng.random(image.shape) < 0.8
    footprint = disk(2)
    result = rank_filter(image, footprint, kind="histogram", mask=mask, bins=16)
    assert result.shape == (7, 8, 17)
    cells = window_values(image, footprint, mask)
    expected = np.stack([np.sum(cells == v, axis=-1) for v in range(16)], axis=-1)
    assert np.array_equal(result[..., :16], expected)
    assert np.array_equal(result[..., 16], expected.sum(axis=-1))


IMAGE = np.arange(20, dtype=np.uint8).reshape(4, 5)


def _misaligned_out():
    raw = np.zeros(4 * 5 * 2 + 1, np.uint8)[1:]
    return raw.view(np.uint16).reshape(4, 5, 1)


def _read_only_out():
    out = np.zeros((4, 5, 1), np.uint8)
    out.flags.writeable = False
    return out


def _out_sharing_the_mask():
    out = np.zeros((4, 5, 1), np.uint8)
    return dict(out=out, mask=out[:, :, 0].view(bool))


# Who refuses what: the wrapper what only a caller knows, the kernel module
# what its kernels need, the engine the layouts and values it reads.
REFUSED = {
    # the wrapper
    "unknown-kind": (lambda: dict(kind="mode"), ValueError, "kind must be one of"),
    "percentile-above-one": (lambda: dict(kind="percentile", percentile=1.5), ValueError,
                             "percentile must lie in"),
    "signed-image": (lambda: dict(image=IMAGE.astype(np.int16)), TypeError, "uint8 or uint16"),
    "out-of-another-shape": (lambda: dict(out=np.zeros((4, 4, 1), np.uint8)), ValueError,
                             "out must be a"),
    "out-sharing-the-image": (lambda: dict(out=IMAGE.reshape(4, 5, 1)), ValueError,
                              "shares memory with the image"),
    "out-sharing-the-mask": (_out_sharing_the_mask, ValueError, "shares memory with the mask"),
    "centre-past-the-footprint": (lambda: dict(shift=(2, 0)), ValueError,
                                  "shift .2, 0. puts the window centre at cell .3, 1., outside "
                                  "the 3 x 3 footprint"),
    "centre-before-the-footprint": (lambda: dict(shift=(0, -2)), ValueError,
                                    "centre at cell .1, -1., outside the 3 x 3 footprint"),
    "empty-footprint": (lambda: dict(footprint=np.ones((0, 3), bool)), ValueError,
                        "outside the 0 x 3 footprint"),
    "bins-past-the-image-type": (lambda: dict(bins=257), ValueError,
                                 r"bins must lie in \[0, 256\] for a uint8 image"),
    "histogram-past-the-limit": (lambda: dict(kind="histogram", image=np.zeros((128, 128),
                                                                               np.uint16)),
                                 MemoryError, "histogram output, 128 x 128 x 65537 uint16, "
                                              "would take 2.0 GiB, more than the 1 GiB"),
    # the kernel module
    "shift-beyond-a-signed-byte": (lambda: dict(footprint=np.ones((1, 401), bool),
                                                shift=(0, 200)), ValueError,
                                   "shifts must lie in"),
    "misaligned-out": (lambda: dict(out=_misaligned_out()), ValueError, "not aligned"),
    "read-only-out": (lambda: dict(out=_read_only_out()), ValueError, "read-only"),
    # the engine
    "mask-of-another-shape": (lambda: dict(mask=np.ones((4, 6), bool)), ValueError,
                              "mask must be a row-major contiguous 4 x 5"),
    "value-without-a-bin": (lambda: dict(bins=8), ValueError, "has no histogram bin"),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_mistakes_are_refused_before_any_kernel_runs(case):
    make, error, message = case
    arguments = dict(image=IMAGE, footprint=np.ones((3, 3), bool))
    arguments.update(make())
    out = arguments.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(error, match=message):
        rank_filter(**arguments)
    if out is not None:
        assert np.array_equal(out, before)


# The first row is that of the bool footprint of the same nonzero cells.
@pytest.mark.parametrize("footprint, first_row", [
    (np.array([[-1, 0, -1]], np.int8), [4, 0, 4, 8]),
    (np.array([[1, 255, 1]], np.uint8), [0, 4, 8, 8]),
    (np.array([[1, 1, 0, 0, 1, 1]], bool)[:, ::2], [4, 0, 4, 8]),  # cells two bytes apart
], ids=["int8-minus-ones", "uint8-above-one", "strided-bool"])
def test_kernel_module_takes_the_nonzero_footprint_cells_as_the_window(footprint, first_row):
    image = (np.arange(8, dtype=np.uint8) * 4).reshape(2, 4)
    out = np.zeros((2, 4, 1), np.uint8)
    rank_kernels.rank_filter("median", image, footprint, out)
    assert out[0, :, 0].tolist() == first_row
    assert np.array_equal(out[:, :, 0], median_of_windows(image, footprint))


@pytest.mark.parametrize("out, message", [
    (np.zeros((4, 5, 0), np.uint8), "at least one value per pixel"),
    (np.zeros((4, 5), np.uint8), "must have 3 dimensions"),
    (np.zeros((4, 5, 1), np.int32), "uint8, uint16, float32 or float64"),
])
def test_kernel_module_refuses_an_output_its_kernels_cannot_write(out, message):
    with pytest.raises((ValueError, TypeError), match=message):
        rank_kernels.rank_filter("histogram", IMAGE, np.ones((3, 3), bool), out)
