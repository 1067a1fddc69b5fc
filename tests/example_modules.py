"""The modules built from examples/ and tests/native/ (rank_kernels,
rank_median, rank_probe and the wrapper rank_filter), imported for the tests
that need them.

tools/test.sh builds them and sets QUORVANE_EXPECT_EXAMPLES, so a missing
module fails the run there; elsewhere the tests that need one are skipped.
"""

import importlib
import os

import pytest


def load(name):
    if os.environ.get("QUORVANE_EXPECT_EXAMPLES"):
        return importlib.import_module(name)
    return pytest.importorskip(name, reason="the examples are not built")
