"""Values of ``lumivex``: the exponent-field approximation of e^x.

Results are compared by bit pattern, so signs of zero, NaN signs and NaN
payloads all count.
"""

import math
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvane._shared.lumivex import lumivex

# A plain call with a float runs the single-precision variant; the
# double-precision one is reached only by selection.
single = lumivex
double = lumivex["float64_t"]
VARIANTS = [pytest.param(single, id="single"), pytest.param(double, id="double")]


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


def word(hi):
    """The double with upper word ``hi`` and lower word zero."""
    return from_bits(hi << 32)


def to_single(value):
    """Round a double to float32 and widen it back, as the hardware does."""
    if math.isnan(value):
        # Sign and the top 23 fraction bits survive; the NaN becomes quiet.
        return from_bits((bits(value) | 1 << 51) & ~((1 << 29) - 1))
    with np.errstate(over="ignore", under="ignore"):
        return float(np.float32(value))


def float32_after(value, direction):
    return float(np.nextafter(np.float32(value), np.float32(direction)))


# Reference model of the arithmetic.
EXP_SCALE = from_bits(0x41371547652B82FE)
EXP_BIAS = 0x3FEF127F
INT32_MIN = -(2**31)


def model_double(x):
    t = x * EXP_SCALE
    n = INT32_MIN
    if math.isfinite(t) and INT32_MIN <= math.trunc(t) < 2**31:
        n = math.trunc(t)
    return word((n + EXP_BIAS) % 2**32)


def model_single(x):
    return to_single(model_double(to_single(x)))


NAN = float("nan")
INF = float("inf")
OUT_OF_RANGE = -0.9710078239440918  # the result for NaN, infinities, |t| >= 2**31


def assert_same_bits(actual, expected):
    assert type(actual) is float
    assert bits(actual) == bits(expected), (
        f"{actual!r} ({bits(actual):#018x}) != {expected!r} ({bits(expected):#018x})")


BOTH_VARIANTS_CASES = [
    (0.0, word(0x3FEF127F)),
    (-0.0, word(0x3FEF127F)),
    (1.0, word(0x400627C6)),
    (-1.0, 0.3748302459716797),
    (0.5, 1.6633625030517578),
    # Bias added after truncation: 0x3FE387DB would come from truncating
    # the biased product.
    (-0.5, word(0x3FE387DC)),
    (10.0, 22429.125),
    (-10.0, 4.623614950105548e-05),
    (NAN, OUT_OF_RANGE),
    (-NAN, OUT_OF_RANGE),
    (from_bits(0x7FF0000000000001), OUT_OF_RANGE),  # signalling NaN
    (from_bits(0xFFFDEADBEEF00001), OUT_OF_RANGE),  # NaN with sign and payload
    (INF, OUT_OF_RANGE),
    (-INF, OUT_OF_RANGE),
    (2000.0, OUT_OF_RANGE),
    (-2000.0, OUT_OF_RANGE),
]


@pytest.mark.parametrize("x, expected", BOTH_VARIANTS_CASES)
@pytest.mark.parametrize("variant", VARIANTS)
def test_values_common_to_both_variants(variant, x, expected):
    assert_same_bits(variant(x), expected)


DOUBLE_CASES = [
    (1419.565425786768, OUT_OF_RANGE),
    (-1419.565425786768, OUT_OF_RANGE),
    (1419.5654257867677, -0.9710073471069336),
    (710.5160517641268, -0.0),
    (711.0, -1.5535216065488397e-308),
    (1000.0, -6.164335343537597e-183),
    (709.8229045835668, 1.7976922776554302e308),
    (100.0, 2.7017781904084537e43),
    (-100.0, 3.749901717529959e-44),
    (-708.3562275031178, 2.2250738585072014e-308),
    (-708.3562275031179, 2.2250717365114104e-308),
    (-709.049374022641, word(0x00000001)),  # 2.121995791e-314
    (710.0, word(0x7FF41681)),  # a NaN, sign bit clear
    (-709.5, word(0xFFF59921)),  # a NaN, sign bit set
    (-710.0, -1.4638050524148748e308),
    (-1000.0, -1.655789423541017e182),
]

SINGLE_CASES = [
    (88.76302337646484, 3.402804198096165e38),
    (100.0, INF),
    (700.0, INF),
    (-87.29634857177734, 1.1755021980936877e-38),
    (-87.29635620117188, 1.1754921087447446e-38),
    (-103.931884765625, 1.401298464324817e-45),
    (-100.0, 3.783505853677006e-44),
    (-104.0, 0.0),
    (-700.0, 0.0),
    (711.0, -0.0),
    (1000.0, -0.0),
    (-710.0, -INF),
    (-1000.0, -INF),
    (1419.5653076171875, -0.9709224700927734),
    (1419.5654296875, OUT_OF_RANGE),
    (-1419.5654296875, OUT_OF_RANGE),
    # 1e39 rounds to an infinite single; 3e38 is finite but its product
    # overflows the 32-bit range.
    (1e39, OUT_OF_RANGE),
    (3e38, OUT_OF_RANGE),
    (-3e38, OUT_OF_RANGE),
]


