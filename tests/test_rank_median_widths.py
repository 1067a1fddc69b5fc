"""QUORVANE_SIMD in rank_median, read once at import: it caps the widest
instruction set the module may choose, the processor deciding within the
cap, and an unknown value is ignored with a RuntimeWarning.

The module has two builds of its search, the one every x86-64 processor
runs ("scalar") and an AVX2 one; the tests of test_rank_median.py run in
this process with the build chosen at import, and again here, in a fresh
interpreter, with each other build the processor offers.
"""

import pathlib
import subprocess
import sys

import pytest

from example_modules import load
from isolated import run

rank_median = load("rank_median")
TESTS = pathlib.Path(__file__).parent


def processor_has(flag):
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return flag in line.split()
    return False


WIDEST = "avx2" if processor_has("avx2") else "scalar"
OFFERED = ["scalar", "avx2"] if WIDEST == "avx2" else ["scalar"]

IMPORT = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import rank_median
report(simd=rank_median.SIMD,
       warnings=[[w.category.__name__, str(w.message)] for w in caught])
"""


@pytest.mark.parametrize("value, path", [
    (None, WIDEST), ("", WIDEST), ("avx512", WIDEST), ("avx2", WIDEST), ("scalar", "scalar"),
])
def test_switch_caps_the_build_the_processor_may_choose(monkeypatch, value, path):
    if value is None:
        monkeypatch.delenv("QUORVANE_SIMD", raising=False)
    else:
        monkeypatch.setenv("QUORVANE_SIMD", value)
    assert run(IMPORT) == {"simd": path, "warnings": []}


def test_unknown_value_is_ignored_with_a_warning(monkeypatch):
    monkeypatch.setenv("QUORVANE_SIMD", "AVX2")
    assert run(IMPORT) == {"simd": WIDEST, "warnings": [
        ["RuntimeWarning",
         "unknown QUORVANE_SIMD value 'AVX2' ignored; expected 'scalar', 'avx2' or 'avx512'"]]}


@pytest.mark.parametrize("path", [path for path in OFFERED if path != rank_median.SIMD])
def test_median_tests_pass_at_every_other_width(monkeypatch, path):
    monkeypatch.setenv("QUORVANE_SIMD", path)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", str(TESTS / "test_rank_median.py"), "-q",
         "-p", "no:cacheprovider"],
        cwd=TESTS.parent, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
