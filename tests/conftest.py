import gc
import os
import pathlib
import tracemalloc

import pytest

import quorvane


def pytest_report_header(config):
    return f"quorvane from {pathlib.Path(quorvane.__file__).parent}"


@pytest.fixture(scope="session", autouse=True)
def _tested_build():
    # The sanitizer run must exercise the instrumented modules, not the
    # installed ones.
    expected = os.environ.get("QUORVANE_EXPECT_BUILD")
    if expected:
        assert pathlib.Path(quorvane.__file__).resolve().is_relative_to(
            pathlib.Path(expected).resolve())


@pytest.fixture
def traced_growth():
    """traced_growth(run) runs run() once to warm up, then twice more while
    tracing allocations, and returns the lesser growth of the traced memory
    (in bytes) over one of those rounds: memory a call keeps shows in both,
    an interpreter cache filled once in at most one."""
    def measure(run):
        run()
        tracemalloc.start()
        try:
            grown = []
            for _ in range(2):
                gc.collect()
                start = tracemalloc.get_traced_memory()[0]
                run()
                gc.collect()
                grown.append(tracemalloc.get_traced_memory()[0] - start)
        finally:
            tracemalloc.stop()
        return min(grown)
    return measure
