# Sourced by the tools: creates the virtual environment when it is missing and
# installs NumPy, the test and build tools and the package itself.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${QUORVANE_VENV:-$root/.venv}"
python="$(command -v python3.11 || command -v python3)"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
    "numpy>=1.24,<2" "pytest>=7" "hypothesis>=6" "scikit-build-core>=0.8" cmake ninja
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"

# Configures, builds and installs a plain CMake build of the project:
#     cmake_build <build dir> <install prefix> [cmake options...]
# The build tools are the ones installed in the virtual environment.
cmake_build() {
    local build="$1" prefix="$2"
    shift 2
    "$venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DPython_EXECUTABLE="$venv/bin/python" "$@" >/dev/null
    "$venv/bin/cmake" --build "$build"
    rm -rf "$prefix"
    "$venv/bin/cmake" --install "$build" --prefix "$prefix" >/dev/null
}

# Builds the example kernel module, its wrapper and the test probe against
# the installed package (a release build of the examples alone) and sets
# examples_path to the directory to put on PYTHONPATH to import them.
build_examples() {
    cmake_build "$root/build/examples" "$root/build/examples/site" \
        -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_MODULES=OFF -DQUORVANE_BUILD_EXAMPLES=ON
    examples_path="$root/build/examples/site/examples"
}
