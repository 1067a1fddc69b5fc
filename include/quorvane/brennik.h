/*
 * quorvane/brennik.h: the native interface of quorvane.filters.rank.brennik,
 * for authors of kernel modules.
 *
 * brennik publishes its entry points as capsules in its module attribute
 * __pyx_capi__, a dict from key to capsule. Each capsule is named by the
 * entry point's signature text; asking for the pointer under any other name
 * is refused, so a kernel module binds an entry point by key and by the exact
 * text it was compiled against:
 *
 *     quorvane_core_u8_u8 core = (quorvane_core_u8_u8)quorvane_bind(
 *         QUORVANE_CORE_KEY_U8_U8, QUORVANE_CORE_SIGNATURE_U8_U8);
 *     if (core == NULL) return NULL;              // ImportError, ValueError...
 *
 *     static void median(uint8_t *out, Py_ssize_t depth, quorvane_view hist,
 *                        double population, uint8_t centre, Py_ssize_t bins,
 *                        Py_ssize_t middle, double f0, double f1,
 *                        Py_ssize_t i0, Py_ssize_t i1) { ... }
 *
 *     core(median, image, footprint, mask, output, 0, 0, 0.0, 0.0, 0, 0, 256);
 *     if (PyErr_Occurred()) return NULL;          // _core reports failures only so
 *
 * _core must be called with the interpreter lock held. It releases the lock
 * for its sweep, so kernels run without it and must not touch Python
 * objects. The histogram view a kernel receives is borrowed for that call.
 */
#ifndef QUORVANE_BRENNIK_H
#define QUORVANE_BRENNIK_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A typed view of an array, passed by value. `owner` keeps the buffer alive:
 * a view owner object of brennik, or simply the exporting object (for example
 * the NumPy array) while the caller holds its buffer; Py_None for the empty
 * view. Strides are in bytes; a sub-offset of -1 marks a direct dimension.
 * Unused dimensions are 0. */
