// kernel_module.h: what a rank kernel module does around its kernels. It
// binds brennik's _core specializations at import, takes the caller's arrays
// as the engine's views and calls the specialization of their element types.
// rank_kernels.cpp and rank_median.cpp both build on it.
//
// _core itself refuses, each as ValueError before any kernel call: an image
// with no rows or columns, or whose column stride is not its element size; a
// mask that is not row-major contiguous with the image's extents; an output
// that does not cover the image or whose last axis is not contiguous; an
// image value that some window counts and that has no histogram bin. What is
// left to a kernel module is what its kernels need: here the element types,
// an output that can be written, aligned elements and at least one value per
// pixel, all checked below, and a footprint the engine reads as the window of
// its nonzero cells, made below when the caller's is not one; and what its
// results need (an output that shares no memory with the image or the mask,
// the kernels' parameter ranges), which the Python wrapper rank_filter.py
// checks.
#pragma once

#include <quorvane/brennik.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kernel_module {

template <typename Out, typename In>
using Kernel = void (*)(Out* out_px, Py_ssize_t out_depth, quorvane_view histogram,
                        double population, In centre_value, Py_ssize_t bin_count,
                        Py_ssize_t middle_bin, double fparam0, double fparam1,
                        Py_ssize_t iparam0, Py_ssize_t iparam1);

template <typename Out, typename In>
using Core = void (*)(Kernel<Out, In> kernel, quorvane_view image, quorvane_view neighbourhood,
                      quorvane_view mask, quorvane_view output, signed char col_shift,
                      signed char row_shift, double fparam0, double fparam1, Py_ssize_t iparam0,
                      Py_ssize_t iparam1, Py_ssize_t bin_count);

// ---------------------------------------------------------------------------
// Binding, once at import

struct CoreEntry {
    const char* key;
    const char* signature;
    void* function;
};

// By output type (uint8, uint16, float32, float64), then image type (uint8,
// uint16), as the keys number them. Written only while a module executes,
// before any kernel can run.
inline CoreEntry g_cores[4][2] = {
    {{QUORVANE_CORE_KEY_U8_U8, QUORVANE_CORE_SIGNATURE_U8_U8, nullptr},
     {QUORVANE_CORE_KEY_U8_U16, QUORVANE_CORE_SIGNATURE_U8_U16, nullptr}},
    {{QUORVANE_CORE_KEY_U16_U8, QUORVANE_CORE_SIGNATURE_U16_U8, nullptr},
     {QUORVANE_CORE_KEY_U16_U16, QUORVANE_CORE_SIGNATURE_U16_U16, nullptr}},
    {{QUORVANE_CORE_KEY_F32_U8, QUORVANE_CORE_SIGNATURE_F32_U8, nullptr},
     {QUORVANE_CORE_KEY_F32_U16, QUORVANE_CORE_SIGNATURE_F32_U16, nullptr}},
    {{QUORVANE_CORE_KEY_F64_U8, QUORVANE_CORE_SIGNATURE_F64_U8, nullptr},
     {QUORVANE_CORE_KEY_F64_U16, QUORVANE_CORE_SIGNATURE_F64_U16, nullptr}},
};

template <typename T>
constexpr int type_index() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return 0;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 1;
    else if constexpr (std::is_same_v<T, float>) return 2;
    else return 3;
}

template <typename Out, typename In>
Core<Out, In> core() {
    return reinterpret_cast<Core<Out, In>>(g_cores[type_index<Out>()][type_index<In>()].function);
}

// The entry point published under `key`, checked against `signature`; null
// with ImportError set (whose cause is the binding's own error) when brennik
// does not publish it.
inline void* bind(const char* key, const char* signature) {
    void* function = quorvane_bind(key, signature);
    if (function != nullptr) return function;
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (cause != nullptr && traceback != nullptr) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_ImportError, "cannot bind '%s' of quorvane.filters.rank.brennik", key);
    if (cause != nullptr) {
        PyObject *error_type, *error, *error_traceback;
        PyErr_Fetch(&error_type, &error, &error_traceback);
        PyErr_NormalizeException(&error_type, &error, &error_traceback);
        PyException_SetCause(error, cause);  // steals
        PyErr_Restore(error_type, error, error_traceback);
    }
    return nullptr;
}

// Binds all eight, or none, so a failed import keeps what an earlier one bound.
inline bool bind_cores() {
    void* bound[4][2];
    for (int out = 0; out < 4; ++out)
        for (int in = 0; in < 2; ++in) {
            bound[out][in] = bind(g_cores[out][in].key, g_cores[out][in].signature);
            if (bound[out][in] == nullptr) return false;
        }
    for (int out = 0; out < 4; ++out)
        for (int in = 0; in < 2; ++in) g_cores[out][in].function = bound[out][in];
    return true;
}

