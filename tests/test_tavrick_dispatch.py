"""Which ``_orb_loop`` variant a call runs: the choice from ``image`` alone,
its failures, and explicit selection by key."""

import re
import traceback
import types

import numpy as np
import pytest

import quorvane.feature.tavrick as module
from isolated import run
from quorvane.feature.tavrick import _orb_loop

FUNCTION = ("quorvane.feature.tavrick._orb_loop", 16)
DISPATCHER = ("quorvane.feature.tavrick.__pyx_fused_cpdef", 16)
NO_MATCH = "No matching signature found"
NO_ARGUMENT = "Expected at least 3 arguments, got 0"

SINGLE = _orb_loop.__signatures__["float32_t"]
DOUBLE = _orb_loop.__signatures__["float64_t"]

_testbuffer = pytest.importorskip("_testbuffer")


def added_entries(excinfo):
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(excinfo.tb)
            if entry.filename.endswith("feature/tavrick")]


def raises_exactly(exc_type, message):
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


@pytest.fixture
def chosen(monkeypatch):
    """Replaces both variants by stand-ins that return their key, so that a
    call of `_orb_loop` returns the key it was dispatched to."""
    signatures = _orb_loop.__signatures__
    for key in list(signatures):
        monkeypatch.setitem(signatures, key, lambda *args, _key=key, **kwargs: _key)


def image(dtype, shape=(40, 40)):
    return np.zeros(shape, dtype=dtype)


def read_only(array):
    array.flags.writeable = False
    return array


def foreign(values, shape, fmt, writable=True):
    """A buffer exporter that is not a NumPy array."""
    flags = _testbuffer.ND_WRITABLE if writable else 0
    return _testbuffer.ndarray(values, shape=shape, format=fmt, flags=flags)


class Float32Matrix(np.ndarray):
    pass


SELECTED = [
    ("float32", lambda: image(np.float32), "float32_t"),
    ("float64", lambda: image(np.float64), "float64_t"),
    ("float32-subclass", lambda: image(np.float32).view(Float32Matrix), "float32_t"),
    ("float32-strided", lambda: image(np.float32)[:, ::2], "float32_t"),
    ("float64-transposed", lambda: image(np.float64, (40, 30)).T, "float64_t"),
    ("float32-read-only", lambda: read_only(image(np.float32)), "float32_t"),
    ("float64-big-endian", lambda: image(">f8"), "float64_t"),
    ("float32-empty", lambda: image(np.float32, (0, 3)), "float32_t"),
    ("None", lambda: None, "float32_t"),
    ("memoryview-float64", lambda: memoryview(image(np.float64)), "float64_t"),
    ("memoryview-float32-read-only",
     lambda: memoryview(image(np.float32)).toreadonly(), "float32_t"),
    ("foreign-double", lambda: foreign([0.5] * 12, [3, 4], "d"), "float64_t"),
    ("foreign-float-read-only", lambda: foreign([0.5] * 12, [3, 4], "f", False), "float32_t"),
]

NOT_SELECTED = [
    ("int8", lambda: image(np.int8)),
    ("uint16", lambda: image(np.uint16)),
    ("int32", lambda: image(np.int32)),
    ("uint32", lambda: image(np.uint32)),
    ("int64", lambda: image(np.int64)),
    ("uint64", lambda: image(np.uint64)),
    ("bool", lambda: image(np.bool_)),
    ("float16", lambda: image(np.float16)),
    ("longdouble", lambda: image(np.longdouble)),
    ("complex64", lambda: image(np.complex64)),
    ("complex128", lambda: image(np.complex128)),
    ("float32-1-D", lambda: np.zeros(40, np.float32)),
    ("float64-3-D", lambda: np.zeros((4, 4, 4))),
    ("float64-0-D", lambda: np.float64(0.5)),
    ("list", lambda: [[0.0] * 4] * 4),
    ("number", lambda: 1.5),
    ("str", lambda: "image"),
    ("bytes", lambda: b"\0" * 16),
    ("object", lambda: object()),
    ("memoryview-float64-strided", lambda: memoryview(image(np.float64)[:, ::2])),
    ("memoryview-float64-1-D", lambda: memoryview(np.zeros(8))),
    ("memoryview-int64-as-float64",
     lambda: memoryview(image(np.int64)).cast("B").cast("q", (40, 40))),
    ("foreign-long-long", lambda: foreign(list(range(12)), [3, 4], "q")),
    ("table-view", lambda: _orb_loop(None, None, None).base.obj),
]


