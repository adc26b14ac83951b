// tagwire_args.cpp: argument errors that several entry points raise alike.
#include "tagwire_internal.h"

int raise_cannot_delete() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "Cannot delete attribute");
    return -1;
}

bool refuse_float(PyObject *obj) noexcept {
    if (!PyFloat_Check(obj))
        return false;
    PyErr_SetString(PyExc_TypeError, "integer argument expected, got float");
    return true;
}
