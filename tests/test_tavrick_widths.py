"""QUORVANE_SIMD, the cap on the width of tavrick's loops: the loop tests at
every width the processor offers, each in an interpreter of its own (the
switch is read once, at import), and the values the switch accepts, ignores
with a warning, or treats as unset."""

import os
import pathlib
import subprocess
import sys

import pytest

from isolated import run

TESTS = pathlib.Path(__file__).resolve().parent
# The tests whose loops depend on the width: agreement with the model in both
# precisions, tests left over by whole steps, rows too long for 32-bit
# offsets, and keypoints as near the border as the turn allows.
LOOP_TESTS = [
    "test_tavrick_loop.py",
    "test_tavrick_guards.py::test_keypoints_as_near_the_border_as_the_turn_allows",
]
# Each width with the processor flag it needs, narrowest first.
WIDTHS = {"scalar": None, "avx2": "avx2", "avx512": "avx512f"}


def processor_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def offered_widths():
    flags = processor_flags()
    return [width for width, flag in WIDTHS.items() if flag is None or flag in flags]


def width_of_this_run():
    """The widest width offered within this process's own cap."""
    cap = os.environ.get("QUORVANE_SIMD", "")
    offered = offered_widths()
    if cap in WIDTHS:
        offered = [w for w in offered if list(WIDTHS).index(w) <= list(WIDTHS).index(cap)]
    return offered[-1]


# Imports the module with every warning an error, as an accepted value gives
# none, then runs the loop tests.
RUN_LOOP_TESTS = """
import sys, warnings
with warnings.catch_warnings():
    warnings.simplefilter("error")
    import quorvane.feature.tavrick
import pytest
sys.exit(pytest.main([*sys.argv[1:], "-q", "-p", "no:cacheprovider"]))
"""


def widths_to_run():
    """The widths offered besides this run's own, which the suite covers."""
    return [w for w in offered_widths() if w != width_of_this_run()]


@pytest.fixture(scope="module")
def loop_test_runs():
    """The loop tests at each width to run, all started at once."""
    command = [sys.executable, "-c", RUN_LOOP_TESTS, *(str(TESTS / t) for t in LOOP_TESTS)]
    runs = {width: subprocess.Popen(command, cwd=TESTS.parent,
                                    env=dict(os.environ, QUORVANE_SIMD=width),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for width in widths_to_run()}
    yield runs
    for process in runs.values():
        process.kill()
        process.wait()


@pytest.mark.parametrize("width", list(WIDTHS))
def test_loop_tests_pass_at_width(loop_test_runs, width):
    if width not in offered_widths():
        pytest.skip(f"the processor has no {WIDTHS[width]}")
    if width not in loop_test_runs:
        pytest.skip("the loops of this run")
    output, _ = loop_test_runs[width].communicate(timeout=600)
    assert loop_test_runs[width].returncode == 0, output


IGNORED = ("unknown QUORVANE_SIMD value {} ignored; expected 'scalar', 'avx2' or "
           "'avx512'")

# Imports the module first with warnings as errors, then, should that fail,
# again with warnings recorded; the failed import leaves nothing behind.
IMPORT_WITH_SWITCH = """
import os, warnings
os.environb[b"QUORVANE_SIMD"] = {value!r}
with warnings.catch_warnings():
    warnings.simplefilter("error")
    try:
        import quorvane.feature.tavrick
        refused = None
    except BaseException as exc:
        refused = describe(exc)
        refused["in_table"] = "quorvane.feature.tavrick" in sys.modules
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import quorvane.feature.tavrick as m
report(refused=refused, warnings=[[w.category.__name__, str(w.message)] for w in caught],
       table=list(m._orb_loop(None, None, None).shape))
"""


@pytest.mark.parametrize("value, shown", [
    (b"avx512", None),
    (b"", None),
    (b"AVX2", "'AVX2'"),
    (b"\xff", r"'\udcff'"),
], ids=["avx512", "empty", "upper-case", "undecodable"])
def test_switch_values(value, shown):
    result = run(IMPORT_WITH_SWITCH.format(value=value))
    assert result["table"] == [0, 256]
    if shown is None:
        assert result["refused"] is None and result["warnings"] == []
        return
    message = IGNORED.format(shown)
    assert result["refused"] == {"type": "RuntimeWarning", "message": message,
                                 "entries": [], "context": None, "in_table": False}
    assert result["warnings"] == [["RuntimeWarning", message]]