// ---------------------------------------------------------------------------
// The caller's arrays

// One argument's buffer, held until the call is over (and released with the
// interpreter lock held: only module functions make them).
class Array {
public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    // Acquires `object` as a `ndim`-dimensional array of one of the element
    // types `codes` (struct-module codes, `types` in words). ValueError or
    // TypeError naming `name` otherwise.
    bool acquire(PyObject* object, const char* name, int ndim, const char* codes,
                 const char* types, bool writable) {
        const int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
        if (PyObject_GetBuffer(object, &buffer_, flags) != 0) return false;
        held_ = true;
        exporter_ = object;
        if (buffer_.ndim != ndim) {
            PyErr_Format(PyExc_ValueError, "%s must have %d dimensions, not %d", name, ndim,
                         buffer_.ndim);
            return false;
        }
        const char c = code();
        if (c == 0 || std::strchr(codes, c) == nullptr || item_size(c) != buffer_.itemsize) {
            PyErr_Format(PyExc_TypeError, "%s must hold %s elements, not format '%s'", name,
                         types, format());
            return false;
        }
        return true;
    }

    // Whether every element lies at a multiple of the element size, as a
    // kernel that writes them through a typed pointer needs.
    bool aligned() const {
        bool aligned = reinterpret_cast<std::uintptr_t>(buffer_.buf) % buffer_.itemsize == 0;
        for (int d = 0; d < buffer_.ndim; ++d)
            aligned &= buffer_.strides[d] % buffer_.itemsize == 0;
        return aligned;
    }

    // The struct-module code of the element type; 0 when the format is not a
    // single code in native byte order ('<' and '=' are native here).
    char code() const {
        const char* f = format();
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        return (f[0] != '\0' && f[1] == '\0') ? f[0] : 0;
    }

    Py_ssize_t extent(int d) const { return buffer_.shape[d]; }

    // The engine's view of the buffer. Its owner is the exporting object,
    // borrowed: the held buffer keeps it and the memory alive for the call.
    quorvane_view view() const {
        quorvane_view v{};
        v.owner = exporter_;
        v.data = static_cast<char*>(buffer_.buf);
        for (int d = 0; d < buffer_.ndim; ++d) {
            v.extents[d] = buffer_.shape[d];
            v.strides[d] = buffer_.strides[d];
            v.suboffsets[d] = -1;
        }
        return v;
    }

private:
    const char* format() const { return buffer_.format != nullptr ? buffer_.format : "B"; }

    static Py_ssize_t item_size(char code) {
        switch (code) {
            case 'H': return 2;
            case 'f': return 4;
            case 'd': return 8;
            default: return 1;  // B ? b
        }
    }

    Py_buffer buffer_{};
    bool held_ = false;
    PyObject* exporter_ = nullptr;
};

// The view that stands for no array: no mask.
inline quorvane_view no_mask() {
    quorvane_view v{};
    v.owner = Py_None;
    return v;
}

// The engine fills the first window from the footprint's nonzero cells but
// builds the edge lists of its moves by comparing each cell's value with its
// neighbours', so only 0s and 1s give the window of the nonzero cells: a 2
// or an int8 -1 makes the counts drift from the window, without an error.
// Callers mean the nonzero cells, as the mask and rank_filter.py take them,
// so a footprint that is not 0s and 1s in rows of adjacent bytes goes to the
// engine as a copy that is. Refusing it instead would make the module
// disagree with its own wrapper, and turn away the 0/255 images that often
// serve as footprints; the scan costs one read of bytes that the engine
// reads several times over anyway.

// Whether the engine can take `footprint` as it is.
inline bool zero_one_rows(const quorvane_view& footprint) {
    const Py_ssize_t rows = footprint.extents[0], cols = footprint.extents[1];
    if (rows == 0 || cols == 0) return true;
    if (cols > 1 && footprint.strides[1] != 1) return false;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const auto* row =
            reinterpret_cast<const unsigned char*>(footprint.data + r * footprint.strides[0]);
        for (Py_ssize_t c = 0; c < cols; ++c)
            if (row[c] > 1) return false;
    }
    return true;
}

// A row-major copy of `footprint`, 1 for every nonzero byte, in a new bytes
// object, which it returns and `copy` describes; null with MemoryError set.
// The engine hands the footprint to NumPy through its owner's buffer, so the
// owner must export the copy's own bytes: a bytes object exports exactly
// them, as unsigned bytes.
inline PyObject* zero_one_copy(const quorvane_view& footprint, quorvane_view* copy) {
    const Py_ssize_t rows = footprint.extents[0], cols = footprint.extents[1];
    Py_ssize_t cells_count;  // a broadcast footprint can have any extents
    if (__builtin_mul_overflow(rows, cols, &cells_count)) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, cells_count);
    if (bytes == nullptr) return nullptr;
    char* cells = PyBytes_AS_STRING(bytes);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const char* row = footprint.data + r * footprint.strides[0];
        for (Py_ssize_t c = 0; c < cols; ++c)
            cells[r * cols + c] = row[c * footprint.strides[1]] != 0;
    }
    *copy = quorvane_view{};
    copy->owner = bytes;
    copy->data = cells;
    copy->extents[0] = rows;
    copy->extents[1] = cols;
    copy->strides[0] = cols;
    copy->strides[1] = 1;
    copy->suboffsets[0] = copy->suboffsets[1] = -1;
    return bytes;
}

