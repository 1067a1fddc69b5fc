import os
import pathlib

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
