"""Calls of the ``_orb_loop`` variants: argument binding, the conversion of
each array with its messages and traceback entries, and the attributes of the
callables and of the module."""

import re
import sys
import traceback
import types

import numpy as np
import pytest

import isolated
import quorvane.feature.tavrick as module
from quorvane.feature.tavrick import _orb_loop

MODULE_NAME = "quorvane.feature.tavrick"
FUNCTION = f"{MODULE_NAME}._orb_loop"
DISPATCHER = f"{MODULE_NAME}.__pyx_fused_cpdef"

SINGLE = _orb_loop.__signatures__["float32_t"]
DOUBLE = _orb_loop.__signatures__["float64_t"]
VARIANTS = [pytest.param(SINGLE, id="float32_t"), pytest.param(DOUBLE, id="float64_t")]
ALL_CALLABLES = [pytest.param(_orb_loop, id="_orb_loop"), *VARIANTS]
REAL = {SINGLE: np.float32, DOUBLE: np.float64}
REAL_NAME = {SINGLE: "float32_t", DOUBLE: "float64_t"}

NOT_STRINGS = "_orb_loop() keywords must be strings"


def count_message(given):
    return f"_orb_loop() takes exactly 3 positional arguments ({given} given)"


def unexpected(name):
    return f"_orb_loop() got an unexpected keyword argument '{name}'"


def multiple(name):
    return f"_orb_loop() got multiple values for keyword argument '{name}'"


def mismatch(expected, got):
    return f"Buffer dtype mismatch, expected '{expected}' but got '{got}'"


def added_entries(excinfo):
    """(function, line) of the traceback entries that the module added."""
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(excinfo.tb)
            if entry.filename.endswith("feature/tavrick")]


def raises_exactly(exc_type, message):
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


def arguments(variant):
    t = REAL[variant]
    return (np.zeros((40, 40), dtype=t), np.full((2, 2), 20, dtype=np.intp),
            np.zeros(2, dtype=t))


# Binding

BINDING_CASES = [
    # Without keywords only the count matters.
    ("", {}, count_message(0)),
    ("I", {}, count_message(1)),
    ("IK", {}, count_message(2)),
    ("IKOO", {}, count_message(4)),
    ("IKOO", {"image": "I"}, count_message(4)),
    # With keywords the first missing parameter decides, by its position.
    ("", {"image": "I", "orientations": "O"}, count_message(1)),
    ("", {"keypoints": "K", "orientations": "O"}, count_message(0)),
    ("I", {"orientations": "O"}, count_message(1)),
    ("IK", {"other": "O"}, count_message(2)),
    ("", {1: 2}, count_message(0)),
    # All three bound: the keywords left over.
    ("IKO", {"extra": 1}, unexpected("extra")),
    ("", {"image": "I", "keypoints": "K", "orientations": "O", "Image": 1}, unexpected("Image")),
    ("IK", {"orientations": "O", "extra": 1}, unexpected("extra")),
    ("IKO", {"image": "I"}, multiple("image")),
    ("IK", {"orientations": "O", "keypoints": "K"}, multiple("keypoints")),
    ("IKO", {1: 2}, NOT_STRINGS),
    # The first offending keyword, in passing order, decides.
    ("IKO", {"extra": 1, "image": "I"}, unexpected("extra")),
    ("IKO", {"image": "I", "extra": 1}, multiple("image")),
]


def fill(variant, positional, keywords):
    named = dict(zip("IKO", arguments(variant)))
    return ([named[c] for c in positional],
            {k: named.get(v, v) if isinstance(v, str) else v for k, v in keywords.items()})


@pytest.mark.parametrize("positional, keywords, message", BINDING_CASES, ids=repr)
@pytest.mark.parametrize("variant", VARIANTS)
def test_binding_errors(variant, positional, keywords, message):
    args, kwargs = fill(variant, positional, keywords)
    with raises_exactly(TypeError, message) as excinfo:
        variant(*args, **kwargs)
    assert added_entries(excinfo) == [(FUNCTION, 16)]


@pytest.mark.parametrize("positional, keywords, message", [
    case for case in BINDING_CASES if case[0].startswith("I")], ids=repr)
