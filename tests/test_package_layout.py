"""The installed package as its users get it: the public header that kernel
modules build against, and none of the C++ sources."""

import pathlib

import quorvane

PACKAGE = pathlib.Path(quorvane.__file__).parent
SOURCE_HEADER = pathlib.Path(__file__).parent.parent / "include" / "quorvane" / "brennik.h"
NATIVE_SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".inl"}


def test_public_header_is_installed_as_written():
    installed = PACKAGE / "include" / "quorvane" / "brennik.h"
    assert installed.read_bytes() == SOURCE_HEADER.read_bytes()


def test_public_header_is_the_only_native_source_installed():
    installed = sorted(path.relative_to(PACKAGE).as_posix() for path in PACKAGE.rglob("*")
                       if path.suffix in NATIVE_SOURCE_SUFFIXES)
    assert installed == ["include/quorvane/brennik.h"]
