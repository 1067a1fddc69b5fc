"""Import of quorvane._shared.lumivex: its failure paths, run in fresh
interpreters with a stand-in NumPy, and the re-initialisation guard."""

import pytest

from isolated import fake_numpy, run

INIT = "init quorvane._shared.lumivex"
SOURCE = "quorvane/_shared/lumivex"
IMPORT_ARRAY = "numpy.import_array"

TRY_IMPORT = """
try:
    import quorvane._shared.lumivex as m
except BaseException as exc:
    dropped = dropped_module(exc)
    report(error=describe(exc),
           dropped=sorted(k for k in dropped if not k.startswith("__") or k in
                          ("__builtins__", "__test__")) if dropped is not None else None)
else:
    report(error=None, value=m.lumivex(1.0))
"""


def entry(name, line, source=SOURCE):
    return [name, source, line]


@pytest.mark.parametrize(
    "numpy_options, underlying",
    [
        ({"abi": 0x2000000}, ("RuntimeError", "module compiled against ABI version 0x1000009 "
                                              "but this version of numpy is 0x2000000")),
        ({"abi": 0x1000008}, ("RuntimeError", "module compiled against ABI version 0x1000009 "
                                              "but this version of numpy is 0x1000008")),
        ({"feature": 15}, ("RuntimeError", "module compiled against API version 0x10 "
                                           "but this version of numpy is 0xf")),
        ({"byte_order": 0}, ("RuntimeError", "FATAL: module compiled as unknown endian")),
        ({"byte_order": 2}, ("RuntimeError", "FATAL: module compiled as little endian, but "
                                             "detected different endianness at runtime")),
        ({"capsule_name": b"named"}, ("RuntimeError", "_ARRAY_API is NULL pointer")),
        ({"umath_source": "_ARRAY_API = 42\n"},
         ("RuntimeError", "_ARRAY_API is not PyCapsule object")),
        ({"umath_source": ""}, ("AttributeError", "_ARRAY_API not found")),
        ({"umath_source": "raise OSError('no native module')\n"},
         ("OSError", "no native module")),
    ],
)
def test_incompatible_numpy_interface_fails_import(tmp_path, numpy_options, underlying):
    result = run(TRY_IMPORT, path=[fake_numpy(tmp_path, **numpy_options)])
    error = result["error"]
    assert (error["type"], error["message"]) == ("ImportError",
                                                 "numpy.core.multiarray failed to import")
    assert error["entries"] == [entry(INIT, 4), [IMPORT_ARRAY, error["entries"][1][1], 986]]
    context = error["context"]
    assert (context["type"], context["message"]) == underlying
    assert context["entries"][-1][0::2] == [IMPORT_ARRAY, 984]
    # The module was dropped before `lumivex` was bound.
    assert result["dropped"] == ["__builtins__"]


def test_exception_that_is_not_an_error_passes_unchanged(tmp_path):
    fake = fake_numpy(tmp_path, umath_source="raise KeyboardInterrupt('stop')\n")
    error = run(TRY_IMPORT, path=[fake])["error"]
    assert (error["type"], error["message"]) == ("KeyboardInterrupt", "stop")
    assert [e[0::2] for e in error["entries"]] == [[INIT, 4], [IMPORT_ARRAY, 984]]
    assert error["context"] is None


def test_missing_numpy_fails_at_type_checks():
    code = "sys.modules['numpy'] = None\n" + TRY_IMPORT
    error = run(code)["error"]
    assert error["type"] == "ModuleNotFoundError"
    assert error["entries"] == [entry(INIT, 1)]


@pytest.mark.parametrize(
    "sizes, extra, expected",
    [
        ({"dtype": 88}, "", ("ValueError", "numpy.dtype size changed, may indicate binary "
                                           "incompatibility. Expected 96 from C header, got 88 "
                                           "from PyObject")),
        ({"flatiter": 2624}, "", ("ValueError", "numpy.flatiter size changed, may indicate "
                                                "binary incompatibility. Expected 2632 from C "
                                                "header, got 2624 from PyObject")),
        ({}, "ufunc = 'not a type'\n", ("TypeError", "numpy.ufunc is not a type object")),
    ],
)
def test_numpy_type_size_mismatch_fails_import(tmp_path, sizes, extra, expected):
    fake = fake_numpy(tmp_path, sizes=sizes, extra_types=extra)
    error = run(TRY_IMPORT, path=[fake])["error"]
    assert (error["type"], error["message"]) == expected
    assert error["entries"] == [entry(INIT, 1)]


