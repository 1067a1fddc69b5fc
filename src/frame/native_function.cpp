// The plain native function type: a function object made from a method
// record, with the attributes of a Python function.
#include "frame/function_types.h"
#include "frame/native_function_slots.h"

#include <structmember.h>

namespace qv {
namespace {

// Every function of this type is allocated at least at sizeof(NativeFunction), the type's basic
// size, so the getset and slot functions cast their self.
NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

// Optional fields left null read back as None, always as a new reference.
PyObject* none_if_null(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

// Replaces *slot with `value` (borrowed), which `accepts`, a check of its
// type; null or None stores null. TypeError "<message>" for any other value.
int set_optional(PyObject** slot, PyObject* value, bool (*accepts)(PyObject*),
                 const char* message) {
    // Deleting the attribute (a null value) and assigning None both clear the slot, which the
    // getters then report as None.
    const bool none = !value || value == Py_None;
    if (!none && !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, none ? nullptr : Py_NewRef(value));
    return 0;
}

bool is_tuple(PyObject* value) { return PyTuple_Check(value); }
bool is_dict(PyObject* value) { return PyDict_Check(value); }

PyObject* get_name(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // A null name is filled from the record's ml_name on first read and kept.
    if (!f->name) {
        f->name = PyUnicode_InternFromString(f->record->ml_name);
        if (!f->name) return nullptr;
    }
    return Py_NewRef(f->name);
}

int set_str(PyObject** slot, PyObject* value, const char* message) {
    // Unlike set_optional, deletion and None are refused, so __name__ and __qualname__ hold a str
    // once assigned.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // Without a qualified name, __qualname__ and repr fall back to __name__.
    if (!f->qualname) return get_name(self, nullptr);
    return Py_NewRef(f->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->qualname, value,
                   "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (f->doc) return Py_NewRef(f->doc);
    // A stored doc wins, even None; otherwise each read makes a new str from the record's ml_doc,
    // or gives None when it has none.
    if (f->record->ml_doc) return PyUnicode_FromString(f->record->ml_doc);
    Py_RETURN_NONE;
}

int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting stores None rather than null, which hides the record's ml_doc from later reads.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_code(PyObject* self, void*) { return none_if_null(as_function(self)->code); }
PyObject* get_closure(PyObject* self, void*) { return none_if_null(as_function(self)->closure); }

PyObject* get_defaults(PyObject* self, void*) {
    return none_if_null(as_function(self)->defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return none_if_null(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // Made empty on first read and kept, so items added through f.__annotations__ persist.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->annotations, value, is_dict,
                        "__annotations__ must be set to a dict object");
}

// None of these functions is a coroutine.
PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

// __code__ and __closure__ are read-only; __dict__ works through tp_dictoffset, set by
// native_function_type_template.
PyGetSetDef kGetSet[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ is writable and reads null as None; __globals__ is read-only.
PyMemberDef kMembers[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module_name), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* function_repr(PyObject* self) {
    Ref qualname = Ref::steal(get_qualname(self, nullptr));
    if (!qualname) return nullptr;
    // With qualname "f" this gives "<function f at 0x...>", with the object's address from %p.
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

// Zero-filled apart from its header until native_function_type_template fills in its slots.
PyTypeObject g_native_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The fields that hold references, which traverse visits and clear drops.
constexpr PyObject* NativeFunction::*kReferenceFields[] = {
    &NativeFunction::dict,
    &NativeFunction::name,
    &NativeFunction::qualname,
    &NativeFunction::module_name,
    &NativeFunction::doc,
    &NativeFunction::globals,
    &NativeFunction::closure,
    &NativeFunction::code,
    &NativeFunction::defaults,
    &NativeFunction::kwdefaults,
    &NativeFunction::annotations,
};

}  // namespace

int native_function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    // Besides the named fields, every entry of the defaults block is visited; calloc leaves
    // unfilled entries null, which Py_VISIT skips.
    for (PyObject* NativeFunction::*field : kReferenceFields) Py_VISIT(f->*field);
    for (Py_ssize_t i = 0; i < f->defaults_block_size; ++i) Py_VISIT(f->defaults_block[i]);
    return 0;
}

void native_function_dealloc(PyObject* self) {
    // Untracked first so the collector never sees the object while its references are dropped;
    // clear and free go through the object's type.
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_clear(self);
    Py_TYPE(self)->tp_free(self);
}

int native_function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    for (PyObject* NativeFunction::*field : kReferenceFields) Py_CLEAR(f->*field);
    // Freeing the block and zeroing its size lets clear run twice, once from the collector and
    // again from dealloc, without touching freed memory.
    if (f->defaults_block) {
        for (Py_ssize_t i = 0; i < f->defaults_block_size; ++i) Py_CLEAR(f->defaults_block[i]);
        PyMem_Free(f->defaults_block);
        f->defaults_block = nullptr;
        f->defaults_block_size = 0;
    }
    return 0;
}

int native_function_init_fields(PyObject* self, PyMethodDef* record, PyObject* qualname,
                                PyObject* module_name, PyObject* globals, PyObject* code) {
    NativeFunction* f = as_function(self);
    // The record is held as a bare pointer and must outlive the function; the other fields take
    // new references and may be null. When interning the name fails, the fields already set are
    // released by clear.
    f->record = record;
    f->qualname = Py_XNewRef(qualname);
    f->module_name = Py_XNewRef(module_name);
    f->globals = Py_XNewRef(globals);
    f->code = Py_XNewRef(code);
    f->name = PyUnicode_InternFromString(record->ml_name);
    return f->name ? 0 : -1;
}

PyObject* native_function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyMethodDef* record = as_function(self)->record;
    // Only records with both METH_VARARGS and METH_KEYWORDS are called: one with METH_VARARGS
    // alone has flags 1, so masking gives 1, not 3, and the call raises SystemError.
    if ((record->ml_flags & (METH_VARARGS | METH_KEYWORDS)) != (METH_VARARGS | METH_KEYWORDS)) {
        PyErr_Format(PyExc_SystemError, "%s() has unsupported call flags %d", record->ml_name,
                     record->ml_flags);
        return nullptr;
    }
    // ml_meth is cast through a plain function pointer to the keyword signature, and receives the
    // function object itself as self.
    return reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(record->ml_meth))(self, args, kwargs);
}

PyObject** function_defaults_block(PyObject* function, Py_ssize_t size) noexcept {
    NativeFunction* f = as_function(function);
    // Zero-filled, so traverse and clear meet null entries until the caller fills them; the block
    // belongs to the function and clear frees it.
    f->defaults_block = static_cast<PyObject**>(PyMem_Calloc(size, sizeof(PyObject*)));
    if (!f->defaults_block) {
        PyErr_NoMemory();
        return nullptr;
    }
    f->defaults_block_size = size;
    return f->defaults_block;
}

void function_set_defaults(PyObject* function, PyObject* defaults) noexcept {
    // Steals `defaults`, which may be null, and releases the tuple held before.
    Py_XSETREF(as_function(function)->defaults, defaults);
}

PyTypeObject* native_function_type_template() {
    PyTypeObject& t = g_native_function_type;
    // Fills the static type in place; Py_TPFLAGS_BASETYPE admits subclasses, and tp_dictoffset
    // gives each instance the __dict__ that the generic getset reads.
    t.tp_name = "native_function";
    t.tp_basicsize = sizeof(NativeFunction);
    t.tp_dealloc = native_function_dealloc;
    t.tp_repr = function_repr;
    t.tp_call = native_function_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
    t.tp_traverse = native_function_traverse;
    t.tp_clear = native_function_clear;
    t.tp_members = kMembers;
    t.tp_getset = kGetSet;
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    return &t;
}

}  // namespace qv
