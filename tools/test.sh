#!/usr/bin/env bash
# Runs the whole test suite: makes the virtual environment, installs NumPy,
# the test tools and the package (building the extension modules), builds the
# example kernel modules and the test probe, runs the tests, then runs them
# again against a second build of the modules and the examples instrumented
# with AddressSanitizer and UndefinedBehaviorSanitizer. A second run rebuilds
# only what changed; a fresh clone builds everything from nothing.
set -euo pipefail
source "$(dirname "$0")/setup-env.sh"

build_examples with-test-probe

# The instrumented build runs while the release tests do, which use other
# files; whatever way the script ends, it waits for the build to stop.
stage "sanitizer build: modules and examples with ASan and UBSan, alongside the release tests"
build="$root/build/sanitize"
cmake_build sanitize "$build" "$build/site" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_EXAMPLES=ON -DQUORVANE_BUILD_TEST_PROBE=ON &
sanitizer_build=$!
trap 'wait' EXIT

# QUORVANE_EXPECT_EXAMPLES turns a missing example module into a failure
# rather than a skipped test.
stage "tests (release build)"
(cd "$root" && \
    PYTHONPATH="$examples_path" QUORVANE_EXPECT_EXAMPLES=1 \
    "$venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@")

wait "$sanitizer_build"

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded.
# Leak detection is off: the interpreter keeps objects alive until exit.
stage "tests (sanitizer build)"
(cd "$root" && \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONPATH="$build/site:$build/site/examples" QUORVANE_EXPECT_BUILD="$build/site" \
    QUORVANE_EXPECT_EXAMPLES=1 \
    "$venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@")
