"""Running out of memory in the frame's first-use caches and failure paths:
each allocation of a call made to fail in turn gives MemoryError (or the
call's own failure) and leaves nothing half made for the calls after it.
Each scenario runs in a fresh interpreter, whose caches are still empty."""

import textwrap

import pytest

import isolated

pytest.importorskip("_testcapi")

# fail_each(call) runs call() again and again with one allocation failing,
# the first, then the second, ... until a run goes through (or, for a call
# that always fails, until `runs` runs), and returns the set of the failures
# it saw other than MemoryError.
_FAIL_EACH = '''
import _testcapi

def fail_each(call, runs=None):
    seen = set()
    for n in range(runs or 2000):
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
            failure = None
        except BaseException as caught:
            failure = caught
        _testcapi.remove_mem_hooks()
        if failure is None and runs is None:
            return seen
        if failure is not None and not isinstance(failure, MemoryError):
            seen.add(f"{type(failure).__name__}: {failure}")
    return seen
'''


def run(code):
    return isolated.run(_FAIL_EACH + textwrap.dedent(code))


def test_signature_index_is_filled_completely_or_not_at_all():
    # "float64_t" is the second key; an index that kept only the first would
    # refuse every float64 image from then on.
    result = run('''
        import numpy as np
        from quorvane.feature.tavrick import _orb_loop

        image = np.zeros((40, 40))
        keypoints = np.full((1, 2), 20, np.intp)
        orientations = np.zeros(1)
        try:
            _orb_loop()  # settles the array type, stops before the index
        except TypeError:
            pass
        seen = fail_each(lambda: _orb_loop(image, keypoints, orientations))
        report(seen=sorted(seen), shape=_orb_loop(image, keypoints, orientations).shape)
    ''')
    assert result == {"seen": [], "shape": [1, 256]}


def test_dispatcher_parameter_names_failed_half_way_are_made_again():
    # native_function.__call__ runs the dispatcher's own record, which binds
    # (signatures, args, kwargs, defaults) by name; positional arguments need
    # no name. Interned beforehand, each name costs one allocation, and no
    # failure to intern is passed over.
    result = run('''
        import sys
        import numpy as np
        from quorvane.feature.tavrick import _orb_loop

        names = [sys.intern(name) for name in ("signatures", "args", "kwargs", "defaults")]
        run_record = type(_orb_loop).__base__.__call__
        signatures, image = _orb_loop.__signatures__, np.zeros((40, 40), np.float32)
        seen = fail_each(lambda: run_record(_orb_loop, signatures, (image,), None, ()))
        chosen = run_record(_orb_loop, signatures=signatures, args=(image,), kwargs=None,
                            defaults=())
        report(seen=sorted(seen), chosen=chosen.__name__)
    ''')
    assert result == {"seen": [], "chosen": "__pyx_fuse_0_orb_loop"}


def test_traceback_entry_that_cannot_be_made_leaves_the_failure():
    result = run('''
        import traceback
        from quorvane._shared.lumivex import lumivex

        def failing_call():
            lumivex["float64_t"]("text")

        seen = fail_each(failing_call, runs=200)
        try:
            failing_call()
        except TypeError as error:
            entries = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        report(seen=sorted(seen), entries=[name for name in entries if "lumivex" in name])
    ''')
    assert result == {"seen": ["TypeError: must be real number, not str"],
                      "entries": ["quorvane._shared.lumivex.lumivex"]}


def test_table_numpy_could_not_take_is_a_memory_error():
    # NumPy 1.x loses a MemoryError raised while it takes the table's buffer
    # and hands back a 0-d object array of the table object instead.
    result = run('''
        import numpy as np
        from quorvane.feature.tavrick import _orb_loop

        image = np.zeros((40, 40), np.float32)
        keypoints, orientations = np.full((2, 2), 20, np.intp), np.zeros(2, np.float32)
        expected = _orb_loop(image, keypoints, orientations)

        def call():
            table = _orb_loop(image, keypoints, orientations)
            if not (type(table) is np.ndarray and table.dtype == np.uint8
                    and np.array_equal(table, expected)):
                raise AssertionError(f"returned {type(table).__name__} {np.shape(table)}")

        report(seen=sorted(fail_each(call)))
    ''')
    assert result == {"seen": []}


def test_value_check_table_that_cannot_be_allocated_fails_at_the_value_check():
    # Below the full range the value check makes its table before any working
    # array, so one of the failures is that allocation's, at the check's line.
    # The call goes through a kernel module: ctypes itself can crash when an
    # allocation of its own fails.
    result = run('''
        import traceback
        import numpy as np
        import rank_kernels

        image, footprint = np.zeros((4, 5), np.uint8), np.ones((3, 3), np.uint8)
        output = np.zeros((4, 5, 1), np.uint8)
        lines = set()

        def call():
            try:
                rank_kernels.rank_filter("population", image, footprint, output, bins=12)
            except MemoryError as error:
                lines.update(frame.lineno for frame in traceback.extract_tb(error.__traceback__)
                             if frame.filename.startswith("quorvane/"))
                raise

        seen = fail_each(call)
        report(seen=sorted(seen), lines=sorted(lines))
    ''')
    assert result["seen"] == []
    assert 80 in result["lines"]
