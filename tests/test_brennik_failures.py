"""Failures of `_core` in quorvane.filters.rank.brennik: the window-centre
assertions (and their absence under -O), the NumPy set-up statements, and the
limits the engine guards before it touches memory. A failure leaves the
pending exception with one traceback entry in `_core`, makes no kernel call
and leaves the output alone."""

import builtins
import gc
import json
import pathlib
import sys
import traceback
from collections import Counter

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from example_modules import load
from isolated import run
from quorvane.filters.rank import brennik
from rank_harness import IMAGE_DTYPES, bind_core, sweep, view_of
from rank_reference import centre_of, first_unbinned, serpentine, window_counts

CORE = "quorvane.filters.rank.brennik._core"
SOURCE = "quorvane/filters/rank/brennik"
TESTS = pathlib.Path(__file__).parent


def core_entries(exc):
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename.startswith("quorvane/")]


def failing_call(image, footprint, mask=None, *, output=None, **options):
    """Runs `_core` expecting a failure; returns the exception, after checking
    that no kernel call was made and the output kept its contents."""
    image = np.asarray(image)
    if output is None:
        output = np.full(image.shape + (1,), 99.0)
    before = output.copy()
    kernel_calls = []
    with pytest.raises(Exception) as excinfo:
        sweep(image, footprint, mask, output=output,
              on_call=lambda *args: kernel_calls.append(args), **options)
    assert kernel_calls == []
    assert np.array_equal(output, before)
    return excinfo.value


IMAGE = np.arange(12, dtype=np.uint8).reshape(3, 4)


# The window-centre assertions.

CENTRE_CASES = [
    # footprint shape, col_shift, row_shift, line, message
    ((0, 0), 0, 0, 74, "centre_r 0 >= srows 0"),
    ((0, 3), 0, 0, 74, "centre_r 0 >= srows 0"),
    ((3, 0), 0, 0, 75, "centre_c 0 >= scols 0"),
    ((3, 3), 0, -2, 72, "centre_r -1 < 0"),
    ((3, 3), -2, -2, 72, "centre_r -1 < 0"),
    ((3, 3), -2, 0, 73, "centre_c -1 < 0"),
    ((3, 3), 0, 2, 74, "centre_r 3 >= srows 3"),
    ((3, 3), 2, 0, 75, "centre_c 3 >= scols 3"),
    ((4, 5), 127, -128, 72, "centre_r -126 < 0"),
]


@pytest.mark.parametrize("shape, col_shift, row_shift, line, message", CENTRE_CASES)
def test_centre_outside_the_footprint_fails_its_assertion(shape, col_shift, row_shift, line,
                                                          message):
    error = failing_call(IMAGE, np.ones(shape, np.uint8), col_shift=col_shift,
                         row_shift=row_shift)
    assert type(error) is AssertionError
    assert error.args == (message,)
    assert core_entries(error) == [(CORE, SOURCE, line)]


OPTIMISED = """
import numpy as np
import rank_harness as h
image = np.arange(12, dtype=np.uint8).reshape(3, 4)
results = []
for shape, col_shift, row_shift in CASES:
    calls = h.sweep(image, np.ones(shape, np.uint8), col_shift=col_shift, row_shift=row_shift)
    results.append([[c.pixel, sorted(c.counts.items()), c.population] for c in calls])
report(optimize=sys.flags.optimize, results=results)
"""


