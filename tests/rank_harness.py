"""ctypes access to the native entry points of quorvane.filters.rank.brennik.

It mirrors what a kernel module does: it builds view records of NumPy arrays,
binds `_core`, `_max` and `_min` from `__pyx_capi__` under their exact
signature texts, and hands `_core` a kernel. The kernel is mostly a Python
callback (ctypes takes the interpreter lock back for each call), which
records what it receives at every pixel; `native_sweep` runs a native kernel
of the test probe rank_probe instead.
"""

import ctypes
from dataclasses import dataclass

import numpy as np

from quorvane.filters.rank import brennik
from rank_reference import serpentine

MAX_DIMS = 8


class View(ctypes.Structure):
    """The view record that crosses the native interface by value."""

    _fields_ = [
        ("owner", ctypes.py_object),
        ("data", ctypes.c_void_p),
        ("extents", ctypes.c_ssize_t * MAX_DIMS),
        ("strides", ctypes.c_ssize_t * MAX_DIMS),
        ("suboffsets", ctypes.c_ssize_t * MAX_DIMS),
    ]


def view_of(array, owner=None):
    """A view of `array`; its owner is the array itself unless `owner` (an
    object that keeps the array's memory alive) is given."""
    view = View()
    view.owner = array if owner is None else owner
    view.data = array.ctypes.data
    for axis, (extent, stride) in enumerate(zip(array.shape, array.strides)):
        view.extents[axis] = extent
        view.strides[axis] = stride
        view.suboffsets[axis] = -1
    return view


def empty_view():
    """The view that stands for no array (no mask)."""
    view = View()
    view.owner = None
    return view


OUT_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32),
              np.dtype(np.float64))
IMAGE_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16))

_C_TYPES = {np.dtype(np.uint8): ctypes.c_uint8, np.dtype(np.uint16): ctypes.c_uint16,
            np.dtype(np.float32): ctypes.c_float, np.dtype(np.float64): ctypes.c_double}
_TYPE_TEXTS = {np.dtype(np.uint8): "__pyx_t_5numpy_uint8_t",
               np.dtype(np.uint16): "__pyx_t_5numpy_uint16_t",
               np.dtype(np.float32): "__pyx_t_5numpy_float32_t",
               np.dtype(np.float64): "__pyx_t_5numpy_float64_t"}


def core_key(out_dtype, image_dtype):
    out_dtype, image_dtype = np.dtype(out_dtype), np.dtype(image_dtype)
    return f"__pyx_fuse_{OUT_DTYPES.index(out_dtype)}_{IMAGE_DTYPES.index(image_dtype)}_core"


def core_signature(out_dtype, image_dtype):
    """The signature text of a `_core` specialization, assembled item by item:
    the kernel's eleven parameter types, then the rest of `_core`'s."""
    f64 = _TYPE_TEXTS[np.dtype(np.float64)]
    kernel = [f"{_TYPE_TEXTS[np.dtype(out_dtype)]} *", "Py_ssize_t", "__Pyx_memviewslice", f64,
              _TYPE_TEXTS[np.dtype(image_dtype)], "Py_ssize_t", "Py_ssize_t", f64, f64,
              "Py_ssize_t", "Py_ssize_t"]
    rest = ["__Pyx_memviewslice"] * 4 + ["signed char"] * 2 + [f64] * 2 + ["Py_ssize_t"] * 3
    return "void (" + ", ".join([f"void ({', '.join(kernel)})", *rest]) + ")"


def pick_signature(dtype):
    t = _TYPE_TEXTS[np.dtype(dtype)]
    return f"{t} ({t}, {t})"


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def capsule_name(capsule):
    return _get_name(capsule).decode()


def capsule_pointer(capsule, name):
    """The capsule's pointer asked for under `name` (str, bytes or None);
    a refusal raises the interpreter's ValueError."""
    if isinstance(name, str):
        name = name.encode()
    return _get_pointer(capsule, name)


def kernel_type(out_dtype, image_dtype):
    return ctypes.CFUNCTYPE(
        None, ctypes.POINTER(_C_TYPES[np.dtype(out_dtype)]), ctypes.c_ssize_t, View,
        ctypes.c_double, _C_TYPES[np.dtype(image_dtype)], ctypes.c_ssize_t, ctypes.c_ssize_t,
        ctypes.c_double, ctypes.c_double, ctypes.c_ssize_t, ctypes.c_ssize_t)


@dataclass
class Core:
    """One bound `_core` specialization and the kernel type it takes."""

    key: str
    kernel_type: type
    function: object

    def __call__(self, kernel, image, neighbourhood, mask, output, col_shift=0, row_shift=0,
                 fparam0=0.0, fparam1=0.0, iparam0=0, iparam1=0, bin_count=256):
        """Calls `_core` with a kernel (a Python callable or a ready function
        pointer); views are taken of arrays, None gives the empty view and
        View records pass unchanged."""
        def as_view(value):
            if value is None:
                return empty_view()
            return value if isinstance(value, View) else view_of(value)

        native_kernel = kernel if isinstance(kernel, self.kernel_type) else self.kernel_type(kernel)
        self.function(native_kernel, as_view(image), as_view(neighbourhood), as_view(mask),
                      as_view(output), col_shift, row_shift, fparam0, fparam1, iparam0,
                      iparam1, bin_count)


_bound = {}


