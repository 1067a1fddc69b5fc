"""Results of ``_orb_loop``: agreement with the NumPy model of its arithmetic
(also where a step of the wide loops leaves tests over, and where image rows
are too long for their 32-bit offsets), empty tables, the module globals it
reads at every call, the array it hands back, and calls from several threads.

test_tavrick_widths.py runs this module again at every loop width the
processor offers."""

import contextlib
import math
import mmap
import threading
import traceback
import types

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvane.feature.tavrick as module
from orb_reference import orb_reference
from quorvane.feature.tavrick import _orb_loop

REALS = [pytest.param(np.float32, id="float32"), pytest.param(np.float64, id="float64")]
KEYS = {np.float32: "float32_t", np.float64: "float64_t"}
PATTERN = (module.POS, module.POS0, module.POS1)
TESTS = len(module.POS0)
# Every point of the module's pattern lies within 15 pixels of the keypoint,
# so no turn takes a sample further than that.
MARGIN = 15


@contextlib.contextmanager
def rebound(**values):
    """Module globals set to `values` for the duration of the block."""
    saved = {name: getattr(module, name) for name in values}
    for name, value in values.items():
        setattr(module, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(module, name, value)


def random_pattern(rng, tests, reach):
    pos0 = rng.integers(-reach, reach + 1, size=(tests, 2)).astype(np.int8)
    pos1 = rng.integers(-reach, reach + 1, size=(tests, 2)).astype(np.int8)
    return np.hstack([pos0, pos1]), pos0, pos1


def orientation_values(rng, count, dtype):
    """A mix of plain angles, exact quarter turns, angles that put turned
    points next to a half (sin pi/6 is a hair below 0.5), their neighbours one
    unit in the last place away, and large angles."""
    t = np.dtype(dtype).type
    kinds = rng.integers(0, 5, size=count)
    plain = rng.uniform(-2 * math.pi, 2 * math.pi, size=count)
    quarter = rng.integers(-8, 9, size=count) * (math.pi / 2)
    ties = rng.choice([1, 2, 4, 5, 7, 8, 10, 11], size=count) * (math.pi / 6)
    ties = np.where(rng.integers(0, 2, size=count) == 1, -ties, ties)
    large = rng.uniform(-1e4, 1e4, size=count)
    angles = np.choose(kinds, [plain, quarter, ties, ties, large]).astype(t)
    nudge = rng.integers(-1, 2, size=count)
    angles = np.where(nudge < 0, np.nextafter(angles, t(-np.inf)), angles)
    angles = np.where(nudge > 0, np.nextafter(angles, t(np.inf)), angles)
    return angles.astype(t)


def image_values(rng, shape, dtype, palette, nan_share):
    """Random intensities; a small palette makes equal samples common."""
    if palette:
        image = rng.integers(0, palette, size=shape).astype(dtype)
    else:
        image = rng.standard_normal(shape).astype(dtype)
    image[rng.random(shape) < nan_share] = np.nan
    return image


def base_chain(array):
    chain, obj = [], array.base
    while obj is not None:
        chain.append(obj)
        obj = obj.obj if isinstance(obj, memoryview) else getattr(obj, "base", None)
    return chain


# Agreement with the model

@settings(max_examples=80, deadline=None)
@given(
    dtype=st.sampled_from([np.float32, np.float64]),
    own_pattern=st.booleans(),
    tests=st.integers(1, 40),
    reach=st.integers(1, 30),
    keypoint_count=st.integers(1, 24),
    extra=st.tuples(st.integers(0, 30), st.integers(0, 30)),
    palette=st.sampled_from([0, 2, 3, 50]),
    nan_share=st.sampled_from([0.0, 0.0, 0.05]),
    keypoint_columns=st.integers(2, 4),
    orientation_step=st.sampled_from([1, 2, -1, -3]),
    seed=st.integers(0, 2**32 - 1),
)
def test_variants_agree_with_model(dtype, own_pattern, tests, reach, keypoint_count, extra,
                                   palette, nan_share, keypoint_columns, orientation_step, seed):
    rng = np.random.default_rng(seed)
    if own_pattern:
        pos, pos0, pos1 = random_pattern(rng, tests, reach)
        margin = math.ceil(reach * math.sqrt(2))
    else:
        pos, pos0, pos1 = PATTERN
        margin = MARGIN
    shape = (2 * margin + 1 + extra[0], 2 * margin + 1 + extra[1])
    image = image_values(rng, shape, dtype, palette, nan_share)
    keypoints = np.column_stack([
        rng.integers(margin, shape[0] - margin, size=keypoint_count),
        rng.integers(margin, shape[1] - margin, size=keypoint_count),
        *[rng.integers(-10**9, 10**9, size=keypoint_count)] * (keypoint_columns - 2),
    ]).astype(np.intp)
    spread = orientation_values(rng, keypoint_count * abs(orientation_step), dtype)
    orientations = spread[::orientation_step]

    expected = orb_reference(image, keypoints, orientations, pos0, pos1, dtype)
    with rebound(POS=pos, POS0=pos0, POS1=pos1):
        dispatched = _orb_loop(image, keypoints, orientations)
        selected = _orb_loop[KEYS[dtype]](image, keypoints, orientations)
    np.testing.assert_array_equal(dispatched, expected)
    np.testing.assert_array_equal(selected, expected)


def test_variants_part_where_a_turned_point_lies_just_below_a_half():
    # An angle whose sine rounds to the float32 just below 0.5: the first
    # point (1, 0) turns to row offset 1 in single precision, where x + 0.5
    # rounds up to 1, and to row offset 0 in double precision.
    angle = np.float32(math.pi / 6)
    while np.float32(math.sin(angle)) != np.nextafter(np.float32(0.5), np.float32(0)):
        angle = np.nextafter(angle, np.float32(0))
    image = np.zeros((9, 9))
    image[5, 5] = -1.0  # the first sample in single precision only
    keypoints = np.array([[4, 4]], dtype=np.intp)
    pos0 = np.array([[1, 0]], dtype=np.int8)
    pos1 = np.array([[0, 0]], dtype=np.int8)
    with rebound(POS=pos0, POS0=pos0, POS1=pos1):
        single = _orb_loop(image.astype(np.float32), keypoints, np.array([angle]))
        double = _orb_loop(image, keypoints, np.array([angle], dtype=np.float64))
    assert single.tolist() == [[1]] and double.tolist() == [[0]]
    for got, dtype in ((single, np.float32), (double, np.float64)):
        np.testing.assert_array_equal(
            got, orb_reference(image, keypoints, [angle], pos0, pos1, dtype))


@pytest.mark.parametrize("dtype", REALS)
def test_large_input_agrees_with_model(dtype):
    # Enough keypoints and rows for every loop width and for keypoints that
    # arrive in no particular order, repeated ones included.
    rng = np.random.default_rng(7)
    image = rng.random((300, 257)).astype(dtype)
    keypoints = rng.integers(MARGIN, 300 - MARGIN, size=(400, 2)).astype(np.intp)
    keypoints[:, 1] = rng.integers(MARGIN, 257 - MARGIN, size=400)
    keypoints[200:210] = keypoints[10]
    orientations = orientation_values(rng, 400, dtype)
    np.testing.assert_array_equal(
        _orb_loop(image, keypoints, orientations),
        orb_reference(image, keypoints, orientations, module.POS0, module.POS1, dtype))


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("tests", [1, 7, 9, 15, 17, 25, 33])
def test_tests_left_over_by_whole_steps_agree_with_model(dtype, tests):
    # The wide loops take 8 or 16 tests a step; the one-at-a-time loop
    # finishes each keypoint's row. Few intensities and some NaN make equal
    # and unordered samples common.
    rng = np.random.default_rng(tests)
    pos, pos0, pos1 = random_pattern(rng, tests, 12)
    image = image_values(rng, (60, 70), dtype, palette=3, nan_share=0.05)
    keypoints = np.column_stack([rng.integers(17, 60 - 17, size=30),
                                 rng.integers(17, 70 - 17, size=30)]).astype(np.intp)
    orientations = orientation_values(rng, 30, dtype)
    with rebound(POS=pos, POS0=pos0, POS1=pos1):
        result = _orb_loop(image, keypoints, orientations)
    np.testing.assert_array_equal(
        result, orb_reference(image, keypoints, orientations, pos0, pos1, dtype))


@pytest.fixture
def untouched_memory():
    """Makes zero-filled memory of any size whose pages are mapped only once
    touched, so that a 4 GB image costs a few pages."""
    maps = []

    def make(size):
        try:
            maps.append(mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE))
        except (OSError, OverflowError) as exc:
            pytest.skip(f"cannot map {size} bytes: {exc}")
        return maps[-1]

    yield make
    maps.clear()


