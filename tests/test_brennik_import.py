"""Import of quorvane.filters.rank.brennik: its attributes, the published
entry-point table and its capsule names, and the import's failure paths, run
in fresh interpreters (with a stand-in NumPy where needed)."""

import pytest

from isolated import fake_numpy, run
from quorvane.filters.rank import brennik
from rank_harness import capsule_pointer

MODULE = "quorvane.filters.rank.brennik"
INIT = f"init {MODULE}"
SOURCE = "quorvane/filters/rank/brennik"
IMPORT_ARRAY = "numpy.import_array"

U8 = "__pyx_t_5numpy_uint8_t (__pyx_t_5numpy_uint8_t, __pyx_t_5numpy_uint8_t)"
U16 = "__pyx_t_5numpy_uint16_t (__pyx_t_5numpy_uint16_t, __pyx_t_5numpy_uint16_t)"
CAPSULE_NAMES = {
    "__pyx_fuse_0_max": U8,
    "__pyx_fuse_1_max": U16,
    "__pyx_fuse_0_min": U8,
    "__pyx_fuse_1_min": U16,
    "__pyx_fuse_0_0_core": "void (void (__pyx_t_5numpy_uint8_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint8_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_0_1_core": "void (void (__pyx_t_5numpy_uint8_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint16_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_1_0_core": "void (void (__pyx_t_5numpy_uint16_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint8_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_1_1_core": "void (void (__pyx_t_5numpy_uint16_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint16_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_2_0_core": "void (void (__pyx_t_5numpy_float32_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint8_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_2_1_core": "void (void (__pyx_t_5numpy_float32_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint16_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_3_0_core": "void (void (__pyx_t_5numpy_float64_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint8_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
    "__pyx_fuse_3_1_core": "void (void (__pyx_t_5numpy_float64_t *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_uint16_t, Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)",  # noqa: E501
}
# Set by the import machinery.
MACHINERY = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def entry(name, line, source=SOURCE):
    return [name, source, line]


def test_import_leaves_exactly_the_module_attributes_and_the_table():
    code = """
    import ctypes
    import numpy
    import quorvane.filters.rank.brennik as m
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype = ctypes.c_char_p
    name.argtypes = [ctypes.py_object]
    table = m.__pyx_capi__
    report(attributes=sorted(vars(m)), doc=m.__doc__, test=m.__test__,
           np_is_numpy=m.np is numpy, builtins_is_module=m.__builtins__ is __builtins__,
           table_type=type(table).__name__,
           table=[[key, type(value).__name__, name(value).decode()]
                  for key, value in table.items()])
    """
    result = run(code)
    assert set(result["attributes"]) - MACHINERY == {
        "__builtins__", "__pyx_capi__", "__pyx_unpickle_Enum", "np", "__test__"}
    assert (result["doc"], result["test"]) == (None, {})
    assert result["np_is_numpy"] and result["builtins_is_module"]
    assert result["table_type"] == "dict"
    assert result["table"] == [[key, "PyCapsule", text] for key, text in CAPSULE_NAMES.items()]


def test_max_and_min_capsules_share_their_names():
    names = CAPSULE_NAMES
    assert names["__pyx_fuse_0_max"] == names["__pyx_fuse_0_min"]
    assert names["__pyx_fuse_1_max"] == names["__pyx_fuse_1_min"]
    table = brennik.__pyx_capi__
    for digit in "01":
        max_key, min_key = f"__pyx_fuse_{digit}_max", f"__pyx_fuse_{digit}_min"
        # The same name, yet two entry points.
        assert (capsule_pointer(table[max_key], names[max_key])
                != capsule_pointer(table[min_key], names[min_key]))


def _other_names(key):
    text = CAPSULE_NAMES[key]
    neighbour = next(other for other in CAPSULE_NAMES.values() if other != text)
    return [text + " ", text[:-1], text.replace(", ", ","), neighbour, "", None]


@pytest.mark.parametrize("key", CAPSULE_NAMES)
def test_pointer_is_given_only_under_the_exact_name(key):
    capsule = brennik.__pyx_capi__[key]
    assert capsule_pointer(capsule, CAPSULE_NAMES[key])
    for name in _other_names(key):
        with pytest.raises(ValueError):
            capsule_pointer(capsule, name)


