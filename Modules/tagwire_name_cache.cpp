// tagwire_name_cache.cpp: string_intern, and the per-parser cache of recent names that
// spares it decoding and dictionary lookups.
#include <cstdint>
#include <cstring>

#include "tagwire_internal.h"
#include "tagwire_words.h"

using tagwire::load4;
using tagwire::load8;
using tagwire::OwnedRef;

// Most names recur, so each parser remembers the string objects of recent ones, keyed by
// their UTF-8 bytes, with what the intern dictionary answered for them and the
// dictionary's version read just before it answered (tagwire_compat.h, dict_version). A hit
// skips decoding, and skips the lookup too while no value in the dictionary has changed
// since; so a handler always receives what the dictionary holds, however the caller or a
// handler changes the dictionary.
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

// The dictionary's answer for name, as a new reference (absent: null, and with insert, name
// itself goes in as its own answer; null with the error set on failure), and the version
// that vouches for it, read before the lookup (known false: none).
struct Answer {
    PyObject *value;
    uint64_t version;
    bool known;
};
Answer look_up(xmlparser_object *self, PyObject *name, bool insert) noexcept {
    PyObject *intern = self->intern;
    tagwire::compat::DictLock lock(intern);
    Answer answer;
    answer.known = intern_version(self, &answer.version);
    if (insert) {
        answer.value = intern_lookup(intern, name);
    } else {
        answer.value = tagwire::compat::dict_get_ref(intern, name);
    }
    return answer;
}

// Records the dictionary's answer for the entry's name; only plain strings are kept, as
// they can take part in no reference cycle.
void remember_value(NameCacheEntry *entry, const Answer &answer) noexcept {
    PyObject *old = entry->value;
    entry->value = nullptr;
    if (PyUnicode_CheckExact(answer.value) && answer.known) {
        Py_INCREF(answer.value);
        entry->value = answer.value;
        entry->version = answer.version;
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
        const Answer answer = look_up(self, name.get(), false);
        if (answer.value != nullptr) {
            if (self->name_cache == cache && entry->name == name.get())
                remember_value(entry, answer);
            return answer.value;
        }
        if (PyErr_Occurred())
            return nullptr;
        // Gone from the dictionary: enter a new string, as for a name never seen, in place
        // of this entry.
        if (self->name_cache == cache && entry->name == name.get())
            clear_entry(entry);
    }

    OwnedRef name = OwnedRef::steal(conv_text(str, len));
    if (!name)
        return nullptr;
    const Answer answer = look_up(self, name.get(), true);
    PyObject *result = answer.value;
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
        remember_value(entry, answer);
    }
    return result;
}
