"""The sliding-window engine `_core` of quorvane.filters.rank.brennik, driven
through its published entry points with a recording kernel: the order of the
kernel calls, the window and its histogram at every pixel, what the kernel
receives, and the helpers `_max` and `_min`."""

import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from example_modules import load
from rank_harness import (IMAGE_DTYPES, OUT_DTYPES, bind_core, bind_pick, native_output,
                          native_sweep, sweep, view_of)
from rank_reference import (centre_of, edge_lists, incremental_sweep, serpentine,
                            window_cells, window_counts)

U8, U16 = np.dtype(np.uint8), np.dtype(np.uint16)
ONES_3X3 = np.ones((3, 3), np.uint8)
CROSS = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], np.uint8)
CENTRE_ONLY = np.array([[0, 0, 0], [0, 1, 0], [0, 0, 0]], np.uint8)


def distinct_image(rows, cols):
    """An image whose value at (r, c) is r * cols + c, so that a histogram
    of single counts names the cells it holds."""
    return np.arange(rows * cols, dtype=np.uint8).reshape(rows, cols)


def cells_of(call, cols):
    assert set(call.counts.values()) <= {1}
    return {divmod(value, cols) for value in call.counts}


def states(calls):
    return [(call.pixel, call.counts, call.population) for call in calls]


def fresh_states(image, footprint, mask=None, centre=None):
    """(pixel, counts, population) at every pixel, each window counted afresh."""
    centre = centre_of(footprint) if centre is None else centre
    result = []
    for pixel in serpentine(*image.shape):
        counts = window_counts(image, footprint, mask, centre, *pixel)
        result.append((pixel, counts, float(sum(counts.values()))))
    return result


# Order of the kernel calls.

@pytest.mark.parametrize("shape, order", [
    ((1, 1), [(0, 0)]),
    ((4, 1), [(0, 0), (1, 0), (2, 0), (3, 0)]),
    ((1, 4), [(0, 0), (0, 1), (0, 2), (0, 3)]),
    ((3, 4), [(0, 0), (0, 1), (0, 2), (0, 3), (1, 3), (1, 2), (1, 1), (1, 0),
              (2, 0), (2, 1), (2, 2), (2, 3)]),
])
def test_pixels_are_served_once_each_in_serpentine_order(shape, order):
    image = distinct_image(*shape)
    calls = sweep(image, ONES_3X3)
    assert [call.pixel for call in calls] == order
    assert [call.centre for call in calls] == [image[pixel] for pixel in order]
    assert states(calls) == fresh_states(image, ONES_3X3)


def test_output_pointer_follows_the_output_strides():
    # Every second row and every third pixel of a larger array.
    output = np.zeros((4, 9, 2))[::2, ::3]
    s0, s1 = output.strides[:2]
    calls = sweep(distinct_image(2, 3), ONES_3X3, output=output)
    assert [call.offset for call in calls] == [
        r * s0 + c * s1 for r, c in [(0, 0), (0, 1), (0, 2), (1, 2), (1, 1), (1, 0)]]
    assert {call.depth for call in calls} == {2}


# The window at each pixel.

@pytest.mark.parametrize("footprint, col_shift, row_shift, rows_span, cols_span", [
    pytest.param(ONES_3X3, 0, 0, (-1, 1), (-1, 1), id="3x3"),
    pytest.param(ONES_3X3, 1, 0, (-1, 1), (-2, 0), id="3x3-col-shift-1"),
    pytest.param(ONES_3X3, -1, 0, (-1, 1), (0, 2), id="3x3-col-shift-minus-1"),
    pytest.param(ONES_3X3, 0, 1, (-2, 0), (-1, 1), id="3x3-row-shift-1"),
    pytest.param(np.ones((2, 2), np.uint8), 0, 0, (-1, 0), (-1, 0), id="2x2"),
    pytest.param(np.ones((1, 1), np.uint8), 0, 0, (0, 0), (0, 0), id="1x1"),
    pytest.param(CENTRE_ONLY, 0, 0, (0, 0), (0, 0), id="centre-cell-only"),
    pytest.param(np.ones((7, 11), np.uint8), 0, 0, (-3, 3), (-5, 5), id="larger-than-image"),
    pytest.param(np.zeros((3, 3), np.uint8), 0, 0, (0, -1), (0, -1), id="all-zero"),
])
def test_window_covers_the_footprint_around_its_centre(footprint, col_shift, row_shift,
                                                       rows_span, cols_span):
    rows, cols = 4, 5
    calls = sweep(distinct_image(rows, cols), footprint, col_shift=col_shift,
                  row_shift=row_shift)
    assert len(calls) == rows * cols
    for call in calls:
        r, c = call.pixel
        expected = {(y, x) for y in range(r + rows_span[0], r + rows_span[1] + 1)
                    for x in range(c + cols_span[0], c + cols_span[1] + 1)
                    if 0 <= y < rows and 0 <= x < cols}
        assert cells_of(call, cols) == expected, call.pixel
        assert call.population == len(expected)


