// tagwire_text.cpp: Expat text into Python strings, name interning, and Expat failures
// into ExpatError.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "tagwire_internal.h"

using tagwire::OwnedRef;

// ---------------------------------------------------------------------------------------
// Text conversion

namespace {

constexpr uint64_t high_bits = 0x8080808080808080u;

uint64_t load8(const XML_Char *p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

uint32_t load4(const XML_Char *p) noexcept {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// True when the len bytes at str are all ASCII; stops at the first word that is not. The
// last word overlaps the one before it rather than be read byte by byte.
bool is_ascii(const XML_Char *str, size_t len) noexcept {
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 < len; i += 8) {
            if ((load8(str + i) & high_bits) != 0)
                return false;
        }
        return (load8(str + len - 8) & high_bits) == 0;
    }
    if (len >= 4)
        return ((load4(str) | load4(str + len - 4)) & 0x80808080u) == 0;
    unsigned bits = 0;
    for (size_t i = 0; i < len; i++)
        bits |= static_cast<unsigned char>(str[i]);
    return (bits & 0x80) == 0;
}

// Names and attribute values are short: copied inline, where a call of memcpy would cost
// more than the copy.
void copy_text(unsigned char *dest, const XML_Char *str, size_t len) noexcept {
    if (len > 32) {
        std::memcpy(dest, str, len);
    } else if (len >= 8) {
        for (size_t i = 0; i + 8 < len; i += 8)
            std::memcpy(dest + i, str + i, 8);
        std::memcpy(dest + len - 8, str + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(dest, str, 4);
        std::memcpy(dest + len - 4, str + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; i++)
            dest[i] = static_cast<unsigned char>(str[i]);
    }
}

// Strict UTF-8 decoding. ASCII, the common case, is copied straight into a new string;
// anything else goes to the interpreter's decoder, which reads the text once more but
// allocates only the string it returns.
PyObject *decode_utf8(const XML_Char *str, size_t len) noexcept {
    if (!is_ascii(str, len))
        return PyUnicode_DecodeUTF8(str, static_cast<Py_ssize_t>(len), "strict");
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (result != nullptr)
        copy_text(PyUnicode_1BYTE_DATA(result), str, len);
    return result;
}

}  // namespace

PyObject *conv_sized_string_to_unicode(const XML_Char *str, int len) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return decode_utf8(str, static_cast<size_t>(len));
}

PyObject *conv_text(const XML_Char *str, size_t len) noexcept { return decode_utf8(str, len); }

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
//
// What it saves, in instructions counted over a whole parse with counting handlers: 17% on
// the attribute-heavy and element-heavy benchmark documents, about 55 per name. What it
// costs: nothing until the first name, then 8 entries of 48 bytes (392 bytes with the
// header: small enough for the interpreter's small-object allocator, which saves a parser
// per small document about 400 instructions over the system's), doubling up to 256 entries
// (12 KB) only while a document keeps replacing live entries, that is, shows many distinct
// names.
struct NameCacheEntry {
    PyObject *name;   // strong; an exact, compact ASCII str, or null
    PyObject *value;  // strong; the dictionary's answer for name when an exact str, or null
    uint64_t version; // the dictionary's version when value was read
    uint32_t hash;    // name_hash of the name's bytes: its slot at any table size
    uint32_t len;
    // The name's first bytes, so that most comparisons stay within the entry.
    static constexpr size_t inline_size = 16;
    char head[inline_size];
};
static_assert(sizeof(NameCacheEntry) == 48);

struct alignas(NameCacheEntry) NameCache {
    static constexpr unsigned min_bits = 3;
    static constexpr unsigned max_bits = 8;
    unsigned bits;        // the table holds 1 << bits entries, right after this header
    unsigned evictions;   // live entries replaced since the table was made

    NameCacheEntry *entries() noexcept { return reinterpret_cast<NameCacheEntry *>(this + 1); }
    // A name may sit in either entry of its pair: two names whose hashes pick the same
    // slot no longer evict each other on every alternation (measured on the bench's
    // attribute-heavy document: one name in eight missed a table of one entry per slot).
    NameCacheEntry *at(uint32_t hash) noexcept {
        return &entries()[(hash >> (32 - bits)) & ~uint32_t{1}];
    }
    static size_t size_for(unsigned bits) noexcept {
        return sizeof(NameCache) + (size_t{1} << bits) * sizeof(NameCacheEntry);
    }
};

