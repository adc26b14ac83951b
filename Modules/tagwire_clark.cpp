// tagwire_clark.cpp: element and attribute names in {uri}local form, out of Expat's form
// and back into it.
#include <cstring>

#include "tagwire_clark.h"
#include "tagwire_internal.h"

namespace tagwire {

namespace {

// The last occurrence of c in [begin, end), or null.
const char *last_of(const char *begin, const char *end, char c) noexcept {
    while (end != begin) {
        if (*--end == c)
            return end;
    }
    return nullptr;
}

}  // namespace

NameParts split_expat_name(const char *name, size_t len, char sep, bool triplets) noexcept {
    const char *end = name + len;
    const char *mark = last_of(name, end, sep);
    if (mark == nullptr)
        return {nullptr, 0, name, len};
    if (triplets) {
        if (const char *before = last_of(name, mark, sep)) {
            end = mark;
            mark = before;
        }
    }
    return {name, static_cast<size_t>(mark - name), mark + 1, static_cast<size_t>(end - mark - 1)};
}

NameParts split_clark_name(const char *name, size_t len) noexcept {
    const char *close = len >= 2 && name[0] == '{' ? last_of(name + 1, name + len, '}') : nullptr;
    if (close == nullptr)
        return {nullptr, 0, name, len};
    return {name + 1, static_cast<size_t>(close - name - 1), close + 1,
            static_cast<size_t>(name + len - close - 1)};
}

size_t join_expat_name(const NameParts &parts, char sep, char *out) noexcept {
    char *p = out;
    if (parts.in_namespace()) {
        std::memcpy(p, parts.uri, parts.uri_len);
        p += parts.uri_len;
        if (sep != '\0')
            *p++ = sep;
    }
    std::memcpy(p, parts.local, parts.local_len);
    return static_cast<size_t>(p - out) + parts.local_len;
}

size_t join_clark_name(const NameParts &parts, char *out) noexcept {
    char *p = out;
    if (parts.in_namespace()) {
        *p++ = '{';
        std::memcpy(p, parts.uri, parts.uri_len);
        p += parts.uri_len;
        *p++ = '}';
    }
    std::memcpy(p, parts.local, parts.local_len);
    return static_cast<size_t>(p - out) + parts.local_len;
}

}  // namespace tagwire

PyObject *clark_intern(xmlparser_object *self, const XML_Char *name) noexcept {
    const tagwire::NameParts parts =
        tagwire::split_expat_name(name, std::strlen(name), self->clark_separator, false);
    if (!parts.in_namespace())
        return string_intern(self, name);
    // The {uri}local bytes are what the name cache keys, so a name seen before costs this
    // copy and a cache hit; most fit on the stack.
    const size_t size = parts.uri_len + parts.local_len + 3;
    char small[256];
    char *clark = size <= sizeof small ? small : static_cast<char *>(PyMem_Malloc(size));
    if (clark == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    clark[tagwire::join_clark_name(parts, clark)] = '\0';
    PyObject *result = string_intern(self, clark);
    if (clark != small)
        PyMem_Free(clark);
    return result;
}