def test_three_by_three_populations_on_four_by_five():
    by_pixel = {call.pixel: call for call in sweep(distinct_image(4, 5), ONES_3X3)}
    assert [by_pixel[p].population for p in [(0, 0), (0, 4), (3, 0), (3, 4)]] == [4.0] * 4
    assert by_pixel[(0, 2)].population == 6.0
    assert by_pixel[(1, 1)].population == 9.0


MASKS = {
    "all-zero": np.zeros((4, 5), np.uint8),
    "checkerboard": (np.add.outer(np.arange(4), np.arange(5)) % 2).astype(np.uint8),
    "one-row-off": np.array([[255] * 5, [0] * 5, [7] * 5, [1] * 5], np.uint8),
}


@pytest.mark.parametrize("footprint", [ONES_3X3, CENTRE_ONLY], ids=["3x3", "centre-only"])
@pytest.mark.parametrize("mask", MASKS.values(), ids=MASKS.keys())
def test_mask_decides_which_cells_count_but_every_pixel_is_served(mask, footprint):
    image = distinct_image(4, 5)
    calls = sweep(image, footprint, mask)
    assert [call.pixel for call in calls] == serpentine(4, 5)
    for call in calls:
        expected = window_cells(image, footprint, mask, (1, 1), *call.pixel)
        assert all(mask[cell] for cell in expected)
        assert cells_of(call, 5) == set(expected)
        assert call.population == len(expected)
        # The pixel's own value, whatever its mask byte.
        assert call.centre == image[call.pixel]


# The edge lists, seen through the histograms they keep up to date.

EDGE_EXAMPLES = [
    pytest.param(ONES_3X3, 0, {
        "east": [(-1, 1), (0, 1), (1, 1)], "west": [(-1, -1), (0, -1), (1, -1)],
        "north": [(-1, -1), (-1, 0), (-1, 1)], "south": [(1, -1), (1, 0), (1, 1)]},
        id="3x3"),
    pytest.param(CROSS, 0, {
        "east": [(-1, 0), (0, 1), (1, 0)], "west": [(-1, 0), (0, -1), (1, 0)],
        "north": [(-1, 0), (0, -1), (0, 1)], "south": [(0, -1), (0, 1), (1, 0)]},
        id="cross"),
    pytest.param(ONES_3X3, 1, {
        "east": [(-1, 0), (0, 0), (1, 0)], "west": [(-1, -2), (0, -2), (1, -2)],
        "north": [(-1, -2), (-1, -1), (-1, 0)], "south": [(1, -2), (1, -1), (1, 0)]},
        id="3x3-col-shift-1"),
    pytest.param(np.ones((1, 1), np.uint8), 0, {
        "east": [(0, 0)], "west": [(0, 0)], "north": [(0, 0)], "south": [(0, 0)]},
        id="1x1"),
    pytest.param(np.array([[1, 1]], np.uint8), 0, {
        "east": [(0, 0)], "west": [(0, -1)], "north": [(0, -1), (0, 0)],
        "south": [(0, -1), (0, 0)]},
        id="row-1-1"),
    pytest.param(np.array([[1, 2]], np.uint8), 0, {
        "east": [(0, 0)], "west": [(0, -1), (0, 0)], "north": [(0, -1), (0, 0)],
        "south": [(0, -1), (0, 0)]},
        id="row-1-2"),
    pytest.param(np.array([[1, 0, 1]], np.uint8), 0, {
        "east": [(0, -1), (0, 1)], "west": [(0, -1), (0, 1)], "north": [(0, -1), (0, 1)],
        "south": [(0, -1), (0, 1)]},
        id="row-1-0-1"),
    # Each list lies in one column but skips a row; on rows 1 and 2 of the
    # image every cell is inside, where the moves count without tests.
    pytest.param(np.array([[1], [0], [1]], np.uint8), 0, {
        "east": [(-1, 0), (1, 0)], "west": [(-1, 0), (1, 0)], "north": [(-1, 0), (1, 0)],
        "south": [(-1, 0), (1, 0)]},
        id="column-1-0-1"),
]


