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
is what only a caller knows: an output that shares memory with the image or
the mask would be read back into the windows, and the kernels' parameters
must lie in their ranges.
"""

import numpy as np

import rank_kernels
import rank_median

__all__ = ["rank_filter", "median", "disk", "KINDS"]

KINDS = rank_kernels.KINDS

_OUT_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)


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
        cols // 2 + shift[1]) lies over the pixel being computed.
    kind : str
        One of ``KINDS``: "median" (the lower median for an even count),
        "percentile", "minimum", "maximum", "mean", "clip" (the pixel clamped
        to its window's range), "population" (the number of counted cells)
        or "histogram" (every bin count, then the population).
    mask : 2-D array of the image's shape, optional
        Cells where it is 0 are left out of every window.
    shift : (int, int)
        Row and column shift of the window centre, each in [-128, 127].
    percentile : float
        The rank for kind "percentile", in [0, 1]: the value of 0-based rank
        floor(percentile * (count - 1)) among the counted cells.
    out_dtype : uint8, uint16, float32 or float64, optional
        Defaults to the image's type, or float64 for "mean". Integer outputs
        are rounded to nearest and saturated.
    bins : int
        Histogram size; 0 (the default) covers the image type's full range.
    out : array, optional
        Where to write the result: a (rows, cols, depth) array of
        ``out_dtype`` that shares no memory with the image or the mask,
        depth 1, or bins + 1 for "histogram". Made when not given.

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
    if out_dtype is None and kind == "mean":
        out_dtype = np.float64
    image, footprint, mask, out = _prepare(image, footprint, mask, out_dtype, bins, out,
                                           histogram=kind == "histogram")
    if image.size:
        row_shift, col_shift = shift
        rank_kernels.rank_filter(kind, image, footprint, out, mask=mask, shift_x=col_shift,
                                 shift_y=row_shift, p=percentile, bins=bins)
    return out if kind == "histogram" else out[:, :, 0]


def median(image, footprint, mask=None, shift=(0, 0), out_dtype=None, bins=0, out=None):
    """``rank_filter(image, footprint, "median", ...)`` with the tuned median
    kernel of ``rank_median``; the arguments are those of ``rank_filter``."""
    image, footprint, mask, out = _prepare(image, footprint, mask, out_dtype, bins, out)
    if image.size:
        row_shift, col_shift = shift
        rank_median.median(image, footprint, out, mask=mask, shift_x=col_shift,
                           shift_y=row_shift, bins=bins)
    return out[:, :, 0]


def _prepare(image, footprint, mask, out_dtype, bins, out, histogram=False):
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

    if out is not None and out_dtype is None:
        out_dtype = out.dtype
    out_dtype = np.dtype(image.dtype if out_dtype is None else out_dtype)
    if out_dtype not in _OUT_DTYPES:
        raise TypeError(f"out_dtype must be uint8, uint16, float32 or float64, not {out_dtype}")
    if bins == 0:
        bins = 256 if image.dtype == np.uint8 else 65536
    shape = image.shape + (bins + 1 if histogram else 1,)
    if out is None:
        return image, footprint, mask, np.zeros(shape, dtype=out_dtype)

    if out.shape != shape or out.dtype != out_dtype:
        raise ValueError(f"out must be a {shape} array of {out_dtype}, not a {out.shape} "
                         f"array of {out.dtype}")
    # The engine reads the image and the mask while the kernels write out.
    for name, array in (("image", image), ("mask", mask)):
        if array is not None and np.shares_memory(out, array):
            raise ValueError(f"out shares memory with the {name}")
    return image, footprint, mask, out