def bind_core(out_dtype, image_dtype):
    key = core_key(out_dtype, image_dtype)
    if key not in _bound:
        k_type = kernel_type(out_dtype, image_dtype)
        prototype = ctypes.PYFUNCTYPE(
            None, k_type, View, View, View, View, ctypes.c_byte, ctypes.c_byte,
            ctypes.c_double, ctypes.c_double, ctypes.c_ssize_t, ctypes.c_ssize_t,
            ctypes.c_ssize_t)
        address = capsule_pointer(brennik.__pyx_capi__[key],
                                  core_signature(out_dtype, image_dtype))
        _bound[key] = Core(key, k_type, prototype(address))
    return _bound[key]


def bind_pick(which, dtype):
    """`_max` or `_min` (`which`) for uint8 or uint16."""
    dtype = np.dtype(dtype)
    key = f"__pyx_fuse_{IMAGE_DTYPES.index(dtype)}_{which}"
    c_type = _C_TYPES[dtype]
    prototype = ctypes.CFUNCTYPE(c_type, c_type, c_type)
    return prototype(capsule_pointer(brennik.__pyx_capi__[key], pick_signature(dtype)))


@dataclass(frozen=True)
class Call:
    """What one kernel call received."""

    offset: int          # out_px minus the output's data pointer, in bytes
    pixel: tuple         # (r, c) whose output starts at out_px, or None
    depth: int
    owner: int           # id of the histogram record's owner
    data: int
    extents: tuple
    strides: tuple
    suboffsets: tuple
    population: float
    centre: int
    bin_count: int
    middle_bin: int
    params: tuple        # fparam0, fparam1, iparam0, iparam1
    counts: dict         # nonzero histogram counts, value -> count


class Recorder:
    """A kernel that records its arguments; with `fill` it also writes that
    value into each of the pixel's output elements."""

    def __init__(self, output, fill=None, on_call=None):
        self.base = output.ctypes.data
        rows, cols = output.shape[:2]
        s0, s1 = output.strides[:2]
        self.pixels = {r * s0 + c * s1: (r, c) for r in range(rows) for c in range(cols)}
        self.fill = fill
        self.on_call = on_call
        self.calls = []

    def __call__(self, out_px, out_depth, histogram, population, centre, bin_count,
                 middle_bin, fparam0, fparam1, iparam0, iparam1):
        offset = ctypes.cast(out_px, ctypes.c_void_p).value - self.base
        length = histogram.extents[0]
        if length > 0 and histogram.data:
            counts = np.ctypeslib.as_array(
                (ctypes.c_ssize_t * length).from_address(histogram.data))
            nonzero = np.flatnonzero(counts)
            counts = dict(zip(nonzero.tolist(), counts[nonzero].tolist()))
        else:
            counts = {}
        self.calls.append(Call(
            offset, self.pixels.get(offset), out_depth, id(histogram.owner), histogram.data,
            tuple(histogram.extents), tuple(histogram.strides), tuple(histogram.suboffsets),
            population, centre, bin_count, middle_bin, (fparam0, fparam1, iparam0, iparam1),
            counts))
        if self.fill is not None:
            for i in range(out_depth):
                out_px[i] = self.fill
        if self.on_call is not None:
            self.on_call(out_px, out_depth, histogram)


def sweep(image, footprint, mask=None, *, col_shift=0, row_shift=0, bin_count=None,
          out_dtype=np.float64, output=None, params=(0.0, 0.0, 0, 0), fill=None,
          on_call=None):
    """Runs `_core` with a recording kernel and returns the calls it made.

    `footprint` is an array (taken as it is), a View, or nested lists (made a
    uint8 array). `bin_count` defaults to the full range of the image type."""
    image = np.asarray(image)
    if bin_count is None:
        bin_count = 256 if image.dtype == np.uint8 else 65536
    if output is None:
        output = np.zeros(image.shape + (1,), dtype=out_dtype)
    core = bind_core(output.dtype, image.dtype)
    recorder = Recorder(output, fill=fill, on_call=on_call)
    if not isinstance(footprint, (np.ndarray, View)):
        footprint = np.asarray(footprint, dtype=np.uint8)
    core(recorder, image, footprint, mask, output, col_shift, row_shift, *params, bin_count)
    return recorder.calls


@dataclass(frozen=True)
class NativeCall:
    """What a native kernel of rank_probe received at one pixel."""

    pixel: tuple
    counts: dict         # nonzero histogram counts, value -> count
    population: float
    extent: int          # extent 0 of the histogram record
    lock_held: bool


def native_output(probe, kernel, image, footprint, mask=None, bin_count=256):
    """Runs `_core` on a uint8 image with the rank_probe kernel `kernel`
    ("record" or "shrink_record") and returns the output it wrote."""
    core = bind_core(np.float64, np.uint8)
    output = np.zeros(image.shape + (3 + bin_count,))
    core(core.kernel_type(probe.KERNELS[kernel]), image, np.asarray(footprint, np.uint8), mask,
         output, bin_count=bin_count)
    return output


def native_sweep(probe, kernel, image, footprint, mask=None, bin_count=256):
    """What the rank_probe kernel `kernel` received at every pixel, in
    serpentine order."""
    output = native_output(probe, kernel, image, footprint, mask, bin_count)
    calls = []
    for pixel in serpentine(*image.shape):
        lock_held, population, extent, *counts = output[pixel]
        calls.append(NativeCall(pixel, {v: int(n) for v, n in enumerate(counts) if n},
                                population, int(extent), bool(lock_held)))
    return calls
