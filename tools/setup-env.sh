# Sourced by the tools: creates the virtual environment when it is missing,
# installs NumPy, the test and build tools and the package itself, and
# defines the helpers that build the examples and the sanitizer build.
#
# Every stage prints one line; its full output goes to build/logs/<stage>.log
# and is shown when the stage fails. Build directories persist under build/,
# so a second run rebuilds only what changed, and the package is reinstalled
# only when something it is built from changed. A fresh clone has no build/
# and builds everything from nothing.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${QUORVANE_VENV:-$root/.venv}"
python="$(command -v python3.11 || command -v python3)"
logs="$root/build/logs"
mkdir -p "$logs"

stage() {
    printf '== %s\n' "$*"
}

# Runs a command with its output going to build/logs/<name>.log:
#     logged <name> <command...>
# On failure prints the end of the log and fails; on success mentions
# compiler warnings, which would otherwise go unseen.
logged() {
    local log="$logs/$1.log"
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        printf 'failed; the whole output is in %s\n' "$log" >&2
        return 1
    fi
    local warnings
    warnings="$(grep -c 'warning:' "$log" || true)"
    if [ "$warnings" -gt 0 ]; then
        printf '   %s compiler warning(s), see %s\n' "$warnings" "$log"
    fi
}

# A build directory configured for another checkout (one that was moved or
# copied with its build/) cannot be reused: CMake refuses its cache.
forget_other_checkout() {
    local cache="$1/CMakeCache.txt"
    if [ -f "$cache" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$cache"; then
        rm -rf "$1"
    fi
}

# A digest of everything the package is built from.
package_digest() {
    (cd "$root" && find CMakeLists.txt pyproject.toml README.md include src -type f \
        ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum)
}

if [ -x "$venv/bin/python" ]; then
    stage "environment: $venv"
else
    stage "environment: creating $venv"
    logged environment "$python" -m venv "$venv"
fi

stage "NumPy 1.x, test and build tools"
logged tools "$venv/bin/python" -m pip install --disable-pip-version-check \
    "numpy>=1.24,<2" "pytest>=7" "hypothesis>=6" "scikit-build-core>=0.8" cmake ninja

# The package is rebuilt in build/package, reusing what an earlier run built
# there, and only when the digest of its sources differs from the one
# recorded at its last install (pip would otherwise rebuild and reinstall it
# every time). The record is dropped before the install and written after
# it succeeded, so a failed or interrupted install is retried.
installed_stamp="$venv/quorvane-sources.sha256"
digest="$(package_digest)"
if [ -f "$installed_stamp" ] && [ "$(cat "$installed_stamp")" = "$digest" ] &&
    (cd "$venv" && "$venv/bin/python" -c "import quorvane" 2>/dev/null); then
    stage "build: package unchanged since its last install"
else
    stage "build: package, installed into $venv"
    rm -f "$installed_stamp"
    forget_other_checkout "$root/build/package"
    logged build "$venv/bin/python" -m pip install -v --disable-pip-version-check \
        --no-build-isolation --config-settings=build-dir="$root/build/package" "$root"
    printf '%s\n' "$digest" >"$installed_stamp"
fi

# Configures (the first time, or for other options), builds and installs a
# plain CMake build of the project:
#     cmake_build <log name> <build dir> <install prefix> [cmake options...]
# The build tools are the ones installed in the virtual environment; ninja
# rebuilds only what changed and reruns CMake itself when a CMakeLists.txt
# changed.
cmake_build() {
    local name="$1" build="$2" prefix="$3"
    shift 3
    local options=(-G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja"
        -DPython_EXECUTABLE="$venv/bin/python" "$@")
    local options_stamp="$build/quorvane-options"
    forget_other_checkout "$build"
    if [ ! -f "$build/build.ninja" ] || [ "$(cat "$options_stamp" 2>/dev/null)" != "${options[*]}" ]; then
        rm -f "$options_stamp"
        logged "$name-configure" "$venv/bin/cmake" -S "$root" -B "$build" "${options[@]}"
        printf '%s\n' "${options[*]}" >"$options_stamp"
    fi
    logged "$name" "$venv/bin/cmake" --build "$build"
    rm -rf "$prefix"
    logged "$name-install" "$venv/bin/cmake" --install "$build" --prefix "$prefix"
}

# Builds the example kernel modules and their wrapper against the installed
# package (a release build of the examples alone) and sets examples_path to
# the directory to put on PYTHONPATH to import them:
#     build_examples [with-test-probe]
# The tests need the test probe as well; the demo does not. The option is
# always passed, as CMake would otherwise keep the last run's choice.
build_examples() {
    local probe=OFF what="kernel modules and wrapper"
    if [ "${1:-}" = with-test-probe ]; then
        probe=ON
        what="kernel modules, wrapper and test probe"
    fi
    stage "examples: $what"
    cmake_build examples "$root/build/examples" "$root/build/examples/site" \
        -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_MODULES=OFF -DQUORVANE_BUILD_EXAMPLES=ON \
        -DQUORVANE_BUILD_TEST_PROBE="$probe"
    examples_path="$root/build/examples/site/examples"
}
