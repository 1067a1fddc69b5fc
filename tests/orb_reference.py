"""NumPy model of the descriptor loop's arithmetic, bit for bit.

Every step is done in the real type T the loop works in (float32 or float64):
NumPy rounds each product, sum and difference to the array's type on its own,
so there is no fused multiply-add and no wider intermediate, as in the loop.

The sine and cosine are taken in double precision and rounded to T once.
``np.sin`` and ``np.cos`` on float64 give the same bits as the C library's
``sincos`` (and as ``math.sin`` / ``math.cos``) on the platform we build on
(x86-64, glibc 2.36, NumPy 1.26 with AVX-512 dispatch): checked on several
hundred thousand angles, float32-representable ones, angles up to 1e6 and
signed zeros, with no difference in any bit.  Should that ever stop holding,
the differences show as single disagreeing bits next to a half-way offset.
"""

import numpy as np


def round_offset(x, dtype):
    """x + 0.5 if x > 0, else x - 0.5, rounded to ``dtype``, then truncated
    toward zero to int64.  Exact halves go away from zero, and a value just
    below one half can round up through the addition."""
    t = np.dtype(dtype).type
    x = np.asarray(x, dtype=t)
    shifted = np.where(x > 0, x + t(0.5), x - t(0.5))
    return np.trunc(shifted).astype(np.int64)


def orb_reference(image, keypoints, orientations, pos0, pos1, dtype):
    """Descriptor table of ``K`` keypoints by ``N = len(pos0)`` tests, uint8.

    ``image`` is indexed [row, column]; ``keypoints[i]`` starts with (row,
    column); ``pos0[j]`` and ``pos1[j]`` are (column, row) offsets in the
    keypoint's frame.  Entry [i, j] is 1 when the first turned point is darker
    than the second.  ``image`` and ``orientations`` are taken in T.  Raises
    where the loop leaves the outcome open: a non-finite orientation, or a
    sample outside the image.
    """
    t = np.dtype(dtype).type
    image = np.ascontiguousarray(image, dtype=t)
    if keypoints is None:
        keypoints = np.zeros((0, 2), dtype=np.int64)
    keypoints = np.asarray(keypoints, dtype=np.int64)
    pos0 = np.asarray(pos0)
    pos1 = np.asarray(pos1)
    k, n = keypoints.shape[0], pos0.shape[0]
    if k == 0 or n == 0:
        return np.zeros((k, n), dtype=np.uint8)

    angle = np.asarray(orientations, dtype=t)[:k]
    if not np.isfinite(angle).all():
        raise ValueError("non-finite orientation")
    wide = angle.astype(np.float64)
    sin_a = np.sin(wide).astype(t)[:, None]
    cos_a = np.cos(wide).astype(t)[:, None]
    kr = keypoints[:, :1]
    kc = keypoints[:, 1:2]
    rows, cols = image.shape
    flat = image.ravel()

    def sample(pos):
        a = pos[:n, 0].astype(t)
        b = pos[:n, 1].astype(t)
        # (K, N) in T; the in-place sum rounds exactly as a fresh one would.
        row = sin_a * a
        row += cos_a * b
        col = cos_a * a
        col -= sin_a * b
        r = kr + round_offset(row, t)
        c = kc + round_offset(col, t)
        # Fancy indexing would wrap a negative index; the loop must not read
        # outside, so neither may the model.
        if r.min() < 0 or r.max() >= rows or c.min() < 0 or c.max() >= cols:
            raise IndexError("sampled point outside the image")
        return flat[r * cols + c]

    return (sample(pos0) < sample(pos1)).astype(np.uint8)