@pytest.mark.parametrize("make, key", [case[1:] for case in SELECTED],
                         ids=[case[0] for case in SELECTED])
def test_image_selects_variant(chosen, make, key):
    assert _orb_loop(make(), None, None) == key
    assert _orb_loop(image=make(), keypoints=None, orientations=None) == key


@pytest.mark.parametrize("make", [case[1] for case in NOT_SELECTED],
                         ids=[case[0] for case in NOT_SELECTED])
def test_other_images_match_no_variant(make):
    with raises_exactly(TypeError, NO_MATCH) as excinfo:
        _orb_loop(make(), None, None)
    assert added_entries(excinfo) == [DISPATCHER]


def test_only_the_image_is_inspected(chosen):
    assert _orb_loop(image(np.float64), "keypoints", "orientations") == "float64_t"
    assert _orb_loop(image(np.float32), image=image(np.int8)) == "float32_t"
    with raises_exactly(TypeError, NO_MATCH):
        _orb_loop(image(np.int8), image=image(np.float32))


def test_module_global_np_plays_no_part(chosen, monkeypatch):
    monkeypatch.setattr(module, "np", types.SimpleNamespace())
    assert _orb_loop(image(np.float64), None, None) == "float64_t"


@pytest.mark.parametrize("make, message", [
    (lambda: image(np.float32)[:, ::2], "ndarray is not C-contiguous"),
    (lambda: read_only(image(np.float64)), "buffer source array is read-only"),
    (lambda: image(">f4"), "Big-endian buffer not supported on little-endian compiler"),
    (lambda: memoryview(image(np.float64)).toreadonly(),
     "memoryview: underlying buffer is not writable"),
], ids=["strided", "read-only", "big-endian", "read-only-memoryview"])
def test_selected_variant_then_refuses_image(make, message):
    keypoints = np.full((1, 2), 20, dtype=np.intp)
    with pytest.raises((ValueError, BufferError), match=f"^{re.escape(message)}$") as excinfo:
        _orb_loop(make(), keypoints, np.zeros(1))
    assert added_entries(excinfo) == [FUNCTION]


def test_memoryview_image_is_computed_like_the_array():
    array = np.random.default_rng(9).random((40, 40))
    keypoints = np.array([[20, 20], [17, 22]], dtype=np.intp)
    orientations = np.array([0.5, 2.0])
    np.testing.assert_array_equal(_orb_loop(memoryview(array), keypoints, orientations),
                                  _orb_loop(array, keypoints, orientations))


@pytest.mark.parametrize("kwargs", [
    {}, {"keypoints": None, "orientations": None}, {"Image": None}, {1: 2},
], ids=repr)
def test_missing_image_is_refused_by_dispatcher(kwargs):
    with raises_exactly(TypeError, NO_ARGUMENT) as excinfo:
        _orb_loop(**kwargs)
    assert added_entries(excinfo) == [DISPATCHER]


def test_failing_buffer_export_ends_the_call():
    refusing = _testbuffer.ndarray([0.5] * 4, shape=[2, 2], format="d",
                                   flags=_testbuffer.ND_GETBUF_FAIL)
    with raises_exactly(BufferError, "ND_GETBUF_FAIL: forced test exception") as excinfo:
        _orb_loop(refusing, None, None)
    assert added_entries(excinfo) == [DISPATCHER]


def with_metadata(dtype=None, ndim=None):
    """A float32 image whose dtype or ndim attribute is replaced."""
    namespace = {}
    if dtype is not None:
        namespace["dtype"] = property(dtype)
    if ndim is not None:
        namespace["ndim"] = property(ndim)
    return image(np.float32).view(type("Odd", (np.ndarray,), namespace))


