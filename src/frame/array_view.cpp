// Acquiring and releasing ArrayViews.
#include "frame/array_view.h"

#include <cctype>
#include <cstring>

namespace qv {
namespace {

// One buffer-format code: its kind, its native size in bytes, and the name used in a dtype
// mismatch message.
struct FormatEntry {
    char code;
    ElementKind kind;
    Py_ssize_t size;  // native size
    const char* name;
};

constexpr FormatEntry kFormats[] = {
    {'b', ElementKind::SignedInt, 1, "signed char"},
    {'B', ElementKind::UnsignedInt, 1, "unsigned char"},
    {'c', ElementKind::Other, 1, "char"},
    {'h', ElementKind::SignedInt, 2, "short"},
    {'H', ElementKind::UnsignedInt, 2, "unsigned short"},
    {'i', ElementKind::SignedInt, 4, "int"},
    {'I', ElementKind::UnsignedInt, 4, "unsigned int"},
    {'l', ElementKind::SignedInt, 8, "long"},
    {'L', ElementKind::UnsignedInt, 8, "unsigned long"},
    {'q', ElementKind::SignedInt, 8, "long long"},
    {'Q', ElementKind::UnsignedInt, 8, "unsigned long long"},
    {'n', ElementKind::SignedInt, 8, "Py_ssize_t"},
    {'N', ElementKind::UnsignedInt, 8, "size_t"},
    {'e', ElementKind::Real, 2, "half"},
    {'f', ElementKind::Real, 4, "float"},
    {'d', ElementKind::Real, 8, "double"},
    {'g', ElementKind::Real, 16, "long double"},
    {'?', ElementKind::Bool, 1, "bool"},
    {'O', ElementKind::Other, 8, "Python object"},
    {'P', ElementKind::Other, 8, "pointer"},
};

// Sizes of the struct module's standard sizes, used after '=', '<', '>', '!'.
Py_ssize_t standard_size(char code, Py_ssize_t native) {
    // 'l' and 'L' are the only codes whose table size differs from the standard size. For example,
    // "<l" gives 4 bytes, so it fails against the 8-byte Py_ssize_t declaration and the message
    // names 'long'.
    switch (code) {
        case 'l': case 'L': return 4;
        default: return native;
    }
}

const FormatEntry* find_format(char code) {
    for (const FormatEntry& entry : kFormats)
        if (entry.code == code) return &entry;
    return nullptr;
}

QV_COLD int dtype_mismatch(const ElementType& expected, const char* got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 expected.name, "'", got);
    return -1;
}

QV_COLD int dtype_mismatch_named(const ElementType& expected, const char* name) {
    char got[64];
    PyOS_snprintf(got, sizeof got, "'%s'", name);
    return dtype_mismatch(expected, got);
}

// Matches one buffer format against the declared element type: its kind
// and size, after an optional byte order and a count of one.
int check_format(const char* format, const ElementType& expected) {
    // A buffer with no format string is treated as unsigned bytes.
    const char* p = format ? format : "B";
    bool standard = false;
    // An optional byte-order prefix comes first. Big-endian prefixes are refused outright, while
    // '<' and '=' switch to standard sizes.
    switch (*p) {
        case '>': case '!':
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return -1;
        case '<': case '=':
            standard = true;
            ++p;
            break;
        case '@':
            ++p;
            break;
        default:
            break;
    }
    // A repeat count is accepted only when it is exactly 1. "1B" passes, while "2B" and "12B" are
    // reported as an array.
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        if (p[0] != '1' || std::isdigit(static_cast<unsigned char>(p[1])))
            return dtype_mismatch_named(expected, "array");
        ++p;
    }
    // Nothing after the prefix or count is reported as "end".
    if (*p == '\0') return dtype_mismatch(expected, "end");
    if (*p == 'Z') {
        const char* name = p[1] == 'f' ? "complex float"
                           : p[1] == 'd' ? "complex double"
                           : p[1] == 'g' ? "complex long double" : "complex";
        return dtype_mismatch_named(expected, name);
    }
    const FormatEntry* entry = find_format(*p);
    if (!entry) {
        const char code[2] = {*p, '\0'};
        // A 'T' opens a struct format. Any other unknown code is named by its own character.
        return dtype_mismatch_named(expected, *p == 'T' ? "struct" : code);
    }
    const Py_ssize_t size = standard ? standard_size(entry->code, entry->size) : entry->size;
    // The p[1] check rejects formats with more than one field, such as "BB". The message names the
    // first code.
    if (entry->kind != expected.kind || size != expected.size || p[1] != '\0')
        return dtype_mismatch_named(expected, entry->name);
    return 0;
}

