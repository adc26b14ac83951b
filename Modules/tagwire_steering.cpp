// tagwire_steering.cpp: the tag filter of the event streams and the checks of their
// steering keywords (tag, clark_names, max_depth). The callbacks that use them are in
// tagwire_event_callbacks.cpp.
#include <cstring>

#include "tagwire_steering.h"

namespace tagwire {

namespace {

// The tag argument's names as a list of str; null with the error set.
PyObject *tag_names(PyObject *tag) noexcept {
    if (PyUnicode_Check(tag)) {
        PyObject *one = PyList_New(1);
        if (one != nullptr) {
            Py_INCREF(tag);
            PyList_SET_ITEM(one, 0, tag);
        }
        return one;
    }
    if (PyBytes_Check(tag) || PyByteArray_Check(tag)) {
        PyErr_Format(PyExc_TypeError, "tag must be a str or an iterable of str, not %.200s",
                     Py_TYPE(tag)->tp_name);
        return nullptr;
    }
    OwnedRef names = OwnedRef::steal(PySequence_List(tag));
    if (!names) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "tag must be a str or an iterable of str, not %.200s",
                         Py_TYPE(tag)->tp_name);
        }
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "tag must name at least one element");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyList_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "tag names must be str, not %.200s",
                         Py_TYPE(name)->tp_name);
            return nullptr;
        }
    }
    return names.release();
}

// The length of the uri part of a name in {uri}local form, else -1. The last '}' ends the
// URI: a local name cannot hold one, a URI can.
Py_ssize_t clark_split(const char *bytes, Py_ssize_t len) noexcept {
    if (len < 2 || bytes[0] != '{')
        return -1;
    Py_ssize_t close = len - 1;
    while (close > 0 && bytes[close] != '}')
        close--;
    return close > 0 ? close - 1 : -1;
}

}  // namespace

TagFilter *make_tag_filter(PyObject *tag, char separator) noexcept {
    OwnedRef names = OwnedRef::steal(tag_names(tag));
    if (!names)
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    size_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t len;
        if (PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(names.get(), i), &len) == nullptr)
            return nullptr;
        bytes += static_cast<size_t>(len) + 1;
    }
    const size_t head = sizeof(TagFilter) + static_cast<size_t>(n) * sizeof(TagFilter::Entry);
    auto *filter = static_cast<TagFilter *>(PyMem_Malloc(head + bytes));
    if (filter == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    filter->count = 0;
    for (uint32_t &word : filter->first)
        word = 0;
    char *out = reinterpret_cast<char *>(filter) + head;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t len;
        const char *name = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(names.get(), i), &len);
        // A name holding NUL can match nothing Expat reports.
        if (std::memchr(name, '\0', static_cast<size_t>(len)) != nullptr)
            continue;
        char *start = out;
        // Expat's form of {uri}local, which clark_names turns back.
        const Py_ssize_t uri = separator != 0 ? clark_split(name, len) : -1;
        if (uri >= 0) {
            std::memcpy(out, name + 1, static_cast<size_t>(uri));
            out += uri;
            *out++ = separator;
            const Py_ssize_t local = len - uri - 2;
            std::memcpy(out, name + uri + 2, static_cast<size_t>(local));
            out += local;
        } else {
            std::memcpy(out, name, static_cast<size_t>(len));
            out += len;
        }
        *out++ = '\0';
        const auto b = static_cast<unsigned char>(start[0]);
        filter->first[b >> 5] |= uint32_t{1} << (b & 31);
        filter->entries()[filter->count++] = {start, static_cast<size_t>(out - start - 1)};
    }
    return filter;
}

void free_tag_filter(TagFilter *filter) noexcept { PyMem_Free(filter); }

Py_ssize_t max_depth_of(PyObject *value) noexcept {
    if (value == nullptr || value == Py_None)
        return -1;
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "max_depth must be an int or None, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -2;
    }
    int overflow;
    const long long depth = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (depth == -1 && PyErr_Occurred())
        return -2;
    // A limit beyond what a document can nest is no limit at all.
    if (overflow > 0 || depth > PY_SSIZE_T_MAX - 1)
        return PY_SSIZE_T_MAX - 1;
    if (overflow < 0 || depth < 0) {
        PyErr_Format(PyExc_ValueError, "max_depth must be 0 or more, not %R", value);
        return -2;
    }
    return static_cast<Py_ssize_t>(depth);
}

bool check_clark_separator(PyObject *separator, bool prefixes) noexcept {
    if (separator == nullptr || separator == Py_None || !PyUnicode_Check(separator) ||
        PyUnicode_GET_LENGTH(separator) != 1) {
        PyErr_SetString(PyExc_ValueError,
                        "clark_names needs a namespace_separator of one character");
        return false;
    }
    const Py_UCS4 c = PyUnicode_READ_CHAR(separator, 0);
    // A separator that can occur in a local name would make the split ambiguous.
    if (c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z') || c >= 0x80) {
        PyErr_Format(PyExc_ValueError,
                     "clark_names needs a namespace_separator that no name can hold, not %R",
                     separator);
        return false;
    }
    if (prefixes) {
        PyErr_SetString(PyExc_ValueError,
                        "clark_names and namespace_prefixes cannot be combined: {uri}local "
                        "names carry no prefix");
        return false;
    }
    return true;
}

}  // namespace tagwire
