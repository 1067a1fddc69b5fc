"""The point-pair pattern ``_vandelor`` and the NumPy model of the descriptor
loop that the native tests and the benchmark compare against."""

import importlib.util
import math
import pathlib

import numpy as np
import pytest

from orb_reference import orb_reference, round_offset
from quorvane.feature import _vandelor
from quorvane.feature._vandelor import POS, POS0, POS1

ROOT = pathlib.Path(__file__).resolve().parents[1]
REALS = [pytest.param(np.float32, id="float32"), pytest.param(np.float64, id="float64")]


def test_pattern_has_the_form_the_loop_reads():
    assert POS.dtype == np.int8 and POS.shape == (256, 4)
    for half, columns in ((POS0, POS[:, :2]), (POS1, POS[:, 2:])):
        assert half.dtype == np.int8 and half.shape == (256, 2)
        assert half.flags.c_contiguous and half.flags.writeable
        assert not np.shares_memory(half, POS)
        np.testing.assert_array_equal(half, columns)


def test_points_lie_in_the_patch_and_pairs_are_tests():
    pos = POS.astype(np.int64)
    for a, b in ((pos[:, 0], pos[:, 1]), (pos[:, 2], pos[:, 3])):
        assert (a * a + b * b <= 15 * 15).all()
    assert (pos[:, :2] != pos[:, 2:]).any(axis=1).all()


def test_module_is_what_the_generator_prints():
    # The table is a literal; this keeps it tied to its documented rule.
    path = ROOT / "tools" / "make_vandelor_pattern.py"
    found = importlib.util.spec_from_file_location("make_vandelor_pattern", path)
    generator = importlib.util.module_from_spec(found)
    found.loader.exec_module(generator)
    assert pathlib.Path(_vandelor.__file__).read_text() == generator.module_text()


BELOW_HALF = float(np.nextafter(np.float32(0.5), np.float32(0)))


@pytest.mark.parametrize("x, single, double", [
    (0.5, 1, 1),
    (-0.5, -1, -1),
    (0.0, 0, 0),
    (-0.0, 0, 0),
    (2.5, 3, 3),
    (-2.5, -3, -3),
    # x + 0.5 rounds up to 1 in single precision only.
    (BELOW_HALF, 1, 0),
    (-BELOW_HALF, -1, 0),
])
def test_round_offset(x, single, double):
    assert round_offset(x, np.float32) == single
    assert round_offset(x, np.float64) == double


@pytest.mark.parametrize("dtype", REALS)
def test_quarter_turns_sample_the_turned_points(dtype):
    # A positive angle turns the column direction toward increasing rows:
    # (a, b) is read at row offset a sin + b cos, column offset a cos - b sin.
    turns = [(0.0, lambda a, b: (b, a)),
             (math.pi / 2, lambda a, b: (a, -b)),
             (math.pi, lambda a, b: (-b, -a)),
             (-math.pi / 2, lambda a, b: (-a, b))]
    image = np.random.default_rng(5).random((48, 52)).astype(dtype)
    keypoints = np.array([[16, 17, 9], [20, 30, 9], [31, 18, 9], [25, 35, 9]])
    orientations = np.array([angle for angle, _ in turns])
    expected = np.empty((len(turns), len(POS)), dtype=np.uint8)
    for i, ((_, turn), (kr, kc, _)) in enumerate(zip(turns, keypoints)):
        for j, (a0, b0, a1, b1) in enumerate(POS.tolist()):
            r0, c0 = turn(a0, b0)
            r1, c1 = turn(a1, b1)
            expected[i, j] = image[kr + r0, kc + c0] < image[kr + r1, kc + c1]
    got = orb_reference(image, keypoints, orientations, POS0, POS1, dtype)
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", REALS)
def test_only_a_darker_first_sample_sets_the_bit(dtype):
    # One keypoint per case, each comparing its row's two pixels.
    cases = [((1, 2), 1), ((2, 1), 0), ((1, 1), 0), ((np.nan, 1), 0), ((1, np.nan), 0)]
    image = np.array([pixels for pixels, _ in cases], dtype=dtype)
    keypoints = [[i, 0] for i in range(len(cases))]
    got = orb_reference(image, keypoints, np.zeros(len(cases)),
                        np.array([[0, 0]], np.int8), np.array([[1, 0]], np.int8), dtype)
    np.testing.assert_array_equal(got[:, 0], [bit for _, bit in cases])