typedef struct {
    PyObject *owner;
    char *data;
    Py_ssize_t extents[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
} quorvane_view;

/* The kernel called once per pixel: the pixel's output values, which it
 * writes as out_px[0 .. out_depth) (out_depth is the output's depth, 0
 * included), the histogram (bin_count counts of Py_ssize_t, count v at
 * data + 8 * v), the window population, the centre pixel's value,
 * bin_count, bin_count / 2 and the four values passed through _core. */
#define QUORVANE_KERNEL_TYPE(name, out_t, in_t)                                    \
    typedef void (*name)(out_t *out_px, Py_ssize_t out_depth, quorvane_view histogram, \
                         double population, in_t centre_value, Py_ssize_t bin_count,  \
                         Py_ssize_t middle_bin, double fparam0, double fparam1,       \
                         Py_ssize_t iparam0, Py_ssize_t iparam1)

/* _core(kernel, image, neighbourhood, mask, output, col_shift, row_shift,
 *       fparam0, fparam1, iparam0, iparam1, bin_count)
 * image: 2-D of in_t, rows contiguous. neighbourhood (the footprint): 2-D
 * bytes of 0s and 1s, rows contiguous, nonzero cells in the window; other
 * nonzero values make the counts drift, and no nonzero cell gives population
 * 0 at every pixel, still with one kernel call each. mask: 2-D bytes of the
 * image's shape, row-major contiguous, or the empty view. output: 3-D of
 * out_t, any depth from 0 up, last axis contiguous when the depth exceeds 1.
 * The neighbourhood cell (rows / 2 + row_shift, cols / 2 + col_shift) lies
 * over the pixel, the shifts being signed bytes (-128 .. 127). A failure is
 * left as the pending exception. */
#define QUORVANE_CORE_TYPE(name, kernel_t)                                          \
    typedef void (*name)(kernel_t rank_kernel, quorvane_view image,                 \
                         quorvane_view neighbourhood, quorvane_view mask,           \
                         quorvane_view output, signed char col_shift,               \
                         signed char row_shift, double fparam0, double fparam1,     \
                         Py_ssize_t iparam0, Py_ssize_t iparam1, Py_ssize_t bin_count)

QUORVANE_KERNEL_TYPE(quorvane_kernel_u8_u8, uint8_t, uint8_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_u8_u16, uint8_t, uint16_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_u16_u8, uint16_t, uint8_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_u16_u16, uint16_t, uint16_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_f32_u8, float, uint8_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_f32_u16, float, uint16_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_f64_u8, double, uint8_t);
QUORVANE_KERNEL_TYPE(quorvane_kernel_f64_u16, double, uint16_t);

QUORVANE_CORE_TYPE(quorvane_core_u8_u8, quorvane_kernel_u8_u8);
QUORVANE_CORE_TYPE(quorvane_core_u8_u16, quorvane_kernel_u8_u16);
QUORVANE_CORE_TYPE(quorvane_core_u16_u8, quorvane_kernel_u16_u8);
QUORVANE_CORE_TYPE(quorvane_core_u16_u16, quorvane_kernel_u16_u16);
QUORVANE_CORE_TYPE(quorvane_core_f32_u8, quorvane_kernel_f32_u8);
QUORVANE_CORE_TYPE(quorvane_core_f32_u16, quorvane_kernel_f32_u16);
QUORVANE_CORE_TYPE(quorvane_core_f64_u8, quorvane_kernel_f64_u8);
QUORVANE_CORE_TYPE(quorvane_core_f64_u16, quorvane_kernel_f64_u16);

/* _max and _min: the larger (smaller) of two values, compared unsigned. */
typedef uint8_t (*quorvane_pick_u8)(uint8_t a, uint8_t b);
typedef uint16_t (*quorvane_pick_u16)(uint16_t a, uint16_t b);

/* Keys of __pyx_capi__. In the _core keys the first digit is the output type
 * (0 uint8, 1 uint16, 2 float32, 3 float64), the second the image type
 * (0 uint8, 1 uint16). */
#define QUORVANE_MAX_KEY_U8 "__pyx_fuse_0_max"
#define QUORVANE_MAX_KEY_U16 "__pyx_fuse_1_max"
#define QUORVANE_MIN_KEY_U8 "__pyx_fuse_0_min"
#define QUORVANE_MIN_KEY_U16 "__pyx_fuse_1_min"
#define QUORVANE_CORE_KEY_U8_U8 "__pyx_fuse_0_0_core"
#define QUORVANE_CORE_KEY_U8_U16 "__pyx_fuse_0_1_core"
#define QUORVANE_CORE_KEY_U16_U8 "__pyx_fuse_1_0_core"
#define QUORVANE_CORE_KEY_U16_U16 "__pyx_fuse_1_1_core"
#define QUORVANE_CORE_KEY_F32_U8 "__pyx_fuse_2_0_core"
#define QUORVANE_CORE_KEY_F32_U16 "__pyx_fuse_2_1_core"
#define QUORVANE_CORE_KEY_F64_U8 "__pyx_fuse_3_0_core"
#define QUORVANE_CORE_KEY_F64_U16 "__pyx_fuse_3_1_core"

/* Signature texts, the capsules' names, byte for byte. */
#define QUORVANE_T_UINT8 "__pyx_t_5numpy_uint8_t"
#define QUORVANE_T_UINT16 "__pyx_t_5numpy_uint16_t"
#define QUORVANE_T_FLOAT32 "__pyx_t_5numpy_float32_t"
#define QUORVANE_T_FLOAT64 "__pyx_t_5numpy_float64_t"

#define QUORVANE_PICK_SIGNATURE(t) t " (" t ", " t ")"
#define QUORVANE_PICK_SIGNATURE_U8 QUORVANE_PICK_SIGNATURE(QUORVANE_T_UINT8)
#define QUORVANE_PICK_SIGNATURE_U16 QUORVANE_PICK_SIGNATURE(QUORVANE_T_UINT16)

#define QUORVANE_CORE_SIGNATURE(out_t, in_t)                                                  \
    "void (void (" out_t " *, Py_ssize_t, __Pyx_memviewslice, __pyx_t_5numpy_float64_t, " in_t \
    ", Py_ssize_t, Py_ssize_t, __pyx_t_5numpy_float64_t, __pyx_t_5numpy_float64_t, "          \
    "Py_ssize_t, Py_ssize_t), __Pyx_memviewslice, __Pyx_memviewslice, __Pyx_memviewslice, "   \
    "__Pyx_memviewslice, signed char, signed char, __pyx_t_5numpy_float64_t, "                \
    "__pyx_t_5numpy_float64_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)"

#define QUORVANE_CORE_SIGNATURE_U8_U8 QUORVANE_CORE_SIGNATURE(QUORVANE_T_UINT8, QUORVANE_T_UINT8)
#define QUORVANE_CORE_SIGNATURE_U8_U16 QUORVANE_CORE_SIGNATURE(QUORVANE_T_UINT8, QUORVANE_T_UINT16)
#define QUORVANE_CORE_SIGNATURE_U16_U8 QUORVANE_CORE_SIGNATURE(QUORVANE_T_UINT16, QUORVANE_T_UINT8)
#define QUORVANE_CORE_SIGNATURE_U16_U16 \
    QUORVANE_CORE_SIGNATURE(QUORVANE_T_UINT16, QUORVANE_T_UINT16)
#define QUORVANE_CORE_SIGNATURE_F32_U8 QUORVANE_CORE_SIGNATURE(QUORVANE_T_FLOAT32, QUORVANE_T_UINT8)
#define QUORVANE_CORE_SIGNATURE_F32_U16 \
    QUORVANE_CORE_SIGNATURE(QUORVANE_T_FLOAT32, QUORVANE_T_UINT16)
#define QUORVANE_CORE_SIGNATURE_F64_U8 QUORVANE_CORE_SIGNATURE(QUORVANE_T_FLOAT64, QUORVANE_T_UINT8)
#define QUORVANE_CORE_SIGNATURE_F64_U16 \
    QUORVANE_CORE_SIGNATURE(QUORVANE_T_FLOAT64, QUORVANE_T_UINT16)

/* Imports quorvane.filters.rank.brennik and returns the entry point published
 * under `key`, checked against `signature`; NULL with an exception set when
 * the module, the key or the exact signature is missing. */
static inline void *quorvane_bind(const char *key, const char *signature)
{
    PyObject *module = PyImport_ImportModule("quorvane.filters.rank.brennik");
    if (module == NULL) return NULL;
    PyObject *table = PyObject_GetAttrString(module, "__pyx_capi__");
    Py_DECREF(module);
    if (table == NULL) return NULL;
    PyObject *capsule = PyMapping_GetItemString(table, key);
    Py_DECREF(table);
    if (capsule == NULL) return NULL;
    void *entry = PyCapsule_GetPointer(capsule, signature);
    Py_DECREF(capsule);
    return entry;
}

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_BRENNIK_H */
