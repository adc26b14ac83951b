// tagwire_errors.cpp: Expat failures and the streams' refusals as ExpatError and
// RefusedError at the parser's position, and the module function ErrorString.
#include "tagwire_internal.h"

using tagwire::OwnedRef;

namespace {

bool set_error_attr(PyObject *obj, PyObject *name, long value) noexcept {
    OwnedRef v = OwnedRef::steal(PyLong_FromLong(value));
    return v && PyObject_SetAttr(obj, name, v.get()) == 0;
}

// New reference: an instance of cls for code at the parser's position, its message's head
// being head (a str); null with the error set.
PyObject *error_at_position(xmlparser_object *self, PyObject *cls, PyObject *head,
                            enum XML_Error code) noexcept {
    XML_Parser parser = self->expat_parser;
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    const int lineno = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const int column = static_cast<int>(XML_GetCurrentColumnNumber(parser));
    TAGWIRE_DEPRECATED_EXPAT_END
    OwnedRef message =
        OwnedRef::steal(PyUnicode_FromFormat("%U: line %i, column %i", head, lineno, column));
    if (!message)
        return nullptr;
    OwnedRef error = OwnedRef::steal(PyObject_CallOneArg(cls, message.get()));
    if (!error)
        return nullptr;
    if (!set_error_attr(error.get(), names.code, code) ||
        !set_error_attr(error.get(), names.offset, column) ||
        !set_error_attr(error.get(), names.lineno, lineno))
        return nullptr;
    return error.release();
}

}  // namespace

PyObject *set_error(xmlparser_object *self, enum XML_Error code) noexcept {
    const char *text = XML_ErrorString(code);
    // Code 0 and codes newer than the linked Expat have no text of their own.
    OwnedRef head = OwnedRef::steal(
        text != nullptr ? PyUnicode_FromString(text)
                        : PyUnicode_FromFormat("unknown error (code %i)", static_cast<int>(code)));
    if (!head)
        return nullptr;
    OwnedRef error = OwnedRef::steal(error_at_position(self, expat_error_class, head.get(), code));
    if (error)
        PyErr_SetObject(expat_error_class, error.get());
    return nullptr;
}

PyObject *set_refusal(xmlparser_object *self, const char *option, PyObject *what) noexcept {
    OwnedRef head = OwnedRef::steal(PyUnicode_FromFormat("%U refused by %s", what, option));
    if (!head)
        return nullptr;
    // The code Expat itself gives a parse stopped from a callback, as this one is.
    OwnedRef error = OwnedRef::steal(
        error_at_position(self, refused_error_class, head.get(), XML_ERROR_ABORTED));
    if (!error)
        return nullptr;
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(option));
    if (name && PyObject_SetAttr(error.get(), names.refused, name.get()) == 0)
        PyErr_SetObject(refused_error_class, error.get());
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