def fail(error):
    def raising(self):
        raise error
    return raising


@pytest.mark.parametrize("make, error", [
    (lambda: with_metadata(dtype=fail(RuntimeError("no dtype"))), RuntimeError),
    (lambda: with_metadata(dtype=lambda self: types.SimpleNamespace(itemsize="4", kind="f")),
     TypeError),
    (lambda: with_metadata(dtype=lambda self: types.SimpleNamespace(itemsize=4, kind="ff")),
     ValueError),
    (lambda: with_metadata(ndim=fail(LookupError("no ndim"))), LookupError),
], ids=["dtype-raises", "itemsize-str", "kind-two-characters", "ndim-raises"])
def test_metadata_errors_end_the_call(make, error):
    with pytest.raises(error) as excinfo:
        _orb_loop(make(), None, None)
    assert added_entries(excinfo) == [DISPATCHER]


def test_metadata_is_read_only_as_far_as_needed(chosen):
    # ndim is read only for a real dtype of 4 or 8 bytes. Otherwise the
    # buffer (float32 here) decides: tried at the dtype's item size, or at
    # its own when the dtype is None.
    unread = fail(AssertionError("ndim read"))
    assert _orb_loop(with_metadata(
        dtype=lambda self: np.dtype(np.int32), ndim=unread), None, None) == "float32_t"
    assert _orb_loop(with_metadata(dtype=lambda self: None, ndim=unread), None, None) \
        == "float32_t"


def test_without_numpy_array_type_arrays_are_classified_by_their_buffer():
    code = """
    import numpy as np
    import quorvane.feature.tavrick as m
    real = sys.modules["numpy"]
    sys.modules["numpy"] = type(sys)("numpy")  # no ndarray to be had
    for key in list(m._orb_loop.__signatures__):
        m._orb_loop.__signatures__[key] = lambda *args, _key=key, **kwargs: _key

    def chosen(image):
        try:
            return m._orb_loop(image, None, None)
        except TypeError as exc:
            return str(exc)

    images = [np.zeros((4, 4), np.float32), np.zeros((4, 4)), np.zeros((4, 4), "f")[:, ::2],
              np.zeros((4, 4), ">f8"), np.zeros((4, 4), np.int32)]
    images[1].flags.writeable = False
    first = [chosen(image) for image in images]
    sys.modules["numpy"] = real  # the type is looked up once only
    report(first=first, later=[chosen(image) for image in images])
    """
    expected = ["float32_t", "float64_t"] + ["No matching signature found"] * 3
    assert run(code) == {"first": expected, "later": expected}


# Explicit selection

@pytest.mark.parametrize("key, variant", [("float32_t", SINGLE), ("float64_t", DOUBLE)])
def test_indexing_selects_variant(key, variant):
    assert _orb_loop[key] is variant
    assert _orb_loop[(key,)] is variant
    assert _orb_loop[type(key, (), {})] is variant


@pytest.mark.parametrize("key, looked_up", [
    (np.float32, "float32"),
    (np.float64, "float64"),
    (float, "float"),
    ("double", "double"),
    (("float32_t", "float64_t"), "float32_t|float64_t"),
], ids=repr)
def test_indexing_with_unknown_key_raises_key_error(key, looked_up):
    with pytest.raises(KeyError) as excinfo:
        _orb_loop[key]
    assert excinfo.value.args == (looked_up,)


def test_double_variant_accepts_none_image_by_selection():
    assert _orb_loop["float64_t"](None, None, None).shape == (0, len(module.POS))
    assert _orb_loop(None, None, None).shape == (0, len(module.POS))


@pytest.mark.parametrize("key", ["float32_t", "float64_t"])
def test_selected_variant_runs_without_dispatch(key):
    # An image that no call would send to it reaches the variant's own check.
    with raises_exactly(ValueError, f"Buffer dtype mismatch, expected '{key}' but got 'int'") \
            as excinfo:
        _orb_loop[key](image(np.int32), None, None)
    assert added_entries(excinfo) == [FUNCTION]
