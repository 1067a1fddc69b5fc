"""Rank filters over quorvane's sliding-window histogram engine.

A thin layer over the example kernel module ``rank_kernels``: it normalises
the arguments, allocates the output and returns it in the usual 2-D shape.

    >>> import numpy as np
    >>> from rank_filter import rank_filter, disk
    >>> image = (np.arange(64, dtype=np.uint8) * 4).reshape(8, 8)
    >>> rank_filter(image, disk(1)).shape
    (8, 8)

Window cells that fall outside the image, or where ``mask`` is 0, are not
counted; a pixel whose window counts nothing gets 0.
"""

import numpy as np

import rank_kernels

__all__ = ["rank_filter", "disk", "KINDS"]

KINDS = rank_kernels.KINDS

_OUT_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)


def disk(radius):
    """A (2 * radius + 1)-square bool footprint of the cells within
    ``radius`` of its centre."""
    offsets = np.arange(-radius, radius + 1)
    return offsets[:, None] ** 2 + offsets[None, :] ** 2 <= radius * radius


def rank_filter(image, footprint, kind="median", mask=None, shift=(0, 0),
                percentile=0.5, out_dtype=None, bins=0):
    """Filters a 2-D ``uint8`` or ``uint16`` image with a rank kernel.

    Parameters
    ----------
    image : 2-D array of uint8 or uint16
    footprint : 2-D array of 0s and 1s (bool, uint8 or int8)
        The window. Its cell (rows // 2 + shift[0], cols // 2 + shift[1])
        lies over the pixel being computed.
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

    Returns
    -------
    A (rows, cols) array, or (rows, cols, bins + 1) for "histogram": the
    counts of bins 0 .. bins - 1 followed by the population.
    """
    image = np.asarray(image)
    if image.dtype.kind != "u" or image.dtype.itemsize > 2 or image.ndim != 2:
        raise TypeError(f"image must be a 2-D uint8 or uint16 array, not {image.ndim}-D "
                        f"{image.dtype}")
    # The engine needs contiguous rows; an aligned, native-order C-ordered
    # array satisfies every layout rule of rank_kernels.
    image = np.require(image, dtype=image.dtype.newbyteorder("="), requirements=("C", "A"))

    footprint = np.asarray(footprint)
    if footprint.dtype not in (np.bool_, np.uint8, np.int8):
        footprint = footprint != 0
    footprint = np.ascontiguousarray(footprint)

    if mask is not None:
        mask = np.ascontiguousarray(mask)
        if mask.dtype not in (np.bool_, np.uint8):
            mask = mask != 0

    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
    if out_dtype is None:
        out_dtype = np.float64 if kind == "mean" else image.dtype
    out_dtype = np.dtype(out_dtype)
    if out_dtype not in _OUT_DTYPES:
        raise TypeError(f"out_dtype must be uint8, uint16, float32 or float64, not {out_dtype}")

    if bins == 0:
        bins = 256 if image.dtype == np.uint8 else 65536
    depth = bins + 1 if kind == "histogram" else 1
    out = np.zeros(image.shape + (depth,), dtype=out_dtype)

    row_shift, col_shift = shift
    rank_kernels.rank_filter(kind, image, footprint, out, mask=mask, shift_x=col_shift,
                             shift_y=row_shift, p=percentile, bins=bins)
    return out if kind == "histogram" else out[:, :, 0]
