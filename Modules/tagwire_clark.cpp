// tagwire_clark.cpp: element and attribute names in {uri}local form.
#include <cstring>

#include "tagwire_internal.h"

PyObject *clark_intern(xmlparser_object *self, const XML_Char *name) noexcept {
    // Expat joins a namespaced name as uri, separator, local name; the local name cannot
    // hold the separator (the streams refuse name characters as separators), the URI may.
    const XML_Char *mark = std::strrchr(name, self->clark_separator);
    if (mark == nullptr)
        return string_intern(self, name);
    const size_t uri_len = static_cast<size_t>(mark - name);
    const size_t local_len = std::strlen(mark + 1);
    // The {uri}local bytes are what the name cache keys, so a name seen before costs this
    // copy and a cache hit; most fit on the stack.
    const size_t size = uri_len + local_len + 3;
    char small[256];
    char *clark = size <= sizeof small ? small : static_cast<char *>(PyMem_Malloc(size));
    if (clark == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    clark[0] = '{';
    std::memcpy(clark + 1, name, uri_len);
    clark[uri_len + 1] = '}';
    std::memcpy(clark + uri_len + 2, mark + 1, local_len + 1);
    PyObject *result = string_intern(self, clark);
    if (clark != small)
        PyMem_Free(clark);
    return result;
}
