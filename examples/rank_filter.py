"""Rank filters over quorvane's sliding-window histogram engine.

The Python face of the example kernel modules: ``rank_filter`` runs any
kernel of ``rank_kernels``, ``median`` the median of ``rank_median``, which
is tuned for speed and gives the same results.

    >>> import numpy as np
    >>> from rank_filter import rank_filter, disk
    >>> image = (np.arange(64, dtype=np.uint8) * 4).reshape(8, 8)
    >>> rank_filter(image, disk(1)).shape
    (8, 8)

Window cells that fall outside the image, or where ``mask`` is 0, are not
counted; a pixel whose window counts nothing gets 0.

The engine refuses, with ValueError, a mask of another shape and an image
value that some window counts and that has no bin among ``bins``; the kernel
modules refuse arrays of other element types. What is left to this wrapper
is what only a caller knows, each refused with ValueError: an output that
shares memory with the image or the mask (it would be read back into the
windows), a ``shift`` or ``footprint`` that puts the window centre outside
the footprint (the engine would stop on an assertion), and parameters out of
their ranges.

The wrapper also bounds what it allocates. ``bins`` may not exceed the image
type's range (256 or 65536): bins past it can hold no value, yet the engine
allocates and clears every one. The output of kind "histogram" holds
``bins + 1`` values per pixel, which grows fast (131 GB for a 1000 x 1000
uint16 image at the full range), so the wrapper makes one of at most
``HISTOGRAM_OUT_LIMIT`` bytes (1 GiB) and refuses a larger one with
MemoryError before allocating anything. The limit is fixed rather than taken
from the memory free at the moment, so that a call is refused or not alike
on every machine; a caller who needs a larger histogram passes an ``out`` of
their own.
"""

import math

import numpy as np

import rank_kernels
import rank_median

__all__ = ["rank_filter", "median", "disk", "KINDS", "HISTOGRAM_OUT_LIMIT"]

KINDS = rank_kernels.KINDS

# The most bytes rank_filter allocates for the output of kind "histogram".
HISTOGRAM_OUT_LIMIT = 1 << 30

_OUT_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)

# The kinds whose values are counts of window cells rather than image values.
_COUNTING_KINDS = ("population", "histogram")


def disk(radius):
    """A (2 * radius + 1)-square bool footprint of the cells within
    ``radius`` of its centre."""
    offsets = np.arange(-radius, radius + 1)
    return offsets[:, None] ** 2 + offsets[None, :] ** 2 <= radius * radius


def rank_filter(image, footprint, kind="median", mask=None, shift=(0, 0),
                percentile=0.5, out_dtype=None, bins=0, out=None):
    """Filters a 2-D ``uint8`` or ``uint16`` image with a rank kernel.

    Parameters
    ----------
    image : 2-D array of uint8 or uint16
    footprint : 2-D array
        The window: its nonzero cells. Its cell (rows // 2 + shift[0],
        cols // 2 + shift[1]), which must lie in the footprint, is over the
        pixel being computed.
    kind : str
        One of ``KINDS``: "median" (the lower median for an even count),
        "percentile", "minimum", "maximum", "mean", "clip" (the pixel clamped
        to its window's range), "population" (the number of counted cells)
        or "histogram" (every bin count, then the population).
    mask : 2-D array of the image's shape, optional
        Cells where it is 0 are left out of every window.
    shift : (int, int)
        Row and column shift of the window centre, each in [-128, 127] and
        keeping the centre in the footprint.
    percentile : float
        The rank for kind "percentile", in [0, 1]: the value of 0-based rank
        floor(percentile * (count - 1)) among the counted cells.
    out_dtype : uint8, uint16, float32 or float64, optional
        Defaults to the type of ``out`` when given; otherwise to float64 for
        "mean", to the image's type for the kinds that give image values, and
        for the counting kinds "population" and "histogram" to the image's
        type if it holds the footprint's number of nonzero cells (the
        largest count), else uint16 if that does, else float64. Integer
        outputs are rounded to nearest and saturated.
    bins : int
        Histogram size, at most the image type's range (256 or 65536); 0
        (the default) covers that full range.
    out : array, optional
        Where to write the result: a (rows, cols, depth) array of
        ``out_dtype`` that shares no memory with the image or the mask,
        depth 1, or bins + 1 for "histogram". Made when not given, of at
        most ``HISTOGRAM_OUT_LIMIT`` bytes for "histogram" (MemoryError
        otherwise).

    Returns
    -------
    A (rows, cols) view of ``out``, or ``out`` itself, (rows, cols, bins + 1),
    for "histogram": the counts of bins 0 .. bins - 1 followed by the
    population.
    """
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
    if not 0.0 <= percentile <= 1.0:
        raise ValueError(f"percentile must lie in [0, 1], not {percentile}")
    image, footprint, mask, out = _prepare(image, footprint, mask, shift, out_dtype, bins, out,
                                           kind)
    if image.size:
        row_shift, col_shift = shift
        rank_kernels.rank_filter(kind, image, footprint, out, mask=mask, shift_x=col_shift,
                                 shift_y=row_shift, p=percentile, bins=bins)
    return out if kind == "histogram" else out[:, :, 0]


