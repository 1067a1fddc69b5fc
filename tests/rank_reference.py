"""Plain-Python models of the rank engine's window.

`window_counts` counts a window from scratch; it is the reference for
footprints of 0s and 1s. `incremental_sweep` replays the engine's own
bookkeeping (initial window from every nonzero cell, then one-pixel moves
driven by the four edge lists), which is what footprints holding other
values get.
"""

from collections import Counter

import numpy as np


def centre_of(footprint, col_shift=0, row_shift=0):
    srows, scols = np.shape(footprint)
    return srows // 2 + row_shift, scols // 2 + col_shift


def serpentine(rows, cols):
    """Pixels in the order the window visits them."""
    order = []
    for r in range(rows):
        columns = range(cols) if r % 2 == 0 else range(cols - 1, -1, -1)
        order.extend((r, c) for c in columns)
    return order


def counted(image, mask, y, x):
    rows, cols = image.shape
    return 0 <= y < rows and 0 <= x < cols and (mask is None or mask[y, x] != 0)


def window_cells(image, footprint, mask, centre, r, c):
    """The image cells counted in the window at pixel (r, c)."""
    footprint = np.asarray(footprint)
    cr, cc = centre
    return [(r + i - cr, c + j - cc) for i, j in zip(*np.nonzero(footprint))
            if counted(image, mask, r + i - cr, c + j - cc)]


def window_counts(image, footprint, mask, centre, r, c):
    """Histogram (value -> count) of the window at (r, c), counted afresh."""
    return dict(Counter(int(image[y, x])
                        for y, x in window_cells(image, footprint, mask, centre, r, c)))


def edge_lists(footprint, centre):
    """The four edge lists of a footprint as (dr, dc) offsets, row-major.

    A cell is on the east edge when its value exceeds its east neighbour's
    (0 outside the footprint), and likewise for the other three."""
    values = np.asarray(footprint).astype(np.int64)
    srows, scols = values.shape
    cr, cc = centre

    def value(i, j):
        return values[i, j] if 0 <= i < srows and 0 <= j < scols else 0

    neighbours = {"east": (0, 1), "west": (0, -1), "south": (1, 0), "north": (-1, 0)}
    return {name: [(i - cr, j - cc) for i in range(srows) for j in range(scols)
                   if value(i, j) > value(i + di, j + dj)]
            for name, (di, dj) in neighbours.items()}


def incremental_sweep(image, footprint, mask, centre, lists=None):
    """(pixel, counts, population) at every pixel, kept up to date by moves.

    The initial window takes every nonzero footprint cell; each move adds the
    leading edge list at the new pixel, then removes the trailing one at the
    old pixel. `lists` defaults to `edge_lists(footprint, centre)`."""
    lists = lists if lists is not None else edge_lists(footprint, centre)
    histogram = Counter()
    population = 0

    def apply(name, r, c, step):
        nonlocal population
        for dr, dc in lists[name]:
            if counted(image, mask, r + dr, c + dc):
                histogram[int(image[r + dr, c + dc])] += step
                population += step

    for y, x in window_cells(image, footprint, mask, centre, 0, 0):
        histogram[int(image[y, x])] += 1
        population += 1
    moves = {(0, 1): ("east", "west"), (0, -1): ("west", "east"), (1, 0): ("south", "north")}
    order = serpentine(*image.shape)
    states = []
    for index, (r, c) in enumerate(order):
        if index:
            pr, pc = order[index - 1]
            enter, leave = moves[(r - pr, c - pc)]
            apply(enter, r, c, 1)
            apply(leave, pr, pc, -1)
        states.append(((r, c), {v: n for v, n in histogram.items() if n}, float(population)))
    return states


def window_values(image, footprint, mask=None, col_shift=0, row_shift=0):
    """The counted values of every window, as a (rows, cols, cells) float
    array with NaN for the cells that are not counted (outside the image or
    where the mask is 0)."""
    footprint = np.asarray(footprint) != 0
    srows, scols = footprint.shape
    cr, cc = centre_of(footprint, col_shift, row_shift)
    rows, cols = image.shape
    padded = np.full((rows + srows - 1, cols + scols - 1), np.nan)
    values = image.astype(float)
    if mask is not None:
        values[np.asarray(mask) == 0] = np.nan
    padded[cr:cr + rows, cc:cc + cols] = values
    view = np.lib.stride_tricks.sliding_window_view(padded, footprint.shape)
    # The window at (r, c) starts at padded (r, c), image (r - cr, c - cc).
    return view[:rows, :cols][:, :, footprint]


def rank_of_windows(values, rank):
    """The value of 0-based rank `rank(count)` among every window's counted
    values, 0 for an empty window; `values` as window_values gives them."""
    cells = np.sort(values, axis=-1)  # NaN sorts last
    count = np.sum(~np.isnan(cells), axis=-1)
    chosen = np.clip(rank(count), 0, None).astype(np.intp)[..., None]
    picked = np.take_along_axis(cells, np.minimum(chosen, cells.shape[-1] - 1), axis=-1)[..., 0]
    return np.where(count > 0, picked, 0)


def median_of_windows(image, footprint, mask=None, col_shift=0, row_shift=0):
    """The lower median of every window (the smaller middle value for an
    even count), 0 for an empty one."""
    values = window_values(image, footprint, mask, col_shift, row_shift)
    return rank_of_windows(values, lambda count: (count - 1) // 2)


def first_unbinned(image, footprint, mask, centre, bin_count):
    """The first pixel in row-major order that some window counts and whose
    value has no bin among `bin_count`, or None."""
    counted_cells = {cell for pixel in np.ndindex(image.shape)
                     for cell in window_cells(image, footprint, mask, centre, *pixel)}
    return next((pixel for pixel in np.ndindex(image.shape)
                 if pixel in counted_cells and image[pixel] >= bin_count), None)
