"""The checks ``_orb_loop`` makes before its loops so that they never read
outside the caller's arrays: samples outside the image, tables too small for
the keypoints or tests, missing arrays and orientations without a turn."""

import math
import traceback

import numpy as np
import pytest

import quorvane.feature.tavrick as module
from orb_reference import orb_reference, round_offset
from quorvane.feature.tavrick import _orb_loop

REALS = [pytest.param(np.float32, id="float32"), pytest.param(np.float64, id="float64")]
KEYS = {np.float32: "float32_t", np.float64: "float64_t"}
FUNCTION_ENTRY = "quorvane.feature.tavrick._orb_loop"
SHAPE = (40, 44)


def added_entries(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.tb)
            if entry.filename.endswith("feature/tavrick")]


def call(dtype, image, keypoints, orientations):
    keypoints = None if keypoints is None else np.asarray(keypoints, dtype=np.intp)
    if image is not None:
        image = np.asarray(image, dtype=dtype)
    if orientations is not None:
        orientations = np.asarray(orientations, dtype=dtype)
    return _orb_loop[KEYS[dtype]](image, keypoints, orientations)


def offset_bounds(angle, dtype):
    """(lowest row, highest row, lowest column, highest column) of the
    module pattern's offsets turned by `angle`, rounded as the loop rounds."""
    t = np.dtype(dtype).type
    wide = np.float64(t(angle))
    sin_a, cos_a = t(np.sin(wide)), t(np.cos(wide))
    rows, cols = [], []
    for table in (module.POS0, module.POS1):
        a, b = table[:, 0].astype(t), table[:, 1].astype(t)
        rows.append(round_offset(sin_a * a + cos_a * b, t))
        cols.append(round_offset(cos_a * a - sin_a * b, t))
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    return rows.min(), rows.max(), cols.min(), cols.max()


ANGLES = [0.0, math.pi / 2, math.pi, math.pi / 6, 1.0, -2.5]


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("angle", ANGLES, ids=lambda a: f"{a:.3f}")
def test_keypoints_as_near_the_border_as_the_turn_allows(dtype, angle):
    low_r, high_r, low_c, high_c = offset_bounds(angle, dtype)
    rows, cols = SHAPE
    image = np.random.default_rng(3).random(SHAPE)
    corners = [[-low_r, -low_c], [rows - 1 - high_r, cols - 1 - high_c],
               [-low_r, cols - 1 - high_c], [rows - 1 - high_r, -low_c]]
    orientations = [angle] * len(corners)
    np.testing.assert_array_equal(
        call(dtype, image, corners, orientations),
        orb_reference(image, corners, orientations, module.POS0, module.POS1, dtype))

    # One pixel further out, across either border of the corner, takes a
    # sample outside.
    outward = [((-1, 0), (0, -1)), ((1, 0), (0, 1)), ((-1, 0), (0, 1)), ((1, 0), (0, -1))]
    for (kr, kc), steps in zip(corners, outward):
        for dr, dc in steps:
            with pytest.raises(IndexError) as excinfo:
                call(dtype, image, [[20, 20], [kr + dr, kc + dc]], [angle, angle])
            assert added_entries(excinfo) == [FUNCTION_ENTRY]


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("keypoint", [
    [0, 0], [39, 43], [0, 22], [20, 43], [-1000, 20], [20, 10**6],
    [2**62, 2**62], [-2**63, -2**63], [2**63 - 1, 20],
], ids=repr)
def test_samples_outside_the_image_are_refused(dtype, keypoint):
    keypoints = [[20, 20]] * 5 + [keypoint]
    with pytest.raises(IndexError) as excinfo:
        call(dtype, np.zeros(SHAPE), keypoints, np.linspace(0, 3, 6))
    assert added_entries(excinfo) == [FUNCTION_ENTRY]


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("keypoints, orientations", [
    (np.full((3, 2), 20), [0.0, 1.0]),
    (np.full((3, 1), 20), [0.0, 1.0, 2.0]),
    (np.full((3, 0), 20), [0.0, 1.0, 2.0]),
], ids=["orientations-short", "one-column", "no-column"])
def test_arrays_too_small_for_the_keypoints_are_refused(dtype, keypoints, orientations):
    with pytest.raises(IndexError) as excinfo:
        call(dtype, np.zeros(SHAPE), keypoints, orientations)
    assert added_entries(excinfo) == [FUNCTION_ENTRY]


@pytest.mark.parametrize("name", ["POS0", "POS1"])
@pytest.mark.parametrize("cut", [
    lambda table: table[:-1],
    lambda table: table[:0],
    lambda table: table[:, :1],
], ids=["a-row-short", "no-rows", "one-column"])
def test_pattern_tables_too_small_for_the_tests_are_refused(monkeypatch, name, cut):
    monkeypatch.setattr(module, name, np.ascontiguousarray(cut(getattr(module, name))))
    with pytest.raises(IndexError) as excinfo:
        call(np.float64, np.zeros(SHAPE), [[20, 20]], [0.0])
    assert added_entries(excinfo) == [FUNCTION_ENTRY]


def test_wider_and_longer_pattern_tables_are_accepted(monkeypatch):
    pos0 = np.hstack([module.POS0, np.full((len(module.POS0), 3), 99, np.int8)])
    pos1 = np.vstack([module.POS1, np.full((7, 2), 99, np.int8)])
    monkeypatch.setattr(module, "POS0", pos0)
    monkeypatch.setattr(module, "POS1", pos1)
    image = np.random.default_rng(4).random(SHAPE)
    np.testing.assert_array_equal(
        call(np.float64, image, [[20, 20]], [0.5]),
        orb_reference(image, [[20, 20]], [0.5], pos0[:, :2], pos1[:256], np.float64))


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("missing", ["image", "orientations", "POS0", "POS1"])
def test_missing_arrays_with_work_to_do_are_refused(monkeypatch, dtype, missing):
    args = {"image": np.zeros(SHAPE), "keypoints": [[20, 20]], "orientations": [0.0]}
    if missing in args:
        args[missing] = None
    else:
        monkeypatch.setattr(module, missing, None)
    with pytest.raises(ValueError) as excinfo:
        call(dtype, **args)
    assert added_entries(excinfo) == [FUNCTION_ENTRY]


@pytest.mark.parametrize("dtype", REALS)
@pytest.mark.parametrize("angle", [math.nan, math.inf, -math.inf])
def test_orientations_without_a_turn_are_refused(dtype, angle):
    with pytest.raises(ValueError) as excinfo:
        call(dtype, np.zeros(SHAPE), [[20, 20], [20, 21]], [0.0, angle])
    assert added_entries(excinfo) == [FUNCTION_ENTRY]
