"""Calls of ``lumivex``: dispatch, selection, argument binding, the
attributes of its callables and the traceback entries of its failures."""

import math
import re
import sys
import traceback
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quorvane._shared.lumivex as module
from quorvane._shared.lumivex import lumivex

MODULE_NAME = "quorvane._shared.lumivex"
VARIANT_ENTRY = (f"{MODULE_NAME}.lumivex", 6)
DISPATCHER_ENTRY = (f"{MODULE_NAME}.__pyx_fused_cpdef", 6)

SINGLE = lumivex.__signatures__["float32_t"]
DOUBLE = lumivex.__signatures__["float64_t"]
VARIANTS = [pytest.param(SINGLE, id="float32_t"), pytest.param(DOUBLE, id="float64_t")]
ALL_CALLABLES = [pytest.param(lumivex, id="lumivex"), *VARIANTS]

# 100.0 tells the variants apart: it overflows single precision only.
SINGLE_AT_100 = math.inf
DOUBLE_AT_100 = 2.7017781904084537e43


def count_message(given):
    return f"lumivex() takes exactly 1 positional argument ({given} given)"


UNEXPECTED_Y = "lumivex() got an unexpected keyword argument 'y'"
MULTIPLE_X = "lumivex() got multiple values for keyword argument 'x'"
NOT_STRINGS = "lumivex() keywords must be strings"
NO_MATCH = "No matching signature found"
NO_ARGUMENT = "Expected at least 1 argument, got 0"


def added_entries(excinfo):
    """(function, line) of the traceback entries that the module added."""
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(excinfo.tb)
            if entry.filename.endswith("_shared/lumivex")]


def raises_exactly(exc_type, message):
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


class FloatSubclass(float):
    pass


class HasFloat:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __float__(self):
        self.calls += 1
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Dispatch

@pytest.mark.parametrize("value", [100.0, FloatSubclass(100.0), np.float64(100.0)],
                         ids=["float", "subclass", "numpy-float64"])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_floats_dispatch_to_single_variant(value, by_keyword):
    result = lumivex(x=value) if by_keyword else lumivex(value)
    assert result == SINGLE_AT_100


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}),
    ((True,), {}),
    ((np.float32(0.5),), {}),
    (("0.5",), {}),
    ((None,), {}),
    ((np.array([0.5]),), {}),
    ((np.array(0.5),), {}),
    ((), {"x": 1}),
    ((), {"x": np.float32(0.5)}),
    # The positional argument is the one inspected.
    ((1,), {"x": 0.5}),
], ids=repr)
def test_non_floats_are_refused_by_dispatcher(args, kwargs):
    with raises_exactly(TypeError, NO_MATCH) as excinfo:
        lumivex(*args, **kwargs)
    assert added_entries(excinfo) == [DISPATCHER_ENTRY]


def test_refused_argument_is_not_converted():
    floatable = HasFloat(0.5)
    with raises_exactly(TypeError, NO_MATCH):
        lumivex(floatable)
    assert floatable.calls == 0
    # The variant itself would accept it.
    assert DOUBLE(floatable) == 1.6633625030517578


@pytest.mark.parametrize("kwargs", [{}, {"y": 1.0}, {"X": 1.0, "z": 2.0}, {1: 2}], ids=repr)
def test_missing_argument_is_refused_by_dispatcher(kwargs):
    with raises_exactly(TypeError, NO_ARGUMENT) as excinfo:
        lumivex(**kwargs)
    assert added_entries(excinfo) == [DISPATCHER_ENTRY]


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0, 2.0), {}, count_message(2)),
    ((1.0,), {"x": 2.0}, MULTIPLE_X),
    ((), {"x": 1.0, "y": 2.0}, UNEXPECTED_Y),
    ((1.0,), {1: 2}, NOT_STRINGS),
], ids=repr)
def test_dispatched_variant_reports_binding_errors(args, kwargs, message):
    with raises_exactly(TypeError, message) as excinfo:
        lumivex(*args, **kwargs)
    assert added_entries(excinfo) == [VARIANT_ENTRY]


# Explicit selection

@pytest.mark.parametrize("key", ["float32_t", "float64_t"])
def test_indexing_selects_signature_entry(key):
    variant = lumivex.__signatures__[key]
    named = type(key, (), {})
    assert lumivex[key] is variant
    assert lumivex[(key,)] is variant
    assert lumivex[named] is variant
    assert lumivex[(named,)] is variant