@pytest.mark.parametrize("dtype", REALS)
def test_rows_too_long_for_32_bit_offsets_agree_with_model(untouched_memory, dtype):
    # Every test compares the point `reach` rows below the keypoint with the
    # keypoint itself. The row is just long enough that this offset in bytes
    # no longer fits in 32 bits, so the wide loops must leave the image to
    # the one-at-a-time loop. Cut to 32 bits, the offset would wrap to a
    # place `wrap` bytes before the keypoint, which the image holds too.
    reach, tests = 127, 16
    item = np.dtype(dtype).itemsize
    cols = 2**31 // (reach * item) + 1
    stride = cols * item
    wrap = 2**32 - reach * stride
    kr, kc = -(-wrap // stride) + 1, 3
    rows = kr + reach + 1
    image = np.frombuffer(untouched_memory(rows * stride), dtype=dtype).reshape(rows, cols)
    image[kr, kc] = 1  # the first sample, 0, is darker
    image.reshape(-1)[(kr * stride + kc * item - wrap) // item] = 2
    pos0 = np.tile(np.array([[0, reach]], dtype=np.int8), (tests, 1))
    pos1 = np.zeros((tests, 2), dtype=np.int8)
    with rebound(POS=pos0, POS0=pos0, POS1=pos1):
        result = _orb_loop(image, np.array([[kr, kc]], dtype=np.intp), np.zeros(1, dtype))
    assert result.tolist() == [[1] * tests]


# Empty tables

@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("keypoints", [None, np.zeros((0, 2), dtype=np.intp)], ids=["None", "0x2"])
def test_no_keypoints_give_empty_table(dtype, keypoints):
    result = _orb_loop[KEYS[dtype]](np.zeros((4, 4), dtype=dtype), keypoints,
                                    np.zeros(0, dtype=dtype))
    assert result.shape == (0, TESTS) and result.dtype == np.uint8
    assert _orb_loop[KEYS[dtype]](None, keypoints, None).shape == (0, TESTS)


@pytest.mark.parametrize("name, line", [("POS0", 23), ("POS1", 24)])
def test_pattern_tables_are_converted_without_keypoints(monkeypatch, name, line):
    monkeypatch.setattr(module, name, getattr(module, name).view(np.uint8))
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'signed char' but "
                                         "got 'unsigned char'$") as excinfo:
        _orb_loop(None, None, None)
    innermost = traceback.extract_tb(excinfo.tb)[-1]
    assert (innermost.name, innermost.lineno) == ("quorvane.feature.tavrick._orb_loop", line)


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("shape", [(0,), (0, 4)])
def test_no_tests_read_no_element(monkeypatch, dtype, shape):
    monkeypatch.setattr(module, "POS", np.empty(shape))
    # Keypoints far outside the image, too few and non-finite orientations,
    # or no arrays at all: nothing of them is read.
    keypoints = np.array([[-10**6, 10**6], [2**62, -2**62], [0, 0]], dtype=np.intp)
    for image, orientations in [
        (np.zeros((2, 2), dtype=dtype), np.array([np.nan], dtype=dtype)),
        (None, None),
    ]:
        result = _orb_loop[KEYS[dtype]](image, keypoints, orientations)
        assert result.shape == (3, 0) and result.dtype == np.uint8


# Module globals, read at every call

@pytest.mark.parametrize("pos", [
    np.zeros((5, 4), dtype=np.int8),
    types.SimpleNamespace(shape=(5,)),
    types.SimpleNamespace(shape=[np.int64(5), "ignored"]),
], ids=["array", "tuple-shape", "list-shape"])
def test_table_width_follows_pos(monkeypatch, pos):
    image = np.random.default_rng(1).random((40, 40))
    keypoints = np.array([[20, 20], [16, 23]], dtype=np.intp)
    orientations = np.array([0.3, -2.0])
    monkeypatch.setattr(module, "POS", pos)
    result = _orb_loop(image, keypoints, orientations)
    assert result.shape == (2, 5)
    np.testing.assert_array_equal(result, orb_reference(
        image, keypoints, orientations, module.POS0[:5], module.POS1[:5], np.float64))


def test_rebound_pattern_tables_are_used_by_next_call(monkeypatch):
    rng = np.random.default_rng(2)
    image = rng.random((40, 40)).astype(np.float32)
    keypoints = np.array([[20, 20], [18, 22]], dtype=np.intp)
    orientations = np.array([0.0, 1.0], dtype=np.float32)
    before = _orb_loop(image, keypoints, orientations)
    _, pos0, pos1 = random_pattern(rng, TESTS, 10)
    for name, table in (("POS0", pos0), ("POS1", pos1)):
        monkeypatch.setattr(module, name, table)
        after = _orb_loop(image, keypoints, orientations)
        np.testing.assert_array_equal(after, orb_reference(
            image, keypoints, orientations, module.POS0, module.POS1, np.float32))
        assert not np.array_equal(after, before)
        before = after


# The returned array

@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("keypoint_count", [0, 3])
def test_result_is_a_fresh_writable_table(dtype, keypoint_count):
    image = np.ones((40, 40), dtype=dtype)
    keypoints = np.full((keypoint_count, 2), 20, dtype=np.intp)
    orientations = np.zeros(keypoint_count, dtype=dtype)
    result = _orb_loop(image, keypoints, orientations)
    assert type(result) is np.ndarray
    assert result.shape == (keypoint_count, TESTS) and result.dtype == np.uint8
    assert result.flags.writeable and result.flags.c_contiguous
    assert not result.any()
    table = base_chain(result)[-1]
    assert type(table) is np.ndarray and table.dtype == np.uint8 and table.base is None
    assert table.shape == result.shape and table.flags.owndata
    if keypoint_count:
        assert np.shares_memory(result, table)
        result[:] = 7
        assert (table == 7).all()
        assert not _orb_loop(image, keypoints, orientations).any()


# Threads

@pytest.mark.parametrize("dtype", REALS)
def test_concurrent_calls_give_each_their_own_result(dtype):
    rng = np.random.default_rng(11)
    cases = []
    for _ in range(6):
        image = rng.random((120, 120)).astype(dtype)
        keypoints = rng.integers(MARGIN, 120 - MARGIN, size=(300, 2)).astype(np.intp)
        orientations = orientation_values(rng, 300, dtype)
        cases.append(((image, keypoints, orientations),
                      orb_reference(image, keypoints, orientations, module.POS0, module.POS1,
                                    dtype)))
    failures = []
    start = threading.Barrier(len(cases))

    def work(args, expected):
        start.wait()
        for _ in range(15):
            if not np.array_equal(_orb_loop(*args), expected):
                failures.append(args)

    threads = [threading.Thread(target=work, args=case) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