void release_name_cache(xmlparser_object *self) noexcept {
    NameCache *cache = self->name_cache;
    if (cache == nullptr)
        return;
    self->name_cache = nullptr;
    NameCacheEntry *entries = cache->entries();
    for (size_t i = 0; i < (size_t{1} << cache->bits); i++) {
        Py_XDECREF(entries[i].name);
        Py_XDECREF(entries[i].value);
    }
    PyMem_Free(cache);
}

namespace {

// A name's hash: its length and its first and last eight bytes, mixed; the top bits pick
// the slot.
uint32_t name_hash(const XML_Char *str, size_t len) noexcept {
    uint64_t head;
    uint64_t tail;
    if (len >= 8) {
        head = load8(str);
        tail = load8(str + len - 8);
    } else if (len >= 4) {
        head = load4(str);
        tail = load4(str + len - 4);
    } else {
        head = 0;
        for (size_t i = 0; i < len; i++)
            head |= uint64_t{static_cast<unsigned char>(str[i])} << (8 * i);
        tail = head;
    }
    const uint64_t h = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ len;
    return static_cast<uint32_t>((h ^ (h >> 29)) >> 32);
}

// Whether the entry holds the len bytes at str. Names up to the inline size are compared
// within the entry, in two overlapping words.
bool entry_holds(const NameCacheEntry *entry, const XML_Char *str, size_t len) noexcept {
    static_assert(NameCacheEntry::inline_size == 16);
    const char *head = entry->head;
    if (len > NameCacheEntry::inline_size)
        return std::memcmp(PyUnicode_DATA(entry->name), str, len) == 0;
    if (len >= 8)
        return load8(head) == load8(str) && load8(head + len - 8) == load8(str + len - 8);
    if (len >= 4)
        return load4(head) == load4(str) && load4(head + len - 4) == load4(str + len - 4);
    for (size_t i = 0; i < len; i++) {
        if (head[i] != str[i])
            return false;
    }
    return true;
}

// The entry of the pair for hash that holds the name, or null.
NameCacheEntry *find_entry(NameCache *cache, uint32_t hash, const XML_Char *str,
                           size_t len) noexcept {
    NameCacheEntry *pair = cache->at(hash);
    for (NameCacheEntry *entry = pair; entry != pair + 2; entry++) {
        if (entry->name != nullptr && entry->hash == hash && entry->len == len &&
            entry_holds(entry, str, len))
            return entry;
    }
    return nullptr;
}

NameCache *new_name_cache(unsigned bits) noexcept {
    auto *cache = static_cast<NameCache *>(PyMem_Calloc(1, NameCache::size_for(bits)));
    if (cache != nullptr)
        cache->bits = bits;
    return cache;
}

// Empties an entry; its references are exact strs, so dropping them runs no Python code.
void clear_entry(NameCacheEntry *entry) noexcept {
    Py_CLEAR(entry->name);
    Py_CLEAR(entry->value);
}

// Moves a pair's entries to a new table; those that find both entries of their new pair
// taken are dropped.
void move_entries(NameCache *from, NameCache *to) noexcept {
    NameCacheEntry *old = from->entries();
    for (size_t i = 0; i < (size_t{1} << from->bits); i++) {
        if (old[i].name == nullptr)
            continue;
        NameCacheEntry *pair = to->at(old[i].hash);
        NameCacheEntry *free = pair->name == nullptr ? pair : pair[1].name == nullptr ? pair + 1 : nullptr;
        if (free != nullptr)
            *free = old[i];
        else
            clear_entry(&old[i]);
    }
}

// An entry of the pair for a new name: an empty one, else the first, whose name moves to
// the second in place of the older one.
NameCacheEntry *free_entry(NameCacheEntry *pair) noexcept {
    if (pair[0].name == nullptr)
        return pair;
    if (pair[1].name == nullptr)
        return pair + 1;
    clear_entry(&pair[1]);
    pair[1] = pair[0];
    pair[0].name = pair[0].value = nullptr;
    return pair;
}

// The entry for a name of this hash that is about to be entered. A table that has had as
// many live entries replaced as it has slots is too small for the document's names: it
// doubles, keeping its entries.
NameCacheEntry *slot_to_fill(xmlparser_object *self, uint32_t hash) noexcept {
    NameCache *cache = self->name_cache;
    if (cache == nullptr) {
        cache = new_name_cache(NameCache::min_bits);
        if (cache == nullptr)
            return nullptr;  // no cache: every name is decoded
        self->name_cache = cache;
        return cache->at(hash);
    }
    NameCacheEntry *pair = cache->at(hash);
    const bool full = pair[0].name != nullptr && pair[1].name != nullptr;
    if (!full || cache->bits == NameCache::max_bits || ++cache->evictions < (1u << cache->bits))
        return free_entry(pair);
    NameCache *grown = new_name_cache(cache->bits + 1);
    if (grown == nullptr) {
        cache->evictions = 0;  // the small table goes on serving
        return free_entry(pair);
    }
    move_entries(cache, grown);
    self->name_cache = grown;
    PyMem_Free(cache);
    return free_entry(grown->at(hash));
}

// The dictionary's object for name (an equal str), inserting name itself when absent, in
// one step: threads that share the dictionary all get the same object.
PyObject *intern_lookup(PyObject *intern, PyObject *name) noexcept {
    return tagwire::compat::dict_setdefault_ref(intern, name, name);
}

// Records the dictionary's answer for the entry's name; only plain strings are kept, as
// they can take part in no reference cycle.
void remember_value(NameCacheEntry *entry, xmlparser_object *self, PyObject *value) noexcept {
    PyObject *old = entry->value;
    entry->value = nullptr;
    if (PyUnicode_CheckExact(value) && intern_version(self, &entry->version)) {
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
    const uint32_t hash = name_hash(str, len);
    NameCache *cache = self->name_cache;
    NameCacheEntry *entry = cache != nullptr ? find_entry(cache, hash, str, len) : nullptr;
    if (entry != nullptr) {
        uint64_t version;
        if (entry->value != nullptr && intern_version(self, &version) &&
            version == entry->version) {
            Py_INCREF(entry->value);
            return entry->value;
        }
        // Held for the lookup: key comparisons may run code that changes the cache.
        OwnedRef name = OwnedRef::borrow(entry->name);
        PyObject *value = tagwire::compat::dict_get_ref(intern, name.get());
        if (value != nullptr) {
            if (self->name_cache == cache && entry->name == name.get())
                remember_value(entry, self, value);
            return value;
        }
        if (PyErr_Occurred())
            return nullptr;
        // Gone from the dictionary: enter a new string, as for a name never seen, in place
        // of this entry.
        if (self->name_cache == cache && entry->name == name.get())
            clear_entry(entry);
    }

    OwnedRef name = OwnedRef::steal(decode_utf8(str, len));
    if (!name)
        return nullptr;
    PyObject *result = intern_lookup(intern, name.get());
    if (result == nullptr || !PyUnicode_IS_COMPACT_ASCII(name.get()) || len > UINT32_MAX)
        return result;
    // The lookup may have run code that dropped the cache, so find the slot again.
    entry = slot_to_fill(self, hash);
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
        entry->hash = hash;
        entry->len = static_cast<uint32_t>(len);
        std::memcpy(entry->head, str,
                    len < NameCacheEntry::inline_size ? len : NameCacheEntry::inline_size);
        Py_XDECREF(old);
        remember_value(entry, self, result);
    }
    return result;
}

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
    if (!set_error_attr(error.get(), "code", code) ||
        !set_error_attr(error.get(), "offset", column) ||
        !set_error_attr(error.get(), "lineno", lineno))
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
    if (name && PyObject_SetAttrString(error.get(), "refused", name.get()) == 0)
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

// ---------------------------------------------------------------------------------------
// Collected text

bool TextBuffer::allocate(Py_ssize_t n) noexcept {
    release();
    data = static_cast<XML_Char *>(PyMem_Malloc(static_cast<size_t>(n)));
    if (data == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    size = n;
    return true;
}

bool TextBuffer::make_room(Py_ssize_t len) noexcept {
    if (fits(len))
        return true;
    Py_ssize_t n = size < 256 ? 256 : size;
    while (n - used < len) {
        if (n > PY_SSIZE_T_MAX / 2) {
            PyErr_NoMemory();
            return false;
        }
        n *= 2;
    }
    auto *grown = static_cast<XML_Char *>(PyMem_Realloc(data, static_cast<size_t>(n)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    data = grown;
    size = n;
    return true;
}

void TextBuffer::append(const XML_Char *text, int len) noexcept {
    assert(fits(len));
    std::memcpy(data + used, text, static_cast<size_t>(len));
    used += len;
}
