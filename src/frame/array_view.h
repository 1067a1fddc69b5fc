// Typed views of buffer-protocol arrays: the ArrayView record that functions
// pass by value, its acquisition against a declared element type, number of
// dimensions and layout, and the view-owner objects that keep the buffers.
#pragma once

#include "frame/ref.h"

#include <atomic>
#include <cstddef>

namespace qv {

inline constexpr int kMaxDims = 8;

// The record passed by value across the native interface. Its layout is
// public: kernel modules build and read it.
struct ArrayView {
    PyObject* owner;  // keeps the buffer alive; None for the empty view
    char* data;
    Py_ssize_t extents[kMaxDims];
    Py_ssize_t strides[kMaxDims];     // in bytes
    Py_ssize_t suboffsets[kMaxDims];  // -1 for a direct dimension
};

// The view that None gives: no owner but None, no data, all fields 0.
inline ArrayView none_view() noexcept {
    ArrayView view{};
    view.owner = Py_None;
    return view;
}

enum class ElementKind : char { SignedInt, UnsignedInt, Real, Complex, Bool, Other };

struct ElementType {
    const char* name;  // as named in a dtype mismatch
    Py_ssize_t size;
    ElementKind kind;
};

inline constexpr ElementType kFloat32{"float32_t", 4, ElementKind::Real};
inline constexpr ElementType kFloat64{"float64_t", 8, ElementKind::Real};
inline constexpr ElementType kPySsize{"Py_ssize_t", 8, ElementKind::SignedInt};
inline constexpr ElementType kUnsignedChar{"unsigned char", 1, ElementKind::UnsignedInt};
inline constexpr ElementType kSignedChar{"signed char", 1, ElementKind::SignedInt};

// The layout of a view's last dimension: contiguous means a row-major view
// whose last dimension has adjacent elements; strided allows any strides.
enum class Layout { Strided, Contiguous };

struct ViewDecl {
    const ElementType* element;
    int ndim;
    Layout layout;
    bool writable;
};

// The owner object of the views acquired from one buffer (the module's
// `memoryview` type). The acquisition count is shared by those views; the
// last one released drops the owner.
struct ViewOwner {
    PyObject_HEAD
    PyObject* base;  // the object the buffer was taken from
    Py_buffer buffer;
    std::atomic<Py_ssize_t> acquisitions;
    PyObject* weakrefs;
};

// The owner type's subtype `_memoryviewslice`, which hands an existing view
// back to the interpreter through the buffer protocol. It holds one
// acquisition of that view while it lives.
struct ViewSlice {
    ViewOwner head;      // head.base: the object the view came from
    ArrayView view;
    int ndim;
    PyObject* holder;    // the view's owner, referenced when it is not ours
    bool has_source;     // head.buffer holds the source's own buffer
    bool bytes_only;     // the source's elements are not the view's: export bytes
};

// Readies the module's view types, named after the module: `Enum` (of the
// layout descriptors), `memoryview` and `_memoryviewslice`.
int ready_view_types(const char* qualified_module_name) noexcept;

PyTypeObject* view_owner_type() noexcept;
PyTypeObject* view_slice_type() noexcept;

inline bool is_view_owner(PyObject* obj) noexcept {
    return PyObject_TypeCheck(obj, view_owner_type());
}

// Acquires `obj` against `decl` into *view; None gives the empty view. The
// exporter's refusal comes first, then the checks of the declaration.
// Returns -1 with ValueError (or the exporter's error) pending.
int acquire_view(PyObject* obj, const ViewDecl& decl, ArrayView* view) noexcept;

// Gives up one acquisition; the caller holds the interpreter lock. Views of
// foreign owners and the empty view are left alone.
void release_view(ArrayView* view) noexcept;

// Wraps `view` (ndim dimensions of one-byte elements) in a new
// `_memoryviewslice`, which exports the format and read-only flag of the
// buffer the view came from: unsigned bytes when its elements are wider than
// the view's, or when a foreign owner exports none. The wrapper takes an
// acquisition of an owner of ours and an ordinary reference to any other.
PyObject* view_to_object(const ArrayView& view, int ndim) noexcept;

// A view acquired for the duration of a scope.
class ScopedView {
public:
    ScopedView() noexcept : view_(none_view()) {}
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;
    ~ScopedView() { release_view(&view_); }
    int acquire(PyObject* obj, const ViewDecl& decl) noexcept {
        release_view(&view_);
        return acquire_view(obj, decl, &view_);
    }
    void release() noexcept { release_view(&view_); }
    const ArrayView& get() const noexcept { return view_; }
    ArrayView& get() noexcept { return view_; }

private:
    ArrayView view_;
};

}  // namespace qv
