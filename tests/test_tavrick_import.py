"""Import of quorvane.feature.tavrick, run in fresh interpreters: taking the
point-pair tables from ``_vandelor``, failed imports and the next attempt,
and repeated initialisation."""

import textwrap

import pytest

from isolated import run

INIT = "init quorvane.feature.tavrick"
SOURCE = "quorvane/feature/tavrick"
SIBLING = "quorvane.feature._vandelor"

TRY_IMPORT = """
try:
    import quorvane.feature.tavrick as m
except BaseException as exc:
    dropped = dropped_module(exc)
    first = {"error": describe(exc),
             "dropped": sorted(k for k in ("np", "POS", "POS0", "POS1", "_orb_loop", "__test__")
                               if k in dropped) if dropped is not None else None,
             "in_table": "quorvane.feature.tavrick" in sys.modules}
else:
    first = {"error": None}
"""


def entry(name, line, source=SOURCE):
    return [name, source, line]


def scenario(*parts):
    return "\n".join(textwrap.dedent(part) for part in parts)


def test_missing_name_fails_import_and_next_import_succeeds():
    result = run(scenario("""
        import quorvane.feature._vandelor as sibling
        saved = sibling.POS1
        del sibling.POS1
        """, TRY_IMPORT, """
        sibling.POS1 = saved
        import quorvane.feature.tavrick as m
        report(first=first, bound=m.POS1 is saved,
               table=list(m._orb_loop(None, None, None).shape))
        """))
    assert result["first"] == {
        "error": {"type": "ImportError", "message": "cannot import name POS1",
                  "entries": [entry(INIT, 13)], "context": None},
        "dropped": ["POS", "POS0", "np"],
        "in_table": False,
    }
    assert result["bound"] is True
    assert result["table"] == [0, 256]


@pytest.mark.parametrize("setup, error", [
    (f"sys.modules[{SIBLING!r}] = None",
     ["ModuleNotFoundError", f"import of {SIBLING} halted; None in sys.modules"]),
    # A sibling module that fails in its own import.
    (f"""
import importlib.abc, importlib.util

class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, self) if name == {SIBLING!r} else None
    def exec_module(self, module):
        raise RuntimeError("pattern unavailable")

sys.meta_path.insert(0, Broken())
""", ["RuntimeError", "pattern unavailable"]),
], ids=["absent", "failing"])
def test_unimportable_sibling_fails_import_before_any_name(setup, error):
    result = run(scenario(setup, TRY_IMPORT, "report(first=first)"))["first"]
    assert [result["error"]["type"], result["error"]["message"]] == error
    assert result["error"]["entries"][0] == entry(INIT, 13)
    assert result["dropped"] == ["np"]


def test_stand_in_tables_are_bound_untested_and_fail_at_first_call():
    code = f"""
    import types
    fake = types.ModuleType({SIBLING!r})
    fake.POS = types.SimpleNamespace(shape=(4,))
    fake.POS0 = "junk"
    fake.POS1 = object()
    sys.modules[{SIBLING!r}] = fake
    import quorvane.feature.tavrick as m
    bound = [getattr(m, name) is getattr(fake, name) for name in ("POS", "POS0", "POS1")]
    try:
        m._orb_loop(None, None, None)
    except Exception as exc:
        report(bound=bound, error=describe(exc))
    """
    result = run(code)
    assert result["bound"] == [True, True, True]
    assert result["error"] == {
        "type": "TypeError", "message": "a bytes-like object is required, not 'str'",
        "entries": [entry("quorvane.feature.tavrick._orb_loop", 23)], "context": None}


def test_name_missing_from_sibling_may_come_from_module_table():
    code = f"""
    import types
    fake = types.ModuleType({SIBLING!r})
    import quorvane.feature._vandelor as real
    fake.POS, fake.POS0 = real.POS, real.POS0
    submodule = types.ModuleType({SIBLING!r} + ".POS1")
    sys.modules[{SIBLING!r}] = fake
    sys.modules[{SIBLING!r} + ".POS1"] = submodule
    import quorvane.feature.tavrick as m
    report(bound=m.POS1 is submodule)
    """
    assert run(code) == {"bound": True}


def test_repeated_exec_and_reimport_keep_the_module():
    code = """
    import importlib
    import quorvane.feature.tavrick as m
    function, replacement = m._orb_loop, m.POS0[:10].copy()
    m.POS0 = replacement
    m.__test__["marker"] = 1
    m.__spec__.loader.exec_module(m)
    del sys.modules["quorvane.feature.tavrick"]
    again = importlib.import_module("quorvane.feature.tavrick")
    report(same=again is m, function_kept=m._orb_loop is function,
           pos0_kept=m.POS0 is replacement, test=m.__test__)
    """
    assert run(code) == {"same": True, "function_kept": True, "pos0_kept": True,
                         "test": {"marker": 1}}


def test_exec_on_another_module_object_is_refused():
    code = """
    import ctypes, types
    import quorvane.feature.tavrick as m
    library = ctypes.PyDLL(m.__file__)
    library.PyInit_tavrick.restype = ctypes.c_void_p
    definition = library.PyInit_tavrick()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = (ctypes.py_object, ctypes.c_void_p)
    other = types.ModuleType("quorvane.feature.tavrick")
    try:
        exec_def(other, definition)
    except RuntimeError as exc:
        report(error=describe(exc), other=sorted(vars(other)),
               intact=list(m._orb_loop(None, None, None).shape))
    """
    result = run(code)
    assert result["error"]["message"] == (
        "Module 'tavrick' has already been imported. Re-initialisation is not supported.")
    assert result["error"]["entries"] == []
    assert result["other"] == ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]
    assert result["intact"] == [0, 256]