def test_second_import_returns_the_same_module_and_capsules():
    code = """
    import importlib
    import quorvane.filters.rank.brennik as m
    table = m.__pyx_capi__
    capsules = dict(table)
    del sys.modules["quorvane.filters.rank.brennik"]
    again = importlib.import_module("quorvane.filters.rank.brennik")
    m.__spec__.loader.exec_module(m)
    report(same_module=again is m, same_table=again.__pyx_capi__ is table,
           same_capsules=all(again.__pyx_capi__[k] is c for k, c in capsules.items()),
           keys=list(again.__pyx_capi__))
    """
    assert run(code) == {"same_module": True, "same_table": True, "same_capsules": True,
                         "keys": list(CAPSULE_NAMES)}


TRY_IMPORT = """
try:
    import quorvane.filters.rank.brennik as m
except BaseException as exc:
    dropped = dropped_module(exc)
    report(error=describe(exc),
           dropped=sorted(k for k in dropped if k not in MACHINERY),
           dropped_table=list(dropped.get("__pyx_capi__", {})),
           dropped_np=dropped["np"].__file__ if "np" in dropped else None)
else:
    report(error=None)
"""


def try_import(prelude="", **options):
    return run(f"{prelude}MACHINERY = {sorted(MACHINERY)!r}\n" + TRY_IMPORT, **options)


@pytest.mark.parametrize("numpy_options, message", [
    ({"abi": 0x2000000},
     "module compiled against ABI version 0x1000009 but this version of numpy is 0x2000000"),
    ({"abi": 0x1000008},
     "module compiled against ABI version 0x1000009 but this version of numpy is 0x1000008"),
    ({"feature": 15},
     "module compiled against API version 0x10 but this version of numpy is 0xf"),
])
def test_incompatible_numpy_interface_fails_import(tmp_path, numpy_options, message):
    fake = fake_numpy(tmp_path, **numpy_options)
    result = try_import(path=[fake])
    error = result["error"]
    assert (error["type"], error["message"]) == ("ImportError",
                                                 "numpy.core.multiarray failed to import")
    assert error["entries"] == [entry(INIT, 9), [IMPORT_ARRAY, error["entries"][1][1], 986]]
    context = error["context"]
    assert (context["type"], context["message"]) == ("RuntimeError", message)
    assert context["entries"][-1][0::2] == [IMPORT_ARRAY, 984]
    assert result["dropped"] == ["__builtins__", "__pyx_capi__", "__pyx_unpickle_Enum", "np"]
    assert result["dropped_table"] == list(CAPSULE_NAMES)
    assert result["dropped_np"] == str(fake / "numpy" / "__init__.py")


def test_missing_numpy_fails_at_the_type_checks():
    result = try_import("sys.modules['numpy'] = None\n")
    error = result["error"]
    assert error["type"] == "ModuleNotFoundError"
    assert error["entries"] == [entry(INIT, 1)]
    assert result["dropped"] == ["__builtins__", "__pyx_capi__"]
    assert result["dropped_table"] == list(CAPSULE_NAMES)
    assert result["dropped_np"] is None


def test_import_after_a_failed_one_starts_afresh(tmp_path):
    code = """
    import ctypes
    import numpy.core._multiarray_umath as umath
    try:
        import quorvane.filters.rank.brennik
    except ImportError as exc:
        old = dropped_module(exc)["__pyx_capi__"]
    umath.ABI_VERSION = 0x1000009
    import quorvane.filters.rank.brennik as m
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype = ctypes.c_char_p
    name.argtypes = [ctypes.py_object]
    new = m.__pyx_capi__
    report(fresh=new is not old and all(new[k] is not old[k] for k in old),
           table=[[k, name(c).decode()] for k, c in new.items()],
           in_table=sys.modules["quorvane.filters.rank.brennik"] is m)
    """
    result = run(code, path=[fake_numpy(tmp_path, abi=0x2000000)])
    assert result == {"fresh": True, "in_table": True,
                      "table": [[key, text] for key, text in CAPSULE_NAMES.items()]}


def test_exec_on_another_module_object_is_refused():
    code = """
    import ctypes, types
    import quorvane.filters.rank.brennik as m
    table = m.__pyx_capi__
    library = ctypes.PyDLL(m.__file__)
    library.PyInit_brennik.restype = ctypes.c_void_p
    definition = library.PyInit_brennik()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = (ctypes.py_object, ctypes.c_void_p)
    other = types.ModuleType("quorvane.filters.rank.brennik")
    try:
        exec_def(other, definition)
    except RuntimeError as exc:
        report(error=describe(exc), other=sorted(vars(other)),
               intact=m.__pyx_capi__ is table and len(table) == 12 and "np" in vars(m))
    """
    result = run(code)
    assert result["error"]["message"] == (
        "Module 'brennik' has already been imported. Re-initialisation is not supported.")
    assert result["error"]["entries"] == []
    assert result["other"] == ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]
    assert result["intact"] is True