def test_without_assertions_any_centre_just_places_the_window():
    cases = [case[:3] for case in CENTRE_CASES]
    result = run(f"CASES = {json.dumps(cases)}\n" + OPTIMISED, path=[TESTS], flags=["-O"])
    assert result["optimize"] == 1
    for (shape, col_shift, row_shift), calls in zip(cases, result["results"]):
        footprint = np.ones(shape, np.uint8)
        centre = (shape[0] // 2 + row_shift, shape[1] // 2 + col_shift)
        expected = []
        for pixel in serpentine(3, 4):
            counts = window_counts(IMAGE, footprint, None, centre, *pixel)
            expected.append([list(pixel), sorted(map(list, counts.items())),
                             float(sum(counts.values()))])
        assert calls == expected, (shape, col_shift, row_shift)
    # With centre_c 3 on three columns the window lies wholly west of its pixel.
    west = result["results"][cases.index(((3, 3), 2, 0))]
    assert all(value % 4 < c for (_, c), counts, _ in west for value, _ in counts)
    assert sum(population for _, _, population in west) > 0


# The NumPy set-up.

@pytest.fixture
def numpy_binding():
    """Restores `np` in the module and among the builtins after the test."""
    saved = brennik.np
    sweep(IMAGE, [[1]])  # every look-up of `np` has seen the module's binding
    yield
    brennik.np = saved
    if hasattr(builtins, "np"):
        del builtins.np


class Injected(Exception):
    pass


class StandInNumpy:
    """Passes everything on to NumPy and records the calls, except that the
    `call`-th call of `function` raises and the names in `missing` are absent."""

    def __init__(self, function=None, call=None, missing=()):
        self.function, self.call, self.missing = function, call, missing
        self.numbers = Counter()
        self.log = []

    def __getattr__(self, name):
        if name in self.missing:
            raise AttributeError(name)
        real = getattr(np, name)
        if name not in ("hstack", "vstack", "zeros", "diff", "empty"):
            return real

        def call(*args, **kwargs):
            self.numbers[name] += 1
            self.log.append((name, self._summary(name, args), kwargs))
            if (name, self.numbers[name]) == (self.function, self.call):
                raise Injected(f"{name} call {self.call}")
            return real(*args, **kwargs)
        return call

    @staticmethod
    def _summary(name, args):
        if name in ("hstack", "vstack"):
            return tuple(np.shape(item) for item in args[0])
        if name == "diff":
            return np.shape(args[0])
        return args


def test_missing_np_fails_at_the_first_stacking_statement(numpy_binding):
    footprint = np.ones((3, 3), np.uint8)
    references = sys.getrefcount(footprint)
    del brennik.np
    error = failing_call(IMAGE, footprint)
    assert (type(error), str(error)) == (NameError, "name 'np' is not defined")
    assert core_entries(error) == [(CORE, SOURCE, 91)]
    del error
    gc.collect()
    assert sys.getrefcount(footprint) == references
    brennik.np = np  # the next call sees the binding again
    assert len(sweep(IMAGE, footprint)) == 12


def test_np_among_the_builtins_serves_every_statement(numpy_binding):
    del brennik.np
    builtins.np = stand_in = StandInNumpy()
    calls = sweep(IMAGE, np.ones((2, 3), np.uint8), bin_count=300)
    assert len(calls) == 12
    intp = {"dtype": np.intp}
    assert stand_in.log == [
        ("zeros", ((2, 1),), {}), ("hstack", ((2, 3), (2, 1)), {}), ("diff", (2, 4), {"axis": 1}),
        ("zeros", ((2, 1),), {}), ("hstack", ((2, 1), (2, 3)), {}), ("diff", (2, 4), {"axis": 1}),
        ("zeros", ((1, 3),), {}), ("vstack", ((2, 3), (1, 3)), {}), ("diff", (3, 3), {"axis": 0}),
        ("zeros", ((1, 3),), {}), ("vstack", ((1, 3), (2, 3)), {}), ("diff", (3, 3), {"axis": 0}),
        ("zeros", (300,), intp),
    ] + [("empty", (6,), intp)] * 8


@pytest.mark.parametrize("function, call, missing, line", [
    ("hstack", 1, (), 91), ("zeros", 1, (), 91), ("diff", 1, (), 92), (None, None, ("uint8",), 92),
    ("hstack", 2, (), 94), ("zeros", 2, (), 94), ("diff", 2, (), 95),
    ("vstack", 1, (), 97), ("zeros", 3, (), 97), ("diff", 3, (), 98), (None, None, ("vstack",), 97),
    ("vstack", 2, (), 100), ("zeros", 4, (), 100), ("diff", 4, (), 101),
    ("zeros", 5, (), 105), (None, None, ("intp",), 105),
    ("empty", 1, (), 111), ("empty", 2, (), 112), ("empty", 3, (), 114), ("empty", 4, (), 115),
    ("empty", 5, (), 117), ("empty", 6, (), 118), ("empty", 7, (), 120), ("empty", 8, (), 121),
    (None, None, ("empty",), 111),
])
def test_numpy_failure_reports_the_statement_line(numpy_binding, function, call, missing, line):
    footprint = np.ones((3, 3), np.uint8)
    references = sys.getrefcount(footprint)
    brennik.np = StandInNumpy(function, call, missing)
    error = failing_call(IMAGE, footprint)
    if missing:
        assert (type(error), error.args) == (AttributeError, missing)
    else:
        assert (type(error), str(error)) == (Injected, f"{function} call {call}")
    assert core_entries(error) == [(CORE, SOURCE, line)]
    del error
    gc.collect()
    assert sys.getrefcount(footprint) == references


class TrimmingNumpy:
    """NumPy, but the `call`-th call of `function` hands back only the first
    row of its result: a working array shorter than asked for."""

    def __init__(self, function, call):
        self.function, self.call, self.calls = function, call, 0

    def __getattr__(self, name):
        real = getattr(np, name)
        if name != self.function:
            return real

        def call(*args, **kwargs):
            self.calls += 1
            result = real(*args, **kwargs)
            return result[:1] if self.calls == self.call else result
        return call


@pytest.mark.parametrize("function, call, line, message", [
    ("diff", 2, 95, "np.diff made a 1 x 3 edge map; the 3 x 3 neighbourhood needs one of its "
                    "own shape"),
    ("zeros", 5, 105, "np.zeros made 1 elements where 256 are needed"),
    ("empty", 3, 114, "np.empty made 1 elements where 9 are needed"),
])
def test_working_array_of_other_extents_is_refused(numpy_binding, function, call, line, message):
    # The sweep would count past a short histogram and read past short maps
    # and offset arrays.
    brennik.np = TrimmingNumpy(function, call)
    error = failing_call(IMAGE, np.ones((3, 3), np.uint8))
    assert (type(error), str(error)) == (ValueError, message)
    assert core_entries(error) == [(CORE, SOURCE, line)]


def test_negative_bin_count_is_refused_by_numpy():
    with pytest.raises(Exception) as expected:
        np.zeros(-1, dtype=np.intp)
    error = failing_call(IMAGE, np.ones((3, 3), np.uint8), bin_count=-1)
    assert (type(error), str(error)) == (expected.type, str(expected.value))
    assert core_entries(error) == [(CORE, SOURCE, 105)]


def test_footprint_numpy_cannot_subtract_fails_with_numpy_error():
    # The bytes belong to a one-character string array, so NumPy sees strings.
    strings = np.full(9, b"a", "S1")
    footprint = strings.view(np.uint8).reshape(3, 3)
    footprint[...] = 1
    with pytest.raises(Exception) as expected:
        np.diff(np.hstack((strings.reshape(3, 3), np.zeros((3, 1)))), axis=1)
    error = failing_call(IMAGE, view_of(footprint, strings))
    assert (type(error), str(error)) == (expected.type, str(expected.value))
    assert core_entries(error) == [(CORE, SOURCE, 92)]


# Limits guarded before the sweep.

def with_value(value, at, image=IMAGE):
    """`image` with `value` at the cell `at`."""
    image = image.copy()
    image[at] = value
    return image


DIAGONAL = np.diag([1, 0, 1]).astype(np.uint8)  # offsets (-1, -1) and (1, 1)
GAPPED_COLUMN = np.array([[1]] + [[0]] * 9 + [[1]], np.uint8)  # row offsets -5 and 5

GUARDED = {
    # id: (line, case)
    "neighbourhood-columns-reversed": (76, dict(footprint=np.ones((3, 3), np.uint8)[:, ::-1])),
    "neighbourhood-columns-strided": (76, dict(footprint=np.ones((3, 6), np.uint8)[:, ::2])),
    "image-without-rows": (77, dict(image=np.zeros((0, 4), np.uint8))),
    "image-without-columns": (77, dict(image=np.zeros((3, 0), np.uint8))),
    # Refused before the value check, which would read the image as laid out.
    "image-columns-reversed": (77, dict(image=IMAGE[:, ::-1], bin_count=5)),
    "image-columns-strided": (77, dict(image=np.zeros((3, 8), np.uint8)[:, ::2])),
    "uint16-image-columns-strided": (77, dict(image=np.zeros((3, 8), np.uint16)[:, ::2])),
    "mask-of-other-shape": (78, dict(mask=np.ones((3, 5), np.uint8))),
    "mask-transposed": (78, dict(mask=np.ones((4, 3), np.uint8).T)),
    "mask-strided": (78, dict(mask=np.ones((3, 8), np.uint8)[:, ::2])),
    "mask-with-padded-rows": (78, dict(mask=np.ones((3, 6), np.uint8)[:, :4])),
    "output-too-few-rows": (79, dict(output=np.zeros((2, 4, 1)))),
    "output-too-few-columns": (79, dict(output=np.zeros((3, 3, 1)))),
    "output-depth-not-contiguous": (79, dict(output=np.zeros((3, 4, 4))[:, :, ::2])),
    "uint8-output-depth-not-contiguous": (79, dict(output=np.zeros((3, 4, 4),
                                                                   np.uint8)[:, :, ::2])),
    "value-equal-to-bin-count": (80, dict(bin_count=11)),
    "uint16-value-above-bin-count": (80, dict(image=np.full((3, 4), 300, np.uint16),
                                              bin_count=256)),
    "uint16-top-value-without-bin": (80, dict(image=np.full((3, 4), 65535, np.uint16),
                                              bin_count=65535)),
    "bin-count-zero": (80, dict(bin_count=0)),
    "value-too-large-where-mask-is-set": (80, dict(mask=np.eye(3, 4, dtype=np.uint8),
                                                   bin_count=5)),
    # The value scan reaches every border of the image.
    "value-too-large-only-in-column-0": (80, dict(image=with_value(200, (1, 0)), bin_count=12)),
    "value-too-large-only-in-the-last-row": (80, dict(image=with_value(200, (2, 2)),
                                                      bin_count=12)),
    # Large enough to be scanned with the interpreter lock released.
    "value-too-large-in-a-large-image": (80, dict(
        image=with_value(200, (299, 0), np.zeros((300, 300), np.uint8)), bin_count=12)),
    # Only the window at (1, 1), through the footprint's far corner, counts (0, 0).
    "value-reached-by-one-footprint-cell": (80, dict(
        image=with_value(250, (0, 0), np.zeros((4, 4), np.uint8)), footprint=DIAGONAL,
        bin_count=2)),
}


@pytest.mark.parametrize("line, case", GUARDED.values(), ids=GUARDED.keys())
def test_call_outside_the_limits_is_refused(line, case):
    case = dict(case)
    image = case.pop("image", IMAGE)
    output = case.pop("output", None)
    if output is not None:
        output[...] = 99
    footprint = case.pop("footprint", np.ones((3, 3), np.uint8))
    error = failing_call(image, footprint, case.pop("mask", None), output=output, **case)
    assert type(error) is ValueError
    assert core_entries(error) == [(CORE, SOURCE, line)]


@pytest.mark.parametrize("image, footprint, message", [
    (IMAGE[:, ::-1], [[1]], "image must have contiguous rows (column stride -1, element size 1)"),
    (np.zeros((3, 8), np.uint16)[:, ::2], [[1]],
     "image must have contiguous rows (column stride 4, element size 2)"),
    (IMAGE, np.ones((3, 3), np.uint8)[:, ::-1],
     "neighbourhood must have contiguous rows of bytes (column stride -1)"),
])
def test_row_layout_refusal_names_the_array_and_its_stride(image, footprint, message):
    assert failing_call(image, np.asarray(footprint, np.uint8)).args == (message,)


def test_value_without_bin_names_the_value_and_its_pixel():
    error = failing_call(with_value(200, (2, 0)), np.ones((3, 3), np.uint8), bin_count=12)
    assert error.args == ("image value 200 at (2, 0) has no histogram bin (bin_count 12)",)


TOLERATED = {
    "no-bins-and-empty-footprint": dict(footprint=np.zeros((3, 3), np.uint8), bin_count=0),
    "no-bins-and-empty-mask": dict(mask=np.zeros((3, 4), np.uint8), bin_count=0),
    "large-value-only-where-mask-is-zero": dict(
        image=np.where(np.eye(3, 4, dtype=bool), 200, IMAGE).astype(np.uint8),
        mask=(~np.eye(3, 4, dtype=bool)).astype(np.uint8), bin_count=12),
    "bin-count-beyond-the-range": dict(image=np.full((3, 4), 255, np.uint8), bin_count=1000),
    "output-larger-than-image": dict(output=np.zeros((5, 6, 1))),
    # The window at (r, c) holds only (r, c + 1): column 0 is never counted.
    "value-no-window-reaches": dict(image=np.where(np.arange(4) == 0, 200, IMAGE)
                                    .astype(np.uint8),
                                    footprint=np.array([[0, 0, 1]], np.uint8), bin_count=12),
    # Both cells lie five rows from the centre, beyond a 3-row image: no
    # window counts anything, although every pixel lies within their reach.
    "values-between-the-footprint-cells": dict(footprint=GAPPED_COLUMN, bin_count=1),
    # A window centre at (-1, 2) or (1, 4) would count (0, 3): both are outside.
    "value-between-diagonal-cells": dict(
        image=with_value(250, (0, 3), np.zeros((4, 4), np.uint8)), footprint=DIAGONAL,
        bin_count=2),
    # Rows in any order and one-column arrays with any column stride.
    "image-rows-reversed": dict(image=IMAGE[::-1]),
    "neighbourhood-rows-reversed": dict(footprint=np.triu(np.ones((3, 3), np.uint8))[::-1]),
    "one-column-image": dict(image=IMAGE[:, :1][:, ::-1]),
    "one-column-neighbourhood": dict(footprint=np.ones((3, 2), np.uint8)[:, :1][:, ::-1]),
}


@pytest.mark.parametrize("case", TOLERATED.values(), ids=TOLERATED.keys())
def test_call_within_the_limits_runs(case):
    case = dict(case)
    image = case.pop("image", IMAGE)
    footprint = case.pop("footprint", np.ones((3, 3), np.uint8))
    mask = case.get("mask")
    calls = sweep(image, footprint, **case)
    assert [call.pixel for call in calls] == serpentine(*image.shape)
    for call in calls:
        assert call.centre == image[call.pixel]
        assert call.counts == window_counts(image, footprint, mask,
                                            (footprint.shape[0] // 2, footprint.shape[1] // 2),
                                            *call.pixel)


# The value check is exact: it refuses a value without a bin at every pixel
# some window counts, and at no other, naming the first in row-major order.

def unbinned_message(image, pixel, bin_count):
    return (f"image value {image[pixel]} at ({pixel[0]}, {pixel[1]}) has no histogram bin "
            f"(bin_count {bin_count})",)


@st.composite
def value_checks(draw):
    """Small images of values below bin_count with a few above it at random,
    and footprints with gaps, as large as twice the image."""
    rows, cols = draw(st.integers(1, 8)), draw(st.integers(1, 8))
    dtype = draw(st.sampled_from(IMAGE_DTYPES))
    bin_count = draw(st.integers(0, 6))
    image = draw(arrays(dtype, (rows, cols), elements=st.integers(0, max(bin_count - 1, 0))))
    pixels = st.tuples(st.integers(0, rows - 1), st.integers(0, cols - 1))
    for pixel in draw(st.lists(pixels, max_size=4)):
        image[pixel] = draw(st.integers(bin_count, np.iinfo(dtype).max))
    srows, scols = draw(st.integers(1, 2 * rows + 1)), draw(st.integers(1, 2 * cols + 1))
    footprint = np.zeros((srows, scols), np.uint8)
    cells = st.tuples(st.integers(0, srows - 1), st.integers(0, scols - 1))
    for cell in draw(st.sets(cells, max_size=srows * scols)):
        footprint[cell] = 1
    row_shift = draw(st.integers(-(srows // 2), srows - 1 - srows // 2))
    col_shift = draw(st.integers(-(scols // 2), scols - 1 - scols // 2))
    mask = draw(st.none() | arrays(np.uint8, (rows, cols), elements=st.sampled_from([0, 1, 255])))
    return image, footprint, mask, dict(col_shift=col_shift, row_shift=row_shift), bin_count


@settings(max_examples=300, deadline=None)
@given(value_checks())
def test_value_check_refuses_exactly_the_first_counted_value_without_a_bin(case):
    image, footprint, mask, shifts, bin_count = case
    centre = centre_of(footprint, shifts["col_shift"], shifts["row_shift"])
    expected = first_unbinned(image, footprint, mask, centre, bin_count)
    if expected is None:
        calls = sweep(image, footprint, mask, bin_count=bin_count, **shifts)
        assert [call.pixel for call in calls] == serpentine(*image.shape)
    else:
        error = failing_call(image, footprint, mask, bin_count=bin_count, **shifts)
        assert type(error) is ValueError
        assert error.args == unbinned_message(image, expected, bin_count)
        assert core_entries(error) == [(CORE, SOURCE, 80)]


# Without assertions the centre may lie outside the footprint, as far as the
# shifts reach: the check follows the window wherever it lies.
AWAY_FROM_THE_CENTRE = """
import numpy as np
import rank_harness as h
from rank_reference import centre_of, first_unbinned
rng = np.random.default_rng(5)
wrong = []
for case in range(400):
    rows, cols = rng.integers(1, 7, 2)
    srows, scols = rng.integers(1, 9, 2)
    bin_count = int(rng.integers(1, 5))
    image = rng.integers(0, bin_count, (rows, cols)).astype(np.uint8)
    image[tuple(rng.integers(0, [[rows], [cols]], (2, 3)))] = 200
    footprint = (rng.random((srows, scols)) < 0.3).astype(np.uint8)
    # Shifts that put the centre up to twice the image's extents from the
    # footprint's middle, and the extremes.
    row_shift, col_shift = (int(rng.choice([-128, 127, *range(-2 * n, 2 * n + 1)]))
                            for n in (rows, cols))
    centre = centre_of(footprint, col_shift, row_shift)
    expected = first_unbinned(image, footprint, None, centre, bin_count)
    try:
        h.sweep(image, footprint, col_shift=col_shift, row_shift=row_shift, bin_count=bin_count)
        refused = None
    except ValueError as error:
        refused = str(error)
    if expected is not None:
        expected = (f"image value 200 at ({expected[0]}, {expected[1]}) has no histogram bin "
                    f"(bin_count {bin_count})")
    if refused != expected:
        wrong.append([case, refused, expected])
report(optimize=sys.flags.optimize, wrong=wrong[:3])
"""


def test_value_check_follows_a_window_centred_outside_its_footprint():
    result = run(AWAY_FROM_THE_CENTRE, path=[TESTS], flags=["-O"])
    assert result == {"optimize": 1, "wrong": []}


def sparse_large_case():
    """A 1001 x 1001 footprint of two cells, the top and the bottom of its
    middle column, over a 600 x 800 image: the windows count rows 0 to 99
    (through the top cell) and 500 to 599 (the bottom one), and hold 255
    in every row between."""
    footprint = np.zeros((1001, 1001), np.uint8)
    footprint[[0, -1], 500] = 1
    image = np.random.default_rng(3).integers(0, 100, (600, 800), dtype=np.uint8)
    image[100:500] = 255
    return image, footprint


@pytest.mark.parametrize("large, masked, refused", [
    ([], None, None),
    ([(500, 799)], None, (500, 799)),
    ([(500, 799), (99, 5)], None, (99, 5)),
    ([(500, 799), (99, 5)], (99, 5), (500, 799)),
])
def test_sparse_large_footprint_checks_only_the_rows_it_reaches(large, masked, refused):
    probe = load("rank_probe")
    image, footprint = sparse_large_case()
    for pixel in large:
        image[pixel] = 255
    mask = np.ones(image.shape, np.uint8)
    if masked:
        mask[masked] = 0
    core = bind_core(np.float64, np.uint8)
    output = np.full(image.shape + (3,), -1.0)

    def run_core():
        core(core.kernel_type(probe.KERNELS["record"]), image, footprint, mask, output,
             bin_count=100)

    if refused is None:
        run_core()
        rows = np.arange(600)[:, None]
        assert (output[:, :, 1] == (rows < 100) + (rows >= 500)).all()  # the populations
        assert (output[:, :, 2] == 100).all()
    else:
        with pytest.raises(ValueError) as error:
            run_core()
        assert error.value.args == unbinned_message(image, refused, 100)
        assert (output == -1.0).all()  # no kernel call


def rows_at_stride_0(shape, value, dtype=np.uint8):
    """A read-only array of `shape` whose rows are all one row of `value`:
    extents far past what memory holds."""
    row = np.full(shape[1], value, dtype)
    return np.lib.stride_tricks.as_strided(row, shape, (0, row.itemsize), writeable=False)


def test_vast_footprint_is_checked_near_its_centre_only():
    # 2**50 rows: the table covers the 5 within reach of the 3-row image.
    image = with_value(200, (1, 2))
    error = failing_call(image, rows_at_stride_0((2**50, 3), 1), bin_count=12)
    assert error.args == unbinned_message(image, (1, 2), 12)


def test_value_check_table_too_large_to_make_is_a_memory_error():
    # 2**45 rows of 2**16 columns, image and footprint alike: the table
    # would need 2**64 bytes.
    shape = (2**45, 2**16)
    core = bind_core(np.uint8, np.uint8)
    calls = []
    output = rows_at_stride_0(shape, 0)[:, :, None]
    with pytest.raises(MemoryError) as error:
        core(lambda *args: calls.append(args), rows_at_stride_0(shape, 0),
             rows_at_stride_0(shape, 1), None, output, bin_count=100)
    assert core_entries(error.value) == [(CORE, SOURCE, 80)]
    assert calls == []
