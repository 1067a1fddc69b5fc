#!/usr/bin/env bash
# The main job: makes the virtual environment, installs NumPy and the package
# (building the extension modules), builds the example kernel modules, then
# runs a short demo of the modules. A second run rebuilds only what changed.
set -euo pipefail
source "$(dirname "$0")/setup-env.sh"
build_examples
stage "demo"
PYTHONPATH="$examples_path" "$venv/bin/python" "$root/examples/demo.py"