LARGER_TYPES = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import quorvane._shared.lumivex
report(warnings=[[w.category.__name__, str(w.message)] for w in caught])
"""


def test_larger_numpy_types_warn_only_where_listed(tmp_path):
    fake = fake_numpy(tmp_path, sizes={"generic": 24, "ndarray": 120, "character": 32})
    assert run(LARGER_TYPES, path=[fake])["warnings"] == [
        ["RuntimeWarning", "numpy.generic size changed, may indicate binary incompatibility. "
                           "Expected 16 from C header, got 24 from PyObject"],
        ["RuntimeWarning", "numpy.character size changed, may indicate binary incompatibility. "
                           "Expected 16 from C header, got 32 from PyObject"],
    ]


def test_size_warning_as_error_fails_import(tmp_path):
    fake = fake_numpy(tmp_path, sizes={"floating": 24})
    error = run(TRY_IMPORT, path=[fake], flags=["-W", "error::RuntimeWarning"])["error"]
    assert error["type"] == "RuntimeWarning"
    assert error["message"].startswith("numpy.floating size changed")
    assert error["entries"] == [entry(INIT, 1)]


def test_missing_builtin_raises_name_error(tmp_path):
    code = "import builtins\ndel builtins.TypeError\n" + TRY_IMPORT
    error = run(code, path=[fake_numpy(tmp_path)])["error"]
    assert (error["type"], error["message"]) == ("NameError",
                                                 "name 'TypeError' is not defined")
    assert error["entries"] == [entry(INIT, 1)]


def test_failed_import_starts_afresh_next_time(tmp_path):
    code = """
    import numpy.core._multiarray_umath as umath
    try:
        import quorvane._shared.lumivex
    except ImportError as exc:
        first = describe(exc)
    umath.ABI_VERSION = 0x1000009
    import quorvane._shared.lumivex as m
    report(first=first["message"], value=m.lumivex(1.0),
           in_table=sys.modules["quorvane._shared.lumivex"] is m)
    """
    result = run(code, path=[fake_numpy(tmp_path, abi=0x2000000)])
    assert result == {"first": "numpy.core.multiarray failed to import",
                      "value": 2.769420623779297, "in_table": True}


def test_reimport_and_repeated_exec_keep_the_module():
    code = """
    import importlib
    import quorvane._shared.lumivex as m
    function = m.lumivex
    m.__test__["marker"] = 1
    del sys.modules["quorvane._shared.lumivex"]
    again = importlib.import_module("quorvane._shared.lumivex")
    m.__spec__.loader.exec_module(m)
    report(same=again is m, function_kept=m.lumivex is function, test=m.__test__)
    """
    assert run(code) == {"same": True, "function_kept": True, "test": {"marker": 1}}


def test_exec_on_another_module_object_is_refused():
    code = """
    import ctypes, types
    import quorvane._shared.lumivex as m
    library = ctypes.PyDLL(m.__file__)
    library.PyInit_lumivex.restype = ctypes.c_void_p
    definition = library.PyInit_lumivex()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = (ctypes.py_object, ctypes.c_void_p)
    other = types.ModuleType("quorvane._shared.lumivex")
    try:
        exec_def(other, definition)
    except RuntimeError as exc:
        report(error=describe(exc), other=sorted(vars(other)), intact=m.lumivex(0.0))
    """
    result = run(code)
    assert result["error"]["message"] == (
        "Module 'lumivex' has already been imported. Re-initialisation is not supported.")
    assert result["error"]["entries"] == []
    assert result["other"] == ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]
    assert result["intact"] == 0.9710078239440918


def test_second_interpreter_is_refused():
    code = """
    import _xxsubinterpreters as interpreters
    import quorvane._shared.lumivex
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, "import quorvane._shared.lumivex")
    except Exception as exc:
        report(message=str(exc))
    """
    assert run(code)["message"] == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.")
