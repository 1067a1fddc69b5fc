"""The view support that brennik and tavrick carry: the pickling helper of its
layout descriptors and the lifetime of the view objects it hands out."""

import gc
import pickle
import re
import sys
import weakref

import numpy as np
import pytest

import isolated

import quorvane.feature.tavrick as tavrick
import quorvane.filters.rank.brennik as brennik

CHECKSUM = 0x6e61d3e1
MODULES = [pytest.param(brennik, id="brennik"), pytest.param(tavrick, id="tavrick")]


def layouts(module):
    """The module's layout descriptors, instances of its type `Enum`."""
    return [obj for obj in gc.get_objects()
            if type(obj).__name__ == "Enum" and type(obj).__module__ == module.__name__]


def raises_exactly(exc_type, message):
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


# __pyx_unpickle_Enum

@pytest.mark.parametrize("module", MODULES)
def test_descriptors_are_rebuilt_from_their_reduction(module):
    found = layouts(module)
    assert sorted(map(repr, found)) == ["<contiguous and direct>", "<strided and direct>"]
    for layout in found:
        helper, (enum_type, checksum, state) = layout.__reduce__()
        assert (helper, checksum) == (module.__pyx_unpickle_Enum, CHECKSUM)
        rebuilt = helper(enum_type, checksum, state)
        assert (type(rebuilt), repr(rebuilt)) == (enum_type, repr(layout))


# CHECKSUM + 2**32 agrees with it in the low 32 bits, all that a comparison
# as C int would see.
@pytest.mark.parametrize("checksum", [CHECKSUM + 1, CHECKSUM + 2**32, CHECKSUM - 2**32,
                                      CHECKSUM + 2**64, CHECKSUM - 2**64, -1,
                                      float(CHECKSUM), str(CHECKSUM)], ids=repr)
@pytest.mark.parametrize("module", MODULES)
def test_other_checksums_are_incompatible(module, checksum):
    enum_type = type(layouts(module)[0])
    with raises_exactly(pickle.PickleError,
                        f"Incompatible checksums ({checksum!r} vs 0x6e61d3e1 = (name))"):
        module.__pyx_unpickle_Enum(enum_type, checksum, ("<strided and direct>",))


@pytest.mark.parametrize("state", [None, (), (5,), "<x>", ["<x>"]], ids=repr)
@pytest.mark.parametrize("module", MODULES)
def test_states_that_restore_no_descriptor_are_refused(module, state):
    enum_type = type(layouts(module)[0])
    with raises_exactly(TypeError,
                        "__pyx_unpickle_Enum() needs the state (name,) with a str name"):
        module.__pyx_unpickle_Enum(enum_type, CHECKSUM, state)


@pytest.mark.parametrize("module", MODULES)
def test_only_descriptor_types_are_rebuilt(module):
    with raises_exactly(TypeError,
                        f"__pyx_unpickle_Enum() needs a subtype of {module.__name__}.Enum"):
        module.__pyx_unpickle_Enum(int, CHECKSUM, ("<x>",))


# The import steps that complete the view support

_FAIL_VIEW_SUPPORT = """
import sys, types, _testcapi
import numpy

class Arming(types.ModuleType):
    # The type-size checks read "character" last: the allocations that follow
    # are the view support's, the first of them failing at the k-th.
    def __getattr__(self, name):
        if name == "character":
            _testcapi.set_nomemory(k, k + 1)
        return getattr(numpy, name)

sys.modules["numpy"] = Arming("numpy")
failures = []
for k in range(100):
    try:
        __import__(MODULE)
        break
    except MemoryError as error:
        failures.append(entries(error.__traceback__))
    finally:
        _testcapi.remove_mem_hooks()
report(failures=failures)
"""


@pytest.mark.parametrize("module", MODULES)
def test_failure_completing_view_support_names_its_step(module):
    # The steps make the two layout descriptors, then bind the pickling
    # helper: lines 1, 2 and 3 of "<stringsource>", each failing in turn.
    pytest.importorskip("_testcapi")
    failures = isolated.run(f"MODULE = {module.__name__!r}\n" + _FAIL_VIEW_SUPPORT)["failures"]
    init = f"init {module.__name__}"
    steps = [entry for entry in failures if entry[0][1] == "<stringsource>"]
    assert {tuple(entry[0]) for entry in steps} == {(init, "<stringsource>", line)
                                                    for line in (1, 2, 3)}
    assert all(len(entry) == 1 for entry in steps)
    assert failures[:len(steps)] == steps  # the first allocations after the checks


# View objects

def orb_table():
    """A result of _orb_loop, handed over through a view object of tavrick."""
    return tavrick._orb_loop(np.ones((40, 40), np.float32), np.full((1, 2), 20, np.intp),
                             np.zeros(1, np.float32))


def test_handed_over_table_is_freed_with_the_result():
    result = orb_table()
    table = weakref.ref(result.base.obj.base)  # NumPy's view of the slice, the slice
    del result
    assert table() is None


def test_view_object_weak_references_die_before_it_lets_go():
    result = orb_table()
    slice_object = result.base.obj
    table = slice_object.base
    references = []
    watcher = weakref.ref(slice_object, lambda _: references.append(sys.getrefcount(table)))
    del slice_object
    held = sys.getrefcount(table)
    del result
    assert watcher() is None and references == [held]
