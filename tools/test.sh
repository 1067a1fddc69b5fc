#!/usr/bin/env bash
# Runs the whole test suite from scratch: makes a virtual environment, installs
# NumPy, the test tools and the package (building the extension modules), runs
# the tests, then runs them again against a second build of the modules
# instrumented with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/setup-env.sh"

echo "== tests (release build)"
(cd "$root" && "$venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@")

echo "== tests (sanitizer build)"
build="$root/build/sanitize"
"$venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DQUORVANE_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
"$venv/bin/cmake" --build "$build"
rm -rf "$build/site"
"$venv/bin/cmake" --install "$build" --prefix "$build/site" >/dev/null
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded.
# Leak detection is off: the interpreter keeps objects alive until exit.
(cd "$root" && \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONPATH="$build/site" QUORVANE_EXPECT_BUILD="$build/site" \
    "$venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@")
