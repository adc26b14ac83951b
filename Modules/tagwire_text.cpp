// tagwire_text.cpp: Expat text into Python strings, name interning, and Expat failures
// into ExpatError.
#include <cstring>

#include "tagwire_internal.h"

using tagwire::OwnedRef;

// ---------------------------------------------------------------------------------------
// Text conversion

PyObject *conv_sized_string_to_unicode(const XML_Char *str, int len) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(str, static_cast<Py_ssize_t>(len), "strict");
}

PyObject *conv_string_to_unicode(const XML_Char *str) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(str, static_cast<Py_ssize_t>(std::strlen(str)), "strict");
}

PyObject *string_intern(xmlparser_object *self, const XML_Char *str) noexcept {
    PyObject *result = conv_string_to_unicode(str);
    if (result == nullptr || self->intern == nullptr)
        return result;
    // The dictionary is the caller's: read its own storage, never a subclass's methods.
    PyObject *value = PyDict_GetItemWithError(self->intern, result);
    if (value != nullptr) {
        Py_INCREF(value);
        Py_DECREF(result);
        return value;
    }
    if (PyErr_Occurred() || PyDict_SetItem(self->intern, result, result) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Shared argument errors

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

// ---------------------------------------------------------------------------------------
// ExpatError

namespace {

bool set_error_attr(PyObject *obj, const char *name, long value) noexcept {
    OwnedRef v = OwnedRef::steal(PyLong_FromLong(value));
    return v && PyObject_SetAttrString(obj, name, v.get()) == 0;
}

}  // namespace

PyObject *set_error(xmlparser_object *self, enum XML_Error code) noexcept {
    XML_Parser parser = self->expat_parser;
    const int lineno = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const int column = static_cast<int>(XML_GetCurrentColumnNumber(parser));
    const char *text = XML_ErrorString(code);
    OwnedRef message;
    if (text != nullptr) {
        message = OwnedRef::steal(PyUnicode_FromFormat("%s: line %i, column %i", text, lineno,
                                                       column));
    } else {
        // Code 0 and codes newer than the linked Expat have no text of their own.
        message = OwnedRef::steal(PyUnicode_FromFormat(
            "unknown error (code %i): line %i, column %i", static_cast<int>(code), lineno,
            column));
    }
    if (!message)
        return nullptr;
    OwnedRef error =
        OwnedRef::steal(PyObject_CallOneArg(expat_error_class, message.get()));
    if (!error)
        return nullptr;
    if (!set_error_attr(error.get(), "code", code) ||
        !set_error_attr(error.get(), "offset", column) ||
        !set_error_attr(error.get(), "lineno", lineno))
        return nullptr;
    PyErr_SetObject(expat_error_class, error.get());
    return nullptr;
}

PyObject *tagwire_ErrorString(PyObject *, PyObject *code) noexcept {
    if (refuse_float(code))
        return nullptr;
    long value = PyLong_AsLong(code);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    // Only the low 32 bits count, as a signed int. Expat knows no code beyond its
    // enumeration, whose values fit in six bits; passing it a number outside that range
    // would not be a valid enum XML_Error, so such a number has no text.
    const auto low = static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(value)));
    if (low < 0 || low > 63)
        Py_RETURN_NONE;
    return Py_BuildValue("z", XML_ErrorString(static_cast<enum XML_Error>(low)));
}
