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