def test_dispatched_variant_reports_binding_errors(positional, keywords, message):
    # The positional image is the one inspected; the variant then binds.
    args, kwargs = fill(SINGLE, positional, keywords)
    with raises_exactly(TypeError, message) as excinfo:
        _orb_loop(*args, **kwargs)
    assert added_entries(excinfo) == [(FUNCTION, 16)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_parameters_bind_by_keyword_in_any_order(variant):
    image, keypoints, orientations = arguments(variant)
    expected = variant(image, keypoints, orientations)
    for args, kwargs in [
        ((), {"orientations": orientations, "image": image, "keypoints": keypoints}),
        ((image,), {"orientations": orientations, "keypoints": keypoints}),
        ((image, keypoints), {"orientations": orientations}),
    ]:
        np.testing.assert_array_equal(variant(*args, **kwargs), expected)
        np.testing.assert_array_equal(_orb_loop(*args, **kwargs), expected)


def test_bound_keyword_values_outlive_a_key_that_drops_them():
    # Looking up "keypoints" runs the key's own __eq__, which takes the image,
    # bound just before, out of the call's keywords, the only holder of the
    # array. With the debug allocator a freed image is overwritten at once.
    result = isolated.run('''
        import gc
        import numpy as np
        from quorvane.feature.tavrick import _orb_loop

        class DroppingImage(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                for holder in gc.get_referrers(self):
                    if type(holder) is dict:
                        holder.pop("image", None)
                return str.__eq__(self, other)

        def image():
            return np.random.default_rng(5).random((40, 40), np.float32)

        keypoints, orientations = np.full((2, 2), 20, np.intp), np.array([0.0, 1.0], np.float32)
        table = _orb_loop["float32_t"](**{"image": image(), DroppingImage("keypoints"): keypoints,
                                          "orientations": orientations})
        expected = _orb_loop["float32_t"](image(), keypoints, orientations)
        report(same=table.tolist() == expected.tolist(), tests=int(expected.sum()))
    ''', flags=("-X", "dev"))
    assert result["same"] and result["tests"] > 0


@pytest.mark.parametrize("variant", VARIANTS)
def test_binding_errors_come_before_conversion(variant):
    with raises_exactly(TypeError, count_message(2)):
        variant("not an image", "nor keypoints")
    with raises_exactly(TypeError, unexpected("extra")):
        variant("not an image", None, None, extra=1)


# Conversion

def big_endian(array):
    return array.astype(array.dtype.newbyteorder(">"))


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


CONVERSION_CASES = [
    # image, line 16
    ("image", lambda a: a[None], ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 3)", 16),
    ("image", lambda a: a[0], ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)", 16),
    ("image", lambda a: a.astype(np.float64 if a.dtype == np.float32 else np.float32),
     ValueError, lambda v: mismatch(REAL_NAME[v], "double" if v is SINGLE else "float"), 16),
    ("image", lambda a: a.astype(np.int64), ValueError,
     lambda v: mismatch(REAL_NAME[v], "long"), 16),
    ("image", lambda a: a.astype(np.float16), ValueError,
     lambda v: mismatch(REAL_NAME[v], "half"), 16),
    ("image", lambda a: a.astype(np.complex128), ValueError,
     lambda v: mismatch(REAL_NAME[v], "complex double"), 16),
    ("image", big_endian, ValueError,
     "Big-endian buffer not supported on little-endian compiler", 16),
    ("image", read_only, ValueError, "buffer source array is read-only", 16),
    ("image", lambda a: a[:, ::2], ValueError, "ndarray is not C-contiguous", 16),
    ("image", np.asfortranarray, ValueError, "ndarray is not C-contiguous", 16),
    ("image", lambda a: [[0.0] * 40] * 40, TypeError,
     "a bytes-like object is required, not 'list'", 16),
    # keypoints, line 16
    ("keypoints", lambda k: k.astype(np.uint64), ValueError,
     mismatch("Py_ssize_t", "unsigned long"), 16),
    ("keypoints", lambda k: k.astype(np.int32), ValueError,
     mismatch("Py_ssize_t", "int"), 16),
    ("keypoints", lambda k: k.astype(np.float64), ValueError,
     mismatch("Py_ssize_t", "double"), 16),
    ("keypoints", lambda k: k[0], ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)", 16),
    ("keypoints", lambda k: np.asfortranarray(np.hstack([k, k])), ValueError,
     "ndarray is not C-contiguous", 16),
    ("keypoints", read_only, ValueError, "buffer source array is read-only", 16),
    # orientations, line 17: any stride, but the variant's own real type
    ("orientations", lambda o: o.astype(np.float64 if o.dtype == np.float32 else np.float32),
     ValueError, lambda v: mismatch(REAL_NAME[v], "double" if v is SINGLE else "float"), 17),
    ("orientations", lambda o: o[None], ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)", 17),
    ("orientations", big_endian, ValueError,
     "Big-endian buffer not supported on little-endian compiler", 17),
    ("orientations", read_only, ValueError, "buffer source array is read-only", 17),
    ("orientations", lambda o: 0.5, TypeError,
     "a bytes-like object is required, not 'float'", 17),
]


@pytest.mark.parametrize("name, spoil, error, message, line", CONVERSION_CASES,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(CONVERSION_CASES)])
@pytest.mark.parametrize("variant", VARIANTS)
def test_conversion_errors(variant, name, spoil, error, message, line):
    values = dict(zip(("image", "keypoints", "orientations"), arguments(variant)))
    values[name] = spoil(values[name])
    if callable(message):
        message = message(variant)
    with raises_exactly(error, message) as excinfo:
        variant(**values)
    assert added_entries(excinfo) == [(FUNCTION, line)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_arrays_are_converted_in_parameter_order(variant):
    image, keypoints, orientations = arguments(variant)
    bad_image, bad_keypoints = image.astype(np.int8), keypoints.astype(np.int8)
    with pytest.raises(ValueError, match=re.escape(REAL_NAME[variant])):
        variant(bad_image, bad_keypoints, orientations.astype(np.int8))
    with pytest.raises(ValueError, match="Py_ssize_t"):
        variant(image, bad_keypoints, orientations.astype(np.int8))


@pytest.mark.parametrize("variant", VARIANTS)
def test_orientations_may_have_any_stride(variant):
    image, keypoints, _ = arguments(variant)
    image = np.random.default_rng(8).random(image.shape).astype(image.dtype)
    angles = np.array([0.25, -1.5], dtype=REAL[variant])
    expected = variant(image, keypoints, angles)
    spread = np.repeat(angles, 3)[::3]
    np.testing.assert_array_equal(variant(image, keypoints, spread), expected)
    np.testing.assert_array_equal(variant(image, keypoints[::-1].copy(), angles[::-1]),
                                  expected[::-1])


@pytest.mark.parametrize("name, line", [("POS0", 23), ("POS1", 24)])
@pytest.mark.parametrize("spoil, error, message", [
    (lambda t: t.view(np.uint8), ValueError, mismatch("signed char", "unsigned char")),
    (lambda t: t.astype(np.int16), ValueError, mismatch("signed char", "short")),
    (lambda t: t.ravel(), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda t: np.asfortranarray(np.hstack([t, t])), ValueError, "ndarray is not C-contiguous"),
    (read_only, ValueError, "buffer source array is read-only"),
    (lambda t: t.tolist(), TypeError, "a bytes-like object is required, not 'list'"),
], ids=["uint8", "int16", "1-D", "fortran", "read-only", "list"])
def test_pattern_table_conversion_errors(monkeypatch, name, line, spoil, error, message):
    monkeypatch.setattr(module, name, spoil(getattr(module, name)))
    with raises_exactly(error, message) as excinfo:
        _orb_loop(*arguments(SINGLE))
    assert added_entries(excinfo) == [(FUNCTION, line)]


class Shape:
    def __init__(self, shape):
        self.shape = shape


@pytest.mark.parametrize("name, value, error, message, line", [
    ("np", None, NameError, "name 'np' is not defined", 21),
    ("np", types.SimpleNamespace(), AttributeError, None, 21),
    ("np", types.SimpleNamespace(zeros=np.zeros), AttributeError, None, 22),
    ("np", types.SimpleNamespace(zeros=np.zeros, uint8=np.uint8), AttributeError, None, 50),
    ("np", types.SimpleNamespace(zeros=lambda shape, dtype: shape, uint8=np.uint8,
                                 asarray=np.asarray), TypeError, None, 21),
    ("np", types.SimpleNamespace(zeros=lambda shape, dtype: np.zeros(shape), uint8=np.uint8,
                                 asarray=np.asarray),
     ValueError, mismatch("unsigned char", "double"), 21),
    # The loops index the table, the keypoints and the pattern by its extents.
    ("np", types.SimpleNamespace(zeros=lambda shape, dtype: np.zeros((1, 256), dtype),
                                 uint8=np.uint8, asarray=np.asarray),
     ValueError, "np.zeros made a 1 x 256 table; 2 keypoints and 256 tests need 2 x 256", 21),
    ("np", types.SimpleNamespace(zeros=lambda shape, dtype: np.zeros((2, 255), dtype),
                                 uint8=np.uint8, asarray=np.asarray),
     ValueError, "np.zeros made a 2 x 255 table; 2 keypoints and 256 tests need 2 x 256", 21),
    ("np", types.SimpleNamespace(zeros=np.zeros, uint8=np.uint8, asarray=lambda table: "table"),
     ValueError, "np.asarray gave back str, not the 2 x 256 uint8 table", 50),
    ("np", types.SimpleNamespace(zeros=np.zeros, uint8=np.uint8,
                                 asarray=lambda table: np.asarray(table)[:1]),
     ValueError, "np.asarray gave back numpy.ndarray, not the 2 x 256 uint8 table", 50),
    ("POS", None, NameError, "name 'POS' is not defined", 22),
    ("POS", object(), AttributeError, None, 22),
    ("POS", Shape(()), IndexError, "tuple index out of range", 22),
    ("POS", Shape([]), IndexError, "list index out of range", 22),
    ("POS", Shape((-1,)), ValueError, "negative dimensions are not allowed", 21),
    ("POS0", None, NameError, "name 'POS0' is not defined", 23),
    ("POS1", None, NameError, "name 'POS1' is not defined", 24),
], ids=lambda x: x if isinstance(x, str) else None)
def test_module_global_failures(monkeypatch, name, value, error, message, line):
    if value is None:
        monkeypatch.delattr(module, name)
    else:
        monkeypatch.setattr(module, name, value)
    with pytest.raises(error) as excinfo:
        _orb_loop(*arguments(DOUBLE))
    if message is not None:
        assert str(excinfo.value) == message
    assert added_entries(excinfo) == [(FUNCTION, line)]


def test_table_is_made_and_handed_over_through_np(monkeypatch):
    calls = []

    def zeros(*args, **kwargs):
        calls.append(("zeros", args, kwargs))
        return np.zeros(*args, **kwargs)

    def asarray(table):
        handed_over = np.asarray(table)
        calls.append(("asarray", handed_over))
        return handed_over

    shim = types.SimpleNamespace(zeros=zeros, uint8=np.uint8, asarray=asarray)
    monkeypatch.setattr(module, "np", shim)
    image, keypoints, orientations = arguments(SINGLE)
    image[:] = np.arange(40, dtype=np.float32)  # brighter to the right
    assert _orb_loop(image, keypoints, orientations) is calls[1][1]
    assert calls[0] == ("zeros", ((2, 256),), {"dtype": np.uint8})
    table = calls[1][1]
    assert calls[1][0] == "asarray" and table.shape == (2, 256) and table.dtype == np.uint8
    np.testing.assert_array_equal(table[0], module.POS0[:, 0] < module.POS1[:, 0])


def test_module_globals_fall_back_to_builtins(monkeypatch):
    import builtins
    monkeypatch.setattr(builtins, "POS", module.POS[:3], raising=False)
    monkeypatch.delattr(module, "POS")
    assert _orb_loop(*arguments(SINGLE)).shape == (2, 3)


# Attributes of the callables

@pytest.mark.parametrize("function, name", [
    (_orb_loop, "_orb_loop"),
    (SINGLE, "__pyx_fuse_0_orb_loop"),
    (DOUBLE, "__pyx_fuse_1_orb_loop"),
])
def test_callable_names(function, name):
    assert function.__name__ == name
    assert function.__qualname__ == "_orb_loop"
    assert function.__module__ == MODULE_NAME


@pytest.mark.parametrize("function", ALL_CALLABLES)
def test_callable_attributes(function):
    assert type(function) is type(_orb_loop)
    assert function.__defaults__ == ()
    assert function.__doc__ is None
    assert function.__globals__ is vars(module)
    assert function.__closure__ is None
    assert function.__code__ is _orb_loop.__code__


def test_signatures():
    assert type(_orb_loop.__signatures__) is dict
    assert list(_orb_loop.__signatures__) == ["float32_t", "float64_t"]
    assert SINGLE.__signatures__ is None and DOUBLE.__signatures__ is None
    assert SINGLE is not DOUBLE


def test_shared_code_object():
    code = _orb_loop.__code__
    assert code.co_name == code.co_qualname == "_orb_loop"
    assert code.co_varnames == (
        "image", "keypoints", "orientations", "i", "kr", "kc", "pr0", "pr1", "pc0", "pc1",
        "spr0", "spc0", "spr1", "spc1", "angle", "sin_a", "cos_a", "descriptors", "cpos0",
        "cpos1", "j")
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (3, 0, 0)
    assert (code.co_nlocals, code.co_stacksize, code.co_flags) == (21, 0, 3)
    assert code.co_code == b""
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_firstlineno == 16
    assert code.co_filename.endswith("feature/tavrick")


@pytest.mark.parametrize("call, entry", [
    (lambda: _orb_loop(1, 2, 3), (DISPATCHER, 16)),
    (lambda: _orb_loop(*arguments(SINGLE)[:2]), (FUNCTION, 16)),
    (lambda: DOUBLE(*arguments(SINGLE)), (FUNCTION, 16)),
], ids=["dispatcher", "dispatched", "direct"])
def test_added_entry_is_innermost_and_names_source(call, entry):
    with pytest.raises(Exception) as excinfo:
        call()
    entries = traceback.extract_tb(excinfo.tb)
    innermost = entries[-1]
    assert (innermost.name, innermost.lineno) == entry
    assert innermost.filename == _orb_loop.__code__.co_filename
    assert entries[-2].filename == __file__


# What a call takes, it gives back

def _release_case(spoil, keywords=False):
    def make(variant):
        values = dict(zip(("image", "keypoints", "orientations"), arguments(variant)))
        values.update({name: change(values[name]) for name, change in spoil.items()})
        return ((), values) if keywords else (tuple(values.values()), {})
    return make


RELEASE_CASES = {
    "result": (_release_case({}), None),
    "result-by-keyword": (_release_case({}, keywords=True), None),
    "no-variant": (_release_case({"image": lambda a: a.astype(np.int64)}), TypeError),
    "keypoints-refused": (_release_case({"keypoints": lambda a: a.astype(np.int32)}),
                          ValueError),
    "orientations-refused": (_release_case({"orientations": lambda a: a.astype(np.int8)}),
                             ValueError),
    "keypoints-too-narrow": (_release_case({"keypoints": lambda a: a[:, :1].copy()}),
                             IndexError),
    "orientation-not-finite": (_release_case({"orientations": lambda a: a * np.nan}),
                               ValueError),
    "sample-outside": (_release_case({"keypoints": lambda a: a * 0}), IndexError),
}


@pytest.mark.parametrize("make, error", RELEASE_CASES.values(), ids=RELEASE_CASES.keys())
@pytest.mark.parametrize("variant", VARIANTS)
def test_arguments_are_given_back(variant, make, error):
    args, kwargs = make(variant)
    held = [*args, *kwargs.values(), module.POS0, module.POS1]
    before = [sys.getrefcount(value) for value in held]
    try:
        _orb_loop(*args, **kwargs)
        raised = None
    except Exception as caught:
        raised = type(caught)
    assert raised is error
    assert [sys.getrefcount(value) for value in held] == before


@pytest.mark.parametrize("variant", VARIANTS)
def test_repeated_calls_keep_no_memory(variant, traced_growth):
    # The working memory taken with PyMem_* and the result tables alike stay
    # traced; each is hundreds of bytes a call.
    image, keypoints, orientations = arguments(variant)
    outside = keypoints * 0

    def calls():
        for _ in range(32):
            _orb_loop(image, keypoints, orientations)
            with pytest.raises(IndexError):  # after the working memory is taken
                _orb_loop(image, outside, orientations)

    assert traced_growth(calls) < 32 * 128


def test_callable_types_come_from_registry():
    registry = sys.modules["_quorvane_types_v1"]
    assert type(_orb_loop) is registry.fused_function
    assert registry.fused_function.__base__ is registry.native_function


# Module

def test_module_attributes():
    machinery = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                 "__file__", "__builtins__"}
    assert set(vars(module)) - machinery == {
        "np", "POS", "POS0", "POS1", "_orb_loop", "__test__", "__pyx_unpickle_Enum"}
    assert module.__name__ == MODULE_NAME
    assert module.__doc__ is None
    assert module.__test__ == {} and type(module.__test__) is dict
    assert module.np is np
    from quorvane.feature import _vandelor
    for name in ("POS", "POS0", "POS1"):
        assert getattr(module, name) is getattr(_vandelor, name)
    assert not hasattr(module, "_vandelor")