@pytest.mark.parametrize("footprint, col_shift, lists", EDGE_EXAMPLES)
def test_moves_add_and_remove_the_footprint_edges(footprint, col_shift, lists):
    image = distinct_image(4, 5)
    centre = centre_of(footprint, col_shift)
    assert edge_lists(footprint, centre) == lists  # the reference reads the footprint alike
    expected = incremental_sweep(image, footprint, None, centre, lists)
    assert states(sweep(image, footprint, col_shift=col_shift)) == expected
    if footprint.max() == 1:
        assert expected == fresh_states(image, footprint, centre=centre)


def test_footprint_value_above_one_is_counted_once_then_follows_the_edges():
    # The 2 is a west and an east edge at once, so a move east adds its cell
    # although it is already in the window: the histogram drifts from a
    # fresh count.
    image = distinct_image(2, 4)
    footprint = np.array([[1, 2, 1]], np.uint8)
    calls = sweep(image, footprint)
    assert states(calls) == incremental_sweep(image, footprint, None, (0, 1))
    assert calls[0].counts == {0: 1, 1: 1}
    assert calls[1].counts == {1: 2, 2: 1}  # cells 1 and 2 entered, cell 0 left


# Property: for 0/1 footprints the histogram is always that of the window.

def images(draw, rows, cols):
    dtype = draw(st.sampled_from(IMAGE_DTYPES))
    top = np.iinfo(dtype).max
    values = st.one_of(st.integers(0, 3), st.just(top), st.integers(0, top))
    return draw(arrays(dtype, (rows, cols), elements=values))