QV_COLD int item_size_mismatch(Py_ssize_t got, const ElementType& expected) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 static_cast<std::size_t>(got), got == 1 ? "" : "s", expected.name,
                 static_cast<std::size_t>(expected.size), expected.size == 1 ? "" : "s");
    return -1;
}

int validate(const Py_buffer& buffer, const ViewDecl& decl) {
    if (buffer.ndim != decl.ndim) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", decl.ndim,
                     buffer.ndim);
        return -1;
    }
    // The format is checked before the item size. A format that passes but has the wrong itemsize
    // still fails on the next line.
    if (check_format(buffer.format, *decl.element) < 0) return -1;
    if (buffer.itemsize != decl.element->size)
        return item_size_mismatch(buffer.itemsize, *decl.element);
    // For the last axis, extents of 0 or 1 skip the stride test because their stride is never
    // used. The whole buffer must still be C-contiguous.
    if (decl.layout == Layout::Contiguous && decl.ndim > 0) {
        const int last = decl.ndim - 1;
        if (buffer.strides && buffer.shape[last] > 1 && buffer.strides[last] != buffer.itemsize) {
            PyErr_SetString(PyExc_ValueError,
                            "Buffer and memoryview are not contiguous in the same dimension.");
            return -1;
        }
        if (!PyBuffer_IsContiguous(&buffer, 'C')) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return -1;
        }
    }
    return 0;
}

int request_flags(const ViewDecl& decl) {
    int flags = PyBUF_FORMAT;
    // A contiguous declaration asks the exporter itself for C order, so the exporter can refuse
    // before validate runs.
    flags |= decl.layout == Layout::Contiguous ? PyBUF_C_CONTIGUOUS : PyBUF_STRIDES;
    if (decl.writable) flags |= PyBUF_WRITABLE;
    return flags;
}

// Unused dimensions stay 0 from the reset. Without exporter strides, C-order strides are built
// from the last axis back. For example, shape (3,4) with itemsize 2 gives strides (8,2).
void fill_view(ViewOwner* owner, ArrayView* view) {
    const Py_buffer& buffer = owner->buffer;
    *view = ArrayView{};
    view->owner = reinterpret_cast<PyObject*>(owner);
    view->data = static_cast<char*>(buffer.buf);
    Py_ssize_t stride = buffer.itemsize;
    for (int i = buffer.ndim - 1; i >= 0; --i) {
        view->extents[i] = buffer.shape[i];
        view->strides[i] = buffer.strides ? buffer.strides[i] : stride;
        view->suboffsets[i] = -1;
        stride *= buffer.shape[i];
    }
}

}  // namespace

int acquire_view(PyObject* obj, const ViewDecl& decl, ArrayView* view) noexcept {
    if (obj == Py_None) {
        *view = none_view();
        return 0;
    }
    PyTypeObject* type = view_owner_type();
    // On every failure return below, owner_ref drops the partly filled owner.
    Ref owner_ref = Ref::steal(type->tp_alloc(type, 0));
    if (!owner_ref) return -1;
    auto* owner = reinterpret_cast<ViewOwner*>(owner_ref.get());
    if (PyObject_GetBuffer(obj, &owner->buffer, request_flags(decl)) < 0) return -1;
    // base is set only after the buffer was obtained.
    owner->base = Py_NewRef(obj);
    if (validate(owner->buffer, decl) < 0) return -1;
    // The view takes over the owner's one reference with its acquisition.
    owner->acquisitions.store(1, std::memory_order_relaxed);
    fill_view(owner, view);
    // The reference moves into view->owner; the owner's count of 1 tracks it.
    owner_ref.release();
    return 0;
}

void release_view(ArrayView* view) noexcept {
    PyObject* owner = view->owner;
    // Only owners of this module's type are counted. The empty view and views owned by a foreign
    // exporter are not decremented.
    if (owner && owner != Py_None && is_view_owner(owner)) {
        auto* ours = reinterpret_cast<ViewOwner*>(owner);
        // fetch_sub returns the previous count, so the release that takes it from 1 to 0 drops the
        // owner's reference.
        if (ours->acquisitions.fetch_sub(1, std::memory_order_acq_rel) == 1) Py_DECREF(owner);
    }
    *view = none_view();
}

}  // namespace qv