// What every call of _core takes from the caller's arguments.
struct Call {
    quorvane_view image, footprint, mask, out;
    signed char col_shift, row_shift;
    Py_ssize_t bins;
    char out_code, image_code;
};

// The four arrays of one call, and the footprint's copy when it needs one,
// held until it returns.
class Arrays {
public:
    Arrays() = default;
    ~Arrays() { Py_XDECREF(footprint_copy_); }

    // image: 2-D uint8 or uint16; footprint: 2-D bool, uint8 or int8, its
    // nonzero cells the window; mask: None or 2-D bool or uint8; out: 3-D
    // uint8, uint16, float32 or float64, writable and aligned, at least one
    // value per pixel (every kernel writes the first). Shifts go to the
    // engine as signed bytes; bins 0 stands for the image type's full range.
    bool prepare(PyObject* image, PyObject* footprint, PyObject* mask, PyObject* out,
                 int shift_x, int shift_y, Py_ssize_t bins, Call* call) {
        if (!image_.acquire(image, "image", 2, "BH", "uint8 or uint16", false) ||
            !footprint_.acquire(footprint, "footprint", 2, "?Bb", "bool, uint8 or int8",
                                false) ||
            (mask != Py_None && !mask_.acquire(mask, "mask", 2, "?B", "bool or uint8", false)) ||
            !out_.acquire(out, "out", 3, "BHfd", "uint8, uint16, float32 or float64", true)) {
            return false;
        }
        if (!out_.aligned()) {
            PyErr_SetString(PyExc_ValueError, "out is not aligned to its element size");
            return false;
        }
        if (out_.extent(2) < 1) {
            PyErr_SetString(PyExc_ValueError, "out must hold at least one value per pixel");
            return false;
        }
        if (shift_x < -128 || shift_x > 127 || shift_y < -128 || shift_y > 127) {
            PyErr_Format(PyExc_ValueError, "shifts must lie in [-128, 127], not (%d, %d)",
                         shift_x, shift_y);
            return false;
        }
        quorvane_view window = footprint_.view();
        if (!zero_one_rows(window)) {
            footprint_copy_ = zero_one_copy(window, &window);
            if (footprint_copy_ == nullptr) return false;
        }
        const bool wide = image_.code() == 'H';
        *call = Call{image_.view(),
                     window,
                     mask != Py_None ? mask_.view() : no_mask(),
                     out_.view(),
                     static_cast<signed char>(shift_x),
                     static_cast<signed char>(shift_y),
                     bins != 0 ? bins : (wide ? 65536 : 256),
                     out_.code(),
                     image_.code()};
        return true;
    }

private:
    Array image_, footprint_, mask_, out_;
    PyObject* footprint_copy_ = nullptr;
};

// ---------------------------------------------------------------------------
// The call

template <typename O, typename I>
struct Types {};

// Calls f(Types<Out, In>{}) with the element types of the call's output and
// image: the one place where buffer codes become C++ types.
template <typename F>
void with_types(const Call& call, F&& f) {
    const bool wide = call.image_code == 'H';
    switch (call.out_code) {
        case 'B':
            return wide ? f(Types<std::uint8_t, std::uint16_t>{})
                        : f(Types<std::uint8_t, std::uint8_t>{});
        case 'H':
            return wide ? f(Types<std::uint16_t, std::uint16_t>{})
                        : f(Types<std::uint16_t, std::uint8_t>{});
        case 'f':
            return wide ? f(Types<float, std::uint16_t>{}) : f(Types<float, std::uint8_t>{});
        default:
            return wide ? f(Types<double, std::uint16_t>{}) : f(Types<double, std::uint8_t>{});
    }
}

// Runs _core with `kernel`, handing it fparam0 and iparam0 at every pixel.
// The engine reports a failure only as the pending exception.
template <typename Out, typename In>
bool call_core(Kernel<Out, In> kernel, const Call& call, double fparam0, Py_ssize_t iparam0) {
    core<Out, In>()(kernel, call.image, call.footprint, call.mask, call.out, call.col_shift,
                    call.row_shift, fparam0, 0.0, iparam0, 0, call.bins);
    return !PyErr_Occurred();
}

}  // namespace kernel_module
