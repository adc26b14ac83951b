// tagwire_text.cpp: Expat text into Python strings, name interning, and Expat failures
// into ExpatError.
#include <cstdint>
#include <cstring>

#include "tagwire_internal.h"

using tagwire::OwnedRef;

// ---------------------------------------------------------------------------------------
// Text conversion

namespace {

// Copies len bytes to dest; true when all of them were ASCII.
bool copy_ascii(unsigned char *dest, const XML_Char *str, size_t len) noexcept {
    size_t i = 0;
    uint64_t bits = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        std::memcpy(&word, str + i, 8);
        std::memcpy(dest + i, &word, 8);
        bits |= word;
    }
    for (; i < len; i++) {
        const auto c = static_cast<unsigned char>(str[i]);
        dest[i] = c;
        bits |= c;
    }
    return (bits & 0x8080808080808080u) == 0;
}

// Strict UTF-8 decoding, with the common all-ASCII case done in one pass: copy first,
// and decode properly only when a byte turns out not to be ASCII.
PyObject *decode_utf8(const XML_Char *str, size_t len) noexcept {
    if (len == 0)
        return PyUnicode_DecodeUTF8(str, 0, "strict");
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (result == nullptr || copy_ascii(PyUnicode_1BYTE_DATA(result), str, len))
        return result;
    Py_DECREF(result);
    return PyUnicode_DecodeUTF8(str, static_cast<Py_ssize_t>(len), "strict");
}

}  // namespace

PyObject *conv_sized_string_to_unicode(const XML_Char *str, int len) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return decode_utf8(str, static_cast<size_t>(len));
}

PyObject *conv_string_to_unicode(const XML_Char *str) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return decode_utf8(str, std::strlen(str));
}

// Most names recur, so each parser remembers the string objects of recent ones, keyed by
// their UTF-8 bytes, with what the intern dictionary answered for them and the
// dictionary's version at that time. A hit skips decoding, and skips the lookup too while
// the dictionary is unchanged; so a handler always receives what the dictionary holds,
// however the caller or a handler changes the dictionary.
struct NameCacheEntry {
    PyObject *name;   // strong; an exact, compact ASCII str, or null
    PyObject *value;  // strong; the dictionary's answer for name when an exact str, or null
    uint64_t version; // the dictionary's version when value was read
    Py_ssize_t len;
    // The name's first bytes, so that most comparisons stay within the entry.
    static constexpr size_t inline_size = 32;
    char head[inline_size];
};
struct NameCache {
    static constexpr unsigned bits = 8;
    NameCacheEntry entries[1u << bits];
};

void release_name_cache(xmlparser_object *self) noexcept {
    NameCache *cache = self->name_cache;
    if (cache == nullptr)
        return;
    self->name_cache = nullptr;
    for (NameCacheEntry &e : cache->entries) {
        Py_XDECREF(e.name);
        Py_XDECREF(e.value);
    }
    PyMem_Free(cache);
}

namespace {

// Slot of a name: its length and its first and last eight bytes, mixed.
unsigned slot_of(const XML_Char *str, size_t len) noexcept {
    uint64_t head = 0;
    uint64_t tail = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(str);
    const size_t n = len < 8 ? len : 8;
    for (size_t i = 0; i < n; i++) {
        head |= uint64_t{p[i]} << (8 * i);
        tail |= uint64_t{p[len - n + i]} << (8 * i);
    }
    const uint64_t h = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ len;
    return static_cast<unsigned>((h ^ (h >> 29)) >> (64 - NameCache::bits));
}

NameCacheEntry *cache_slot(xmlparser_object *self, unsigned slot) noexcept {
    if (self->name_cache == nullptr) {
        auto *cache = static_cast<NameCache *>(PyMem_Calloc(1, sizeof(NameCache)));
        if (cache == nullptr)
            return nullptr;  // no cache: every name is decoded
        self->name_cache = cache;
    }
    return &self->name_cache->entries[slot];
}

// The dictionary's object for name (an equal str), inserting name itself when absent.
PyObject *intern_lookup(PyObject *intern, PyObject *name) noexcept {
    PyObject *value = PyDict_GetItemWithError(intern, name);
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred() || PyDict_SetItem(intern, name, name) < 0)
        return nullptr;
    Py_INCREF(name);
    return name;
}

// Records the dictionary's answer for the entry's name; only plain strings are kept, as
// they can take part in no reference cycle.
void remember_value(NameCacheEntry *entry, PyObject *intern, PyObject *value) noexcept {
    PyObject *old = entry->value;
    entry->value = nullptr;
    if (PyUnicode_CheckExact(value) && tagwire::compat::dict_version(intern, &entry->version)) {
        Py_INCREF(value);
        entry->value = value;
    }
    Py_XDECREF(old);
}

}  // namespace

PyObject *string_intern(xmlparser_object *self, const XML_Char *str) noexcept {
    PyObject *intern = self->intern;
    if (intern == nullptr || str == nullptr) {
        OwnedRef result = OwnedRef::steal(conv_string_to_unicode(str));
        if (!result || intern == nullptr)
            return result.release();
        return intern_lookup(intern, result.get());
    }
    const size_t len = std::strlen(str);
    const unsigned slot = slot_of(str, len);
    NameCacheEntry *entry = cache_slot(self, slot);
    if (entry != nullptr && entry->name != nullptr &&
        entry->len == static_cast<Py_ssize_t>(len) &&
        std::memcmp(len <= NameCacheEntry::inline_size ? entry->head : PyUnicode_DATA(entry->name),
                    str, len) == 0) {
        uint64_t version;
        if (entry->value != nullptr && tagwire::compat::dict_version(intern, &version) &&
            version == entry->version) {
            Py_INCREF(entry->value);
            return entry->value;
        }
        // Held for the lookup: key comparisons may run code that changes the cache.
        OwnedRef name = OwnedRef::borrow(entry->name);
        PyObject *value = PyDict_GetItemWithError(intern, name.get());
        if (value != nullptr) {
            Py_INCREF(value);
            if (self->name_cache != nullptr && entry->name == name.get())
                remember_value(entry, intern, value);
            return value;
        }
        if (PyErr_Occurred())
            return nullptr;
        // Gone from the dictionary: enter a new string, as for a name never seen.
    }

    OwnedRef name = OwnedRef::steal(decode_utf8(str, len));
    if (!name)
        return nullptr;
    PyObject *result = intern_lookup(intern, name.get());
    if (result == nullptr || !PyUnicode_IS_COMPACT_ASCII(name.get()))
        return result;
    // The lookup may have run code that dropped the cache, so find the slot again.
    entry = cache_slot(self, slot);
    if (entry != nullptr) {
        // Keep the dictionary's own string when it is the plain one for this name, so later
        // lookups find their key by identity.
        PyObject *keep = name.get();
        if (PyUnicode_CheckExact(result) && PyUnicode_IS_COMPACT_ASCII(result) &&
            PyUnicode_GET_LENGTH(result) == static_cast<Py_ssize_t>(len) &&
            std::memcmp(PyUnicode_DATA(result), str, len) == 0)
            keep = result;
        Py_INCREF(keep);
        PyObject *old = entry->name;
        entry->name = keep;
        entry->len = static_cast<Py_ssize_t>(len);
        std::memcpy(entry->head, str,
                    len < NameCacheEntry::inline_size ? len : NameCacheEntry::inline_size);
        Py_XDECREF(old);
        remember_value(entry, intern, result);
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
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    const int lineno = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const int column = static_cast<int>(XML_GetCurrentColumnNumber(parser));
    TAGWIRE_DEPRECATED_EXPAT_END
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