@st.composite
def sweeps(draw, footprint_values):
    rows, cols = draw(st.integers(1, 7)), draw(st.integers(1, 7))
    image = images(draw, rows, cols)
    srows, scols = draw(st.integers(1, 5)), draw(st.integers(1, 5))
    footprint_dtype = np.int8 if footprint_values.min() < 0 else np.uint8
    footprint = draw(arrays(footprint_dtype, (srows, scols),
                            elements=st.sampled_from(footprint_values.tolist())))
    row_shift = draw(st.integers(-(srows // 2), srows - 1 - srows // 2))
    col_shift = draw(st.integers(-(scols // 2), scols - 1 - scols // 2))
    mask = draw(st.none() | arrays(np.uint8, (rows, cols), elements=st.sampled_from([0, 1, 255])))
    full = np.iinfo(image.dtype).max + 1
    bin_count = draw(st.sampled_from([full, int(image.max()) + 1 + draw(st.integers(0, 2))]))
    out_dtype = draw(st.sampled_from(OUT_DTYPES))
    return dict(image=image, footprint=footprint, mask=mask, col_shift=col_shift,
                row_shift=row_shift, bin_count=bin_count, out_dtype=out_dtype)


@settings(max_examples=200, deadline=None)
@given(sweeps(np.array([0, 1])))
def test_histogram_is_always_a_fresh_count_of_the_window(case):
    calls = sweep(**case)
    centre = centre_of(case["footprint"], case["col_shift"], case["row_shift"])
    assert states(calls) == fresh_states(case["image"], case["footprint"], case["mask"], centre)
    for call in calls:
        assert call.population == sum(call.counts.values())
        assert call.centre == case["image"][call.pixel]


@settings(max_examples=100, deadline=None)
@given(sweeps(np.array([-1, 0, 1, 2, 3])))
def test_other_footprint_values_follow_the_edge_maps(case):
    calls = sweep(**case)
    centre = centre_of(case["footprint"], case["col_shift"], case["row_shift"])
    assert states(calls) == incremental_sweep(case["image"], case["footprint"], case["mask"],
                                              centre)


# What the kernel receives.

def test_histogram_record_and_pass_through_values_are_fixed_for_a_call():
    params = (1.5, -2.25, -7, 2**40)
    output = np.zeros((3, 4, 3), np.float32)
    calls = sweep(distinct_image(3, 4), CROSS, output=output, params=params, bin_count=200)
    assert len({(c.owner, c.data, c.extents, c.strides, c.suboffsets) for c in calls}) == 1
    record = calls[0]
    assert record.data != 0
    assert record.owner != id(None)
    assert record.extents == (200,) + (0,) * 7
    assert record.strides == (8,) + (0,) * 7
    assert record.suboffsets == (-1,) + (0,) * 7
    assert {(c.depth, c.bin_count, c.middle_bin, c.params) for c in calls} == {
        (3, 200, 100, params)}


@pytest.mark.parametrize("dtype, bin_count, middle_bin", [
    (U8, 256, 128), (U8, 255, 127), (U8, 1, 0), (U8, 0, 0), (U16, 65536, 32768),
])
def test_middle_bin_is_half_the_bin_count_rounded_down(dtype, bin_count, middle_bin):
    image = np.zeros((2, 2), dtype)
    # With no bins at all, nothing may be counted.
    mask = np.zeros((2, 2), np.uint8) if bin_count == 0 else None
    calls = sweep(image, ONES_3X3, mask, bin_count=bin_count)
    assert {(c.bin_count, c.middle_bin, c.extents[0]) for c in calls} == {
        (bin_count, middle_bin, bin_count)}


def test_largest_sixteen_bit_value_has_its_own_bin():
    image = np.array([[65535, 0]], np.uint16)
    calls = sweep(image, [[1]], bin_count=65536)
    assert [(c.centre, c.counts) for c in calls] == [(65535, {65535: 1}), (0, {0: 1})]


@pytest.fixture(scope="module")
def probe():
    return load("rank_probe")


def native_states(calls):
    return [(call.pixel, call.counts, call.population) for call in calls]


@pytest.mark.parametrize("kernel", ["record", "shrink_record"])
def test_native_kernel_runs_without_the_lock_on_its_own_record_copy(probe, kernel):
    # "shrink_record" sets extent 0 of the record it received to 0: the next
    # call still gets the record as _core made it.
    image = distinct_image(3, 4)
    calls = native_sweep(probe, kernel, image, CROSS, bin_count=100)
    assert [(c.extent, c.lock_held) for c in calls] == [(100, False)] * 12
    assert native_states(calls) == fresh_states(image, CROSS)


@pytest.mark.parametrize("bin_count", [256, 50], ids=["full-range", "below-full-range"])
@pytest.mark.parametrize("footprint", [
    np.array([[1, 2]], np.uint8),
    np.array([[0, 3, 1], [2, 1, 255], [1, 0, 2]], np.uint8),
], ids=["row-1-2", "3x3-up-to-255"])
def test_native_sweep_of_other_footprint_values_follows_the_edge_maps(probe, footprint,
                                                                      bin_count):
    # The east and west edges differ in length, so the population changes
    # on every move along a row, those made without a test per cell too.
    image = distinct_image(6, 7)
    calls = native_sweep(probe, "record", image, footprint, bin_count=bin_count)
    assert native_states(calls) == incremental_sweep(image, footprint, None,
                                                     centre_of(footprint))


def test_output_type_changes_only_the_output_pointer():
    image = np.random.default_rng(7).integers(0, 6, (3, 4), dtype=np.uint8)
    mask = np.ascontiguousarray(MASKS["checkerboard"][:3, :4])
    runs = [sweep(image, CROSS, mask, col_shift=1, params=(0.5, 2.0, 3, -4),
                  out_dtype=out_dtype, bin_count=9)
            for out_dtype in (np.uint8, np.float64)]
    # The histogram record is new at every call of _core.
    same = [[replace(c, offset=0, owner=0, data=0) for c in calls] for calls in runs]
    assert same[0] == same[1]
    assert [c.offset for c in runs[0]] == [c.offset // 8 for c in runs[1]]
    assert [c.pixel for c in runs[0]] == serpentine(3, 4)


@pytest.mark.parametrize("out_dtype", OUT_DTYPES, ids=str)
def test_gaps_between_output_pixels_are_left_alone(out_dtype):
    whole = np.full((2, 3, 5), 9, out_dtype)
    output = whole[:, :, :2]  # two values per pixel, three-value gaps
    sweep(distinct_image(2, 3), ONES_3X3, output=output, fill=4)
    assert (whole[:, :, :2] == 4).all()
    assert (whole[:, :, 2:] == 9).all()


# Values that change while the sweep runs: an output sharing memory with the
# image or the mask, or another thread, can put a value without a bin where a
# window counts it after the value check has passed. Such a value is counted
# in the last bin, and with no bins nothing is counted.

@pytest.mark.parametrize("dtype", IMAGE_DTYPES, ids=str)
@pytest.mark.parametrize("changed, bin_count", [("image", 4), ("mask", 4), ("mask", 0)])
def test_values_changed_during_the_sweep_stay_inside_the_histogram(dtype, changed, bin_count):
    rows, cols = 6, 6
    top = np.iinfo(dtype).max
    image = (np.arange(rows * cols) % 4).astype(dtype).reshape(rows, cols)
    if changed == "image":
        mask = None  # inner cells are then counted without tests
        pixels = iter(serpentine(rows, cols))

        def change(*_):  # the kernel's result lands on the pixel it serves
            image[next(pixels)] = top
    else:
        image[::2] = top
        mask = np.zeros((rows, cols), np.uint8)  # nothing counted until the first call

        def change(*_):
            mask[...] = 1
    calls = sweep(image, ONES_3X3, mask, bin_count=bin_count, on_call=change)
    assert len(calls) == rows * cols
    for call in calls:
        assert set(call.counts) <= set(range(bin_count))
        assert call.population == sum(call.counts.values())


def test_another_thread_writing_the_image_keeps_the_sweep_inside_the_histogram(probe):
    # The native kernel leaves the lock free for the whole sweep; the writer
    # starts once the first pixel is served, after the value check, and puts
    # values without a bin where the windows count them (the sanitizer run
    # turns any count outside the histogram into a failure).
    image = np.zeros((192, 256), np.uint8)
    output = np.zeros(image.shape + (3 + 4,))
    core = bind_core(np.float64, np.uint8)
    kernel = core.kernel_type(probe.KERNELS["record"])
    done = threading.Event()

    def write():
        while not output[0, 0, 2] and not done.is_set():
            pass
        while not done.is_set():
            image[...] = 255
            image[...] = 0

    writer = threading.Thread(target=write)
    writer.start()
    try:
        core(kernel, image, np.ones((9, 9), np.uint8), None, output, bin_count=4)
    finally:
        done.set()
        writer.join()
    assert np.array_equal(output[..., 1], output[..., 3:].sum(axis=-1))


# Neighbourhoods that are not plain uint8 arrays.

def _bytearray_backed(footprint):
    buffer = bytearray(footprint.tobytes())
    return np.frombuffer(buffer, np.uint8).reshape(footprint.shape), buffer


def _read_only(footprint):
    array = footprint.copy()
    array.flags.writeable = False
    return array, array


def _held_by(footprint):
    class Holder:
        pass
    holder = Holder()
    holder.array = footprint.copy()
    return holder.array, holder


def _wider_owner(footprint):
    # The bytes live inside a uint16 array, which is what keeps them alive.
    words = np.zeros((footprint.size + 1) // 2, np.uint16)
    array = words.view(np.uint8)[:footprint.size].reshape(footprint.shape)
    array[...] = footprint
    return array, words


def _engine_owned(footprint):
    # An owner of the engine's own view-owner type, kept from a finished
    # call (its histogram's): the wrapper handed to NumPy then takes and
    # gives back an acquisition of the owner rather than a reference.
    kept = []
    sweep(distinct_image(1, 1), [[1]], bin_count=16,
          on_call=lambda out_px, depth, histogram: kept.append(histogram.owner))
    owner = kept[0]
    array = owner.base.view(np.uint8)[:footprint.size].reshape(footprint.shape)
    array[...] = footprint
    return array, owner


OWNERS = {
    "engine-view-owner": _engine_owned,
    "bytearray": _bytearray_backed,
    "memoryview": lambda fp: (fp, memoryview(fp)),
    "read-only-array": _read_only,
    "plain-object": _held_by,
    "uint16-array": _wider_owner,
    "bool-array": lambda fp: (fp.astype(bool),) * 2,
    "int8-array": lambda fp: (fp.astype(np.int8),) * 2,
}


@pytest.mark.parametrize("make", OWNERS.values(), ids=OWNERS.keys())
@pytest.mark.parametrize("footprint", [CROSS, np.array([[1, 0, 1], [1, 1, 0]], np.uint8)],
                         ids=["cross", "uneven"])
def test_neighbourhood_owner_only_keeps_the_bytes_alive(make, footprint):
    image = distinct_image(4, 5)
    array, owner = make(footprint)
    view = view_of(array, owner)
    references = sys.getrefcount(owner)
    calls = sweep(image, view)
    assert sys.getrefcount(owner) == references
    assert states(calls) == fresh_states(image, footprint)


# What a call takes, it gives back.

@pytest.mark.parametrize("options, error", [
    ({}, None),
    ({"row_shift": -2}, AssertionError),  # before any working array
    ({"bin_count": 8}, ValueError),       # refused values, before the working arrays
    ({"bin_count": 2**62}, ValueError),   # NumPy refuses the histogram; the maps exist
], ids=["complete", "centre-assertion", "value-check", "histogram-refused"])
def test_views_owners_are_given_back(options, error):
    owners = {"image": distinct_image(4, 5), "footprint": CROSS.copy(),
              "mask": np.ones((4, 5), np.uint8), "output": np.zeros((4, 5, 1))}
    before = {name: sys.getrefcount(owner) for name, owner in owners.items()}
    try:
        sweep(owners["image"], owners["footprint"], owners["mask"], output=owners["output"],
              **options)
        raised = None
    except Exception as caught:
        raised = type(caught)
    assert raised is error
    assert {name: sys.getrefcount(owner) for name, owner in owners.items()} == before


def test_repeated_calls_keep_no_memory(traced_growth):
    # Working arrays and the working memory taken with PyMem_* alike stay
    # traced; a 9 x 9 footprint makes each of them hundreds of bytes a call.
    core = bind_core(np.float64, np.uint8)
    kernel = core.kernel_type(lambda *args: None)
    image = np.random.default_rng(4).integers(0, 256, (16, 16), dtype=np.uint8)
    views = [view_of(image), view_of(np.ones((9, 9), np.uint8)), None,
             view_of(np.zeros((16, 16, 1)))]

    def calls():
        for _ in range(32):
            core(kernel, *views)
            with pytest.raises(ValueError):  # NumPy refuses the histogram; the maps exist
                core(kernel, *views, bin_count=2**62)

    assert traced_growth(calls) < 32 * 128


# Concurrency.

def test_calls_on_several_threads_keep_their_own_windows(probe):
    # Native kernels, so the sweeps run at the same time, none holding the lock.
    rng = np.random.default_rng(11)
    jobs = [(rng.integers(0, 4, (256, 192), dtype=np.uint8),
             rng.integers(0, 2, (9, 9), dtype=np.uint8),
             rng.integers(0, 2, (256, 192), dtype=np.uint8) if i % 2 else None)
            for i in range(8)]
    alone = [native_output(probe, "record", *job, bin_count=4) for job in jobs]

    def work(index):
        return [np.array_equal(native_output(probe, "record", *jobs[index], bin_count=4),
                               alone[index]) for _ in range(4)]

    with ThreadPoolExecutor(len(jobs)) as pool:
        assert list(pool.map(work, range(len(jobs)))) == [[True] * 4] * len(jobs)
    image, footprint, mask = jobs[1][0][:6, :7], jobs[1][1], jobs[1][2][:6, :7].copy()
    assert native_states(native_sweep(probe, "record", image, footprint, mask, 4)) == \
        fresh_states(image, footprint, mask)


# _max and _min.

@pytest.mark.parametrize("dtype, a, b", [(U8, 7, 7), (U8, 0, 255), (U16, 7, 7),
                                         (U16, 65535, 1), (U16, 0, 65535)])
def test_max_and_min_compare_unsigned(dtype, a, b):
    pick_max, pick_min = bind_pick("max", dtype), bind_pick("min", dtype)
    for x, y in [(a, b), (b, a)]:
        assert (pick_max(x, y), pick_min(x, y)) == (max(a, b), min(a, b))