def median(image, footprint, mask=None, shift=(0, 0), out_dtype=None, bins=0, out=None):
    """``rank_filter(image, footprint, "median", ...)`` with the tuned median
    kernel of ``rank_median``; the arguments are those of ``rank_filter``."""
    image, footprint, mask, out = _prepare(image, footprint, mask, shift, out_dtype, bins, out)
    if image.size:
        row_shift, col_shift = shift
        rank_median.median(image, footprint, out, mask=mask, shift_x=col_shift,
                           shift_y=row_shift, bins=bins)
    return out[:, :, 0]


def _prepare(image, footprint, mask, shift, out_dtype, bins, out, kind="median"):
    """The arrays as the kernel modules take them, and the output."""
    image = np.asarray(image)
    if image.dtype.kind != "u" or image.dtype.itemsize > 2 or image.ndim != 2:
        raise TypeError(f"image must be a 2-D uint8 or uint16 array, not {image.ndim}-D "
                        f"{image.dtype}")
    # Aligned, native byte order and C order: the layout the engine reads.
    image = np.require(image, dtype=image.dtype.newbyteorder("="), requirements=("C", "A"))
    footprint = np.ascontiguousarray(footprint, dtype=bool)
    if mask is not None:
        mask = np.ascontiguousarray(mask, dtype=bool)
    _check_centre(footprint, shift)

    full_range = 256 if image.dtype == np.uint8 else 65536
    if not 0 <= bins <= full_range:
        raise ValueError(f"bins must lie in [0, {full_range}] for a {image.dtype} image, "
                         f"not {bins}")
    depth = (bins or full_range) + 1 if kind == "histogram" else 1
    shape = image.shape + (depth,)

    if out_dtype is None:
        out_dtype = out.dtype if out is not None else _default_out_dtype(kind, image, footprint)
    out_dtype = np.dtype(out_dtype)
    if out_dtype not in _OUT_DTYPES:
        raise TypeError(f"out_dtype must be uint8, uint16, float32 or float64, not {out_dtype}")
    if out is None:
        if kind == "histogram":
            _check_histogram_size(shape, out_dtype)
        return image, footprint, mask, np.zeros(shape, dtype=out_dtype)

    if out.shape != shape or out.dtype != out_dtype:
        raise ValueError(f"out must be a {shape} array of {out_dtype}, not a {out.shape} "
                         f"array of {out.dtype}")
    # The engine reads the image and the mask while the kernels write out.
    for name, array in (("image", image), ("mask", mask)):
        if array is not None and np.shares_memory(out, array):
            raise ValueError(f"out shares memory with the {name}")
    return image, footprint, mask, out


def _check_centre(footprint, shift):
    """Refuses a shift or footprint that puts the window centre, the cell
    extent // 2 + shift in each axis, outside the footprint."""
    if footprint.ndim != 2:
        return  # the kernel modules refuse it
    row_shift, col_shift = shift
    centre = (footprint.shape[0] // 2 + row_shift, footprint.shape[1] // 2 + col_shift)
    if not all(0 <= c < extent for c, extent in zip(centre, footprint.shape)):
        raise ValueError(f"shift ({row_shift}, {col_shift}) puts the window centre at cell "
                         f"{centre}, outside the {footprint.shape[0]} x {footprint.shape[1]} "
                         f"footprint")


def _default_out_dtype(kind, image, footprint):
    """The output type when the caller names none: one that holds every
    value the kernel gives."""
    if kind == "mean":
        return np.dtype(np.float64)
    if kind not in _COUNTING_KINDS:
        return image.dtype
    # A count is at most the footprint's number of nonzero cells.
    largest_count = np.count_nonzero(footprint)
    for dtype in (image.dtype, np.dtype(np.uint16)):
        if largest_count <= np.iinfo(dtype).max:
            return dtype
    return np.dtype(np.float64)


def _check_histogram_size(shape, dtype):
    """Refuses, before allocating it, a histogram output of more than
    HISTOGRAM_OUT_LIMIT bytes."""
    size = math.prod(shape) * dtype.itemsize  # Python integers: no overflow
    if size > HISTOGRAM_OUT_LIMIT:
        rows, cols, depth = shape
        raise MemoryError(f"the histogram output, {rows} x {cols} x {depth} {dtype}, would take "
                          f"{size / 2**30:.1f} GiB, more than the {HISTOGRAM_OUT_LIMIT / 2**30:g} "
                          f"GiB (HISTOGRAM_OUT_LIMIT) rank_filter allocates; ask for fewer bins "
                          f"or pass an out of your own")