@pytest.mark.parametrize("key, looked_up", [
    (float, "float"),
    ((float,), "float"),
    ("float", "float"),
    (np.float64, "float64"),
    ("double", "double"),
    (("float32_t", "float64_t"), "float32_t|float64_t"),
    ((float, "float64_t"), "float|float64_t"),
], ids=repr)
def test_indexing_with_unknown_key_raises_key_error(key, looked_up):
    with pytest.raises(KeyError) as excinfo:
        lumivex[key]
    assert excinfo.value.args == (looked_up,)


@pytest.mark.parametrize("variant, expected", [
    (SINGLE, SINGLE_AT_100),
    (DOUBLE, DOUBLE_AT_100),
], ids=["float32_t", "float64_t"])
def test_selected_variant_runs_its_own_precision(variant, expected):
    assert variant(100.0) == expected
    assert variant(x=100.0) == expected


# Argument binding and conversion in the variants

@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, count_message(0)),
    ((1.0, 2.0), {}, count_message(2)),
    ((1.0, 2.0, 3.0), {}, count_message(3)),
    # The count is checked before any keyword.
    ((1.0, 2.0), {"x": 1.0}, count_message(2)),
    ((1.0, 2.0), {1: 2}, count_message(2)),
    # Without a positional argument "x" must come as a keyword.
    ((), {"y": 2.0}, count_message(0)),
    ((), {1: 2}, count_message(0)),
    ((), {"x": 2.0, "y": 1.0}, UNEXPECTED_Y),
    ((), {"y": 1.0, "x": 2.0}, UNEXPECTED_Y),
    ((), {"x": 2.0, 1: 2}, NOT_STRINGS),
    ((2.0,), {"x": 2.0}, MULTIPLE_X),
    ((2.0,), {"y": 2.0}, UNEXPECTED_Y),
    ((2.0,), {1: 2}, NOT_STRINGS),
    # The first offending keyword, in passing order, decides.
    ((2.0,), {"x": 2.0, "y": 1.0}, MULTIPLE_X),
    ((2.0,), {"y": 1.0, "x": 2.0}, UNEXPECTED_Y),
    ((2.0,), {1: 2, "y": 1.0}, NOT_STRINGS),
    ((2.0,), {"y": 1.0, 1: 2}, UNEXPECTED_Y),
], ids=repr)
@pytest.mark.parametrize("variant", VARIANTS)
def test_variant_binding_errors(variant, args, kwargs, message):
    with raises_exactly(TypeError, message) as excinfo:
        variant(*args, **kwargs)
    assert added_entries(excinfo) == [VARIANT_ENTRY]


@pytest.mark.parametrize("value, expected", [
    (1, 2.769420623779297),
    (True, 2.769420623779297),
    (2, 7.309619903564453),
    (np.float32(0.5), 1.6633625030517578),
    (np.int64(2), 7.309619903564453),
    (Fraction(1, 2), 1.6633625030517578),
    (Decimal("0.5"), 1.6633625030517578),
    (HasFloat(2.0), 7.309619903564453),
    (HasIndex(2), 7.309619903564453),
], ids=lambda value: type(value).__name__)
@pytest.mark.parametrize("variant", VARIANTS)
def test_variant_converts_number_like_arguments(variant, value, expected):
    assert variant(value) == expected
    assert variant(x=value) == expected


