#!/usr/bin/env bash
# Prepares what bench_brennik.py needs, apart from the project's own
# environment and tests:
#   - bench/.venv, a virtual environment of its own with NumPy, Pillow and the
#     two comparison baselines, SciPy and OpenCV (headless). They are never
#     installed into the project's environment, so neither the package nor
#     its tests can come to depend on them;
#   - a release build of brennik and of the example kernel modules for that
#     interpreter, laid out in bench/build/site;
#   - bench/build/data/photo-gray.png, a real photograph of about 3 megapixels
#     as 8-bit grayscale, taken from Debian's mate-backgrounds package (its
#     nature photographs), fetched with apt-get and converted with Pillow.
# Everything goes to ignored directories (.venv/, build/); nothing is fetched
# when the benchmark runs. Re-running rebuilds the modules and keeps the rest.
#
# Usage: bench/setup.sh            (then: bench/.venv/bin/python bench/bench_brennik.py)
# QUORVANE_BENCH_PHOTO=/some/photo.jpg uses that photograph instead of the
# Debian package (for a machine without apt-get).
set -euo pipefail

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv"
build="$bench/build/cmake"
site="$bench/build/site"
data="$bench/build/data"
photo="$data/photo-gray.png"

python="$(command -v python3.11 || command -v python3)"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
    "numpy>=1.24,<2" scipy opencv-python-headless pillow cmake ninja

# Only the engine and the example kernel modules are built, so a module of the
# package that is being worked on elsewhere cannot break the benchmark.
"$venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$venv/bin/python" \
    -DQUORVANE_BUILD_EXAMPLES=ON >/dev/null
"$venv/bin/cmake" --build "$build" --target brennik rank_kernels rank_median
rm -rf "$site"
mkdir -p "$site/examples"
(cd "$root/src" && find quorvane -name "*.py" -exec install -D -m 644 {} "$site/{}" \;)
install -m 755 "$build"/brennik.*.so "$site/quorvane/filters/rank/"
install -m 755 "$build"/rank_kernels.*.so "$build"/rank_median.*.so "$site/examples/"
install -m 644 "$root/examples/rank_filter.py" "$site/examples/"

if [ ! -f "$photo" ]; then
    mkdir -p "$data"
    source_photo="${QUORVANE_BENCH_PHOTO:-}"
    if [ -z "$source_photo" ]; then
        work="$(mktemp -d)"
        trap 'rm -rf "$work"' EXIT
        # apt-get download needs the package lists; fetch them once if the
        # package is unknown so far.
        if ! apt-cache show mate-backgrounds >/dev/null 2>&1; then
            apt-get update -qq
        fi
        (cd "$work" && apt-get download -qq mate-backgrounds 2>/dev/null)
        dpkg-deb -x "$work"/mate-backgrounds_*.deb "$work/tree"
        source_photo="$work/tree/usr/share/backgrounds/mate/nature/LadyBird.jpg"
    fi
    "$venv/bin/python" - "$source_photo" "$photo" <<'EOF'
import sys

from PIL import Image

# About 3 megapixels, keeping the aspect ratio.
source, target = sys.argv[1], sys.argv[2]
image = Image.open(source).convert("L")
scale = (3.0e6 / (image.width * image.height)) ** 0.5
size = (round(image.width * scale), round(image.height * scale))
image.resize(size, Image.LANCZOS).save(target)
print(f"photograph: {source} -> {target}, {size[0]} x {size[1]} grayscale")
EOF
fi
echo "ready: $venv/bin/python $bench/bench_brennik.py"
