#!/usr/bin/env bash
# The main job: makes the virtual environment, installs NumPy and the package
# (building the extension modules), then runs a short demo of the modules.
set -euo pipefail
source "$(dirname "$0")/setup-env.sh"
"$venv/bin/python" "$root/examples/demo.py"