@pytest.mark.parametrize("x, expected", DOUBLE_CASES)
def test_double_variant_values(x, expected):
    assert_same_bits(double(x), expected)
    assert_same_bits(model_double(x), expected)


@pytest.mark.parametrize("x, expected", SINGLE_CASES)
def test_single_variant_values(x, expected):
    assert_same_bits(single(x), expected)
    assert_same_bits(model_single(x), expected)


def classify(value):
    if math.isnan(value):
        return "nan-" if math.copysign(1.0, value) < 0 else "nan+"
    if math.isinf(value):
        return "-inf" if value < 0 else "+inf"
    if value == 0.0:
        return "-0" if math.copysign(1.0, value) < 0 else "+0"
    if value < 0.0:
        return "negative"
    return "subnormal" if value < 2.0**-1022 else "normal"


# Rows of the double-precision results: adjacent rows touch, so checking
# both ends of each pins its boundaries to the last bit.
DOUBLE_ROWS = [
    (710.5160517641268, 1419.5654257867677, {"-0", "negative"}),
    (709.8229052446036, 710.5160517641267, {"nan+"}),
    (709.8229045835669, 709.8229052446035, {"+inf"}),
    (-708.3562275031178, 709.8229045835668, {"normal"}),
    (-709.049374022641, -708.3562275031179, {"subnormal"}),
    (-709.0493746836777, -709.0493740226411, {"+0"}),
    (-709.742521203201, -709.0493746836778, {"nan-"}),
    (-709.7425218642377, -709.7425212032011, {"-inf"}),
    (-1419.5654257867677, -709.7425218642378, {"negative"}),
]


@pytest.mark.parametrize("low, high, kinds", DOUBLE_ROWS)
def test_double_variant_result_ranges(low, high, kinds):
    for x in (low, (low + high) / 2, high):
        assert classify(double(x)) in kinds, x


def classify_single(value):
    kind = classify(value)
    if kind == "normal" and value < 2.0**-126:
        return "single subnormal"
    return kind


SINGLE_ROWS = [
    (88.76303100585938, 709.8228759765625, {"+inf"}),
    (-87.29634857177734, 88.76302337646484, {"normal"}),
    (-103.931884765625, -87.29635620117188, {"single subnormal"}),
    (-709.04931640625, -103.93189239501953, {"+0"}),
]


@pytest.mark.parametrize("low, high, kinds", SINGLE_ROWS)
def test_single_variant_result_ranges(low, high, kinds):
    middle = to_single((low + high) / 2)
    for x in (low, middle, high):
        assert classify_single(single(x)) in kinds, x


@pytest.mark.parametrize("xf", [
    float32_after(709.8228759765625, INF),
    710.0, 710.5, 711.0, 1000.0, 1419.5653076171875,
    float32_after(-709.04931640625, -INF),
    -709.5, -709.75, -710.0, -1000.0, -1419.5653076171875,
])
def test_single_variant_beyond_its_range_rounds_the_double_result(xf):
    assert to_single(xf) == xf
    assert_same_bits(single(xf), to_single(double(xf)))


def test_single_variant_nan_result_is_quiet_and_keeps_sign_and_payload():
    # 710.0 lands in the positive NaN row, -709.5 in the negative one.
    assert bits(single(710.0)) == bits(double(710.0)) | 1 << 51
    assert bits(single(-709.5)) == bits(double(-709.5)) | 1 << 51


arbitrary_doubles = st.one_of(
    st.integers(0, 2**64 - 1).map(from_bits),  # any bit pattern, NaNs included
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1500.0, 1500.0),  # where the truncated product spans int32
)


@settings(max_examples=1000)
@given(arbitrary_doubles)
def test_both_variants_match_reference_model(x):
    assert_same_bits(double(x), model_double(x))
    assert_same_bits(single(x), model_single(x))


@pytest.mark.parametrize("variant, low, high, exponent_of", [
    pytest.param(double, -708.3562275031178, 709.8229045835668, lambda x: x, id="double"),
    pytest.param(single, -87.29634857177734, 88.76302337646484, to_single, id="single"),
])
def test_ratio_to_exp_within_documented_bounds(variant, low, high, exponent_of):
    rng = np.random.default_rng(20240601)
    xs = np.concatenate([np.linspace(low, high, 20001), rng.uniform(low, high, 5000)])
    ratios = []
    for x in map(float, xs):
        result = variant(x)
        assert classify(result) == "normal"
        ratios.append(math.exp(math.log(result) - exponent_of(x)))
    ratios = np.array(ratios)
    assert ratios.min() >= 0.9606
    assert ratios.max() <= 1.0197
    assert np.sqrt(np.mean((ratios - 1.0) ** 2)) == pytest.approx(0.0177, abs=5e-4)
