"""Running import scenarios in a fresh interpreter, with a fake NumPy or other
stand-in packages placed in front of the real ones on sys.path."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

# Prelude of every scenario: `describe(exc)` turns an exception into plain data,
# with the traceback entries that name a file of ours.
_PRELUDE = r'''
import json, sys, traceback

def entries(tb):
    return [[f.name, f.filename, f.lineno] for f in traceback.extract_tb(tb)
            if f.filename.startswith("quorvane/") or f.filename == "<stringsource>"]

def describe(exc):
    if exc is None:
        return None
    return {"type": type(exc).__name__, "message": str(exc),
            "entries": entries(exc.__traceback__),
            "context": describe(exc.__context__)}

def dropped_module(exc):
    """Namespace of the half-built module an import dropped: the globals of
    the frame of its "init" traceback entry."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name.startswith("init "):
            return tb.tb_frame.f_globals
        tb = tb.tb_next
    return None

def report(**values):
    print("REPORT" + json.dumps(values))
'''


def _interpreter(code, path, flags):
    """Runs the prelude and `code` in a new interpreter with `path` in front
    of sys.path; returns the finished process."""
    env = dict(os.environ)
    entries = [str(p) for p in path]
    if env.get("PYTHONPATH"):
        entries.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(entries)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    script = _PRELUDE + textwrap.dedent(code)
    return subprocess.run([sys.executable, *flags, "-c", script], env=env,
                          capture_output=True, text=True, timeout=120)


def run(code, *, path=(), flags=(), check=True):
    """Runs `code` in a new interpreter with `path` in front of sys.path and
    returns what it passed to report(...)."""
    result = _interpreter(code, path, flags)
    if check and result.returncode != 0:
        raise AssertionError(f"scenario failed ({result.returncode}):\n{result.stderr}")
    for line in result.stdout.splitlines():
        if line.startswith("REPORT"):
            return json.loads(line[len("REPORT"):])
    raise AssertionError(f"scenario reported nothing:\n{result.stdout}\n{result.stderr}")


def exit_of(code, *, path=()):
    """Runs `code` as run() does, to its end; returns the interpreter's exit
    status and what it wrote to stderr."""
    result = _interpreter(code, path, ())
    return result.returncode, result.stderr


def _slotted_type(name, size):
    """Source of a class whose instances are `size` bytes, as a type-size
    check reads them."""
    slots = tuple(f"_s{i}" for i in range((size - 16) // 8))
    return f"{name} = type({name!r}, (), {{'__slots__': {slots!r}}})\n"


NUMPY_TYPE_SIZES = {
    "dtype": 96, "flatiter": 2632, "broadcast": 560, "ndarray": 96, "ufunc": 232,
    "generic": 16, "number": 16, "integer": 16, "signedinteger": 16,
    "unsignedinteger": 16, "inexact": 16, "floating": 16, "complexfloating": 16,
    "flexible": 16, "character": 16,
}

_MULTIARRAY_UMATH = '''
"""Stand-in for NumPy's native module: an interface table whose version and
byte-order entries report the values below (read at each call)."""
import ctypes

ABI_VERSION = {abi}
FEATURE_VERSION = {feature}
BYTE_ORDER = {byte_order}

_unsigned_getter = ctypes.CFUNCTYPE(ctypes.c_uint)
_int_getter = ctypes.CFUNCTYPE(ctypes.c_int)
_getters = (
    _unsigned_getter(lambda: ABI_VERSION),
    _int_getter(lambda: BYTE_ORDER),
    _unsigned_getter(lambda: FEATURE_VERSION),
)
_table = (ctypes.c_void_p * 212)()
for _slot, _getter in zip((0, 210, 211), _getters):
    _table[_slot] = ctypes.cast(_getter, ctypes.c_void_p).value

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
_ARRAY_API = _new_capsule(ctypes.addressof(_table), {capsule_name!r}, None)
'''


def fake_numpy(root, *, abi=0x1000009, feature=0x10, byte_order=1, sizes=None,
               capsule_name=None, extra_types="", umath_source=None):
    """Writes a package `numpy` under `root` that passes (or, as asked,
    fails) the checks the modules make of NumPy at import."""
    package = pathlib.Path(root) / "numpy"
    (package / "core").mkdir(parents=True, exist_ok=True)
    chosen = dict(NUMPY_TYPE_SIZES, **(sizes or {}))
    init = "".join(_slotted_type(name, size) for name, size in chosen.items())
    (package / "__init__.py").write_text(init + extra_types)
    (package / "core" / "__init__.py").write_text("")
    if umath_source is None:
        umath_source = _MULTIARRAY_UMATH.format(abi=abi, feature=feature,
                                                byte_order=byte_order,
                                                capsule_name=capsule_name)
    (package / "core" / "_multiarray_umath.py").write_text(umath_source)
    return root