class RaisingFloat:
    def __init__(self):
        self.error = ArithmeticError("refused by __float__")

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("value", [
    "2.0", None, [], object(), np.array([0.5, 1.0]), 10**400, HasFloat("2.0"),
], ids=["str", "None", "list", "object", "array", "huge-int", "float-returns-str"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_conversion_errors_pass_through_unchanged(variant, value):
    # math.fabs converts its argument with the same interpreter routine.
    with pytest.raises(Exception) as reference:
        math.fabs(value)
    with pytest.raises(reference.type) as excinfo:
        variant(value)
    assert str(excinfo.value) == str(reference.value)
    assert added_entries(excinfo) == [VARIANT_ENTRY]


@pytest.mark.parametrize("variant", VARIANTS)
def test_exception_from_dunder_float_is_the_one_raised(variant):
    argument = RaisingFloat()
    with pytest.raises(ArithmeticError) as excinfo:
        variant(argument)
    assert excinfo.value is argument.error
    assert added_entries(excinfo) == [VARIANT_ENTRY]


# Traceback entries

@pytest.mark.parametrize("call, entry", [
    (lambda: lumivex(1), DISPATCHER_ENTRY),
    (lambda: lumivex(), DISPATCHER_ENTRY),
    (lambda: lumivex(1.0, 2.0), VARIANT_ENTRY),
    (lambda: DOUBLE("2.0"), VARIANT_ENTRY),
    (lambda: SINGLE(y=1.0), VARIANT_ENTRY),
], ids=["no-match", "no-argument", "dispatched-count", "conversion", "direct-count"])
def test_added_entry_is_innermost_and_names_source(call, entry):
    with pytest.raises(TypeError) as excinfo:
        call()
    entries = traceback.extract_tb(excinfo.tb)
    innermost = entries[-1]
    assert (innermost.name, innermost.lineno) == entry
    assert innermost.filename.endswith("_shared/lumivex")
    assert innermost.filename == lumivex.__code__.co_filename
    assert entries[-2].filename == __file__


# Attributes of the callables

@pytest.mark.parametrize("function, name", [
    (lumivex, "lumivex"),
    (SINGLE, "__pyx_fuse_0lumivex"),
    (DOUBLE, "__pyx_fuse_1lumivex"),
])
def test_callable_names(function, name):
    assert function.__name__ == name
    assert function.__qualname__ == "lumivex"
    assert function.__module__ == MODULE_NAME


@pytest.mark.parametrize("function", ALL_CALLABLES)
def test_callable_attributes(function):
    assert type(function) is type(lumivex)
    assert function.__defaults__ == ()
    assert function.__doc__ is None
    assert function.__globals__ is vars(module)
    assert function.__closure__ is None
    assert function.__kwdefaults__ is None
    assert isinstance(function.__annotations__, dict)
    assert function._is_coroutine is False
    assert function.__code__ is lumivex.__code__


def test_signatures():
    assert list(lumivex.__signatures__) == ["float32_t", "float64_t"]
    assert type(lumivex.__signatures__) is dict
    assert SINGLE.__signatures__ is None
    assert DOUBLE.__signatures__ is None
    assert SINGLE is not DOUBLE
    with pytest.raises(AttributeError):
        lumivex.__signatures__ = {}


def test_shared_code_object():
    code = lumivex.__code__
    assert code.co_name == code.co_qualname == "lumivex"
    assert code.co_varnames == ("x",)
    assert code.co_argcount == 1
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == 1
    assert code.co_stacksize == 0
    assert code.co_flags == 3
    assert code.co_code == b""
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_firstlineno == 6
    assert code.co_filename.endswith("_shared/lumivex")


@pytest.mark.parametrize("function", ALL_CALLABLES)
def test_instance_dict_is_usable(function):
    assert isinstance(function.__dict__, dict)
    function.tag = "marked"
    try:
        assert function.tag == "marked"
        assert function.__dict__["tag"] == "marked"
    finally:
        del function.tag
    assert not hasattr(function, "tag")


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
@pytest.mark.parametrize("function", ALL_CALLABLES)
def test_names_must_be_strings(function, attribute):
    before = getattr(function, attribute)
    with pytest.raises(TypeError):
        setattr(function, attribute, 1)
    assert getattr(function, attribute) == before
    setattr(function, attribute, "renamed")
    try:
        assert getattr(function, attribute) == "renamed"
    finally:
        setattr(function, attribute, before)


def test_callable_types_come_from_registry():
    registry = sys.modules["_quorvane_types_v1"]
    assert type(lumivex) is registry.fused_function
    assert registry.fused_function.__base__ is registry.native_function


# Module

def test_module_attributes():
    machinery = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                 "__file__", "__builtins__"}
    assert set(vars(module)) - machinery == {"lumivex", "__test__"}
    assert module.__name__ == MODULE_NAME
    assert module.__doc__ is None
    assert module.__test__ == {} and type(module.__test__) is dict
    assert module.lumivex is lumivex


def test_rebinding_signature_entry_changes_dispatch():
    calls = []

    def replacement(*args, **kwargs):
        calls.append((args, kwargs))
        return "replaced"

    signatures = lumivex.__signatures__
    original = signatures["float32_t"]
    signatures["float32_t"] = replacement
    try:
        assert lumivex(1.5) == "replaced"
        assert lumivex(x=2.5) == "replaced"
        assert lumivex["float32_t"] is replacement
    finally:
        signatures["float32_t"] = original
    assert calls == [((1.5,), {}), ((), {"x": 2.5})]
    assert lumivex(100.0) == SINGLE_AT_100
