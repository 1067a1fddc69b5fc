// Slots of the plain native function type that the fused type reuses.
#pragma once

#include "frame/function_types.h"

namespace qv {

int native_function_traverse(PyObject* self, visitproc visit, void* arg);
int native_function_clear(PyObject* self);
// Clears the function through its type's tp_clear, then frees it.
void native_function_dealloc(PyObject* self);
// Fills the fields of a freshly allocated function from its record.
int native_function_init_fields(PyObject* self, PyMethodDef* record, PyObject* qualname,
                                PyObject* module_name, PyObject* globals, PyObject* code);

// This build's type objects, filled in but not yet readied; the registry
// decides whether they or the ones registered before are used.
PyTypeObject* native_function_type_template();
PyTypeObject* fused_function_type_template();

}  // namespace qv
