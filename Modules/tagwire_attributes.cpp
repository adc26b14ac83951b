// tagwire_attributes.cpp: the read-only attribute mapping that event streams hand out with
// lazy_attributes. A start tag costs its names (interned as for the dict) and one copy of
// the raw values; a value becomes a str only when it is read, and is kept from then on.
#include <cstdint>
#include <cstring>

#include "tagwire_internal.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using tagwire::Guard;
using tagwire::guarded;
using tagwire::OwnedRef;

namespace {

// One attribute. Its value's UTF-8 form lies in the object's own storage, which keeps it
// readable after the parser and its Expat buffers are gone.
struct Slot {
    PyObject *key;      // strong
    PyObject *value;    // strong; the decoded value, or null while not read
    Py_hash_t hash;     // the key's, taken once, as a dict keeps it
    Py_ssize_t offset;  // where the UTF-8 form starts in the raw values
    Py_ssize_t len;     // its length in bytes
};

// Index entries are slot numbers, or empty (every byte set).
using Entry = int32_t;
constexpr Entry empty_entry = -1;

// The slots follow the record in the same block, then the index, then the raw values back
// to back. Keys are unique: two attributes whose names come out the same (a namespace
// separator that names can hold, an intern dictionary of yours) make one slot, in the first
// one's place with the last one's value, as a dict made from them keeps them.
//
// Every lookup goes through the index, an open-addressed hash table of the slots with room
// for at least twice as many (4 bytes an entry: 8 to 16 bytes per attribute, beside the 8
// of the slot's hash), so that reading every attribute of a huge start tag stays linear and
// no key is answered two ways. Building it costs the parse of the bench's attribute-heavy
// document 3.5% more instructions when nothing is read; a lookup then needs no dict of the
// whole tag (measured there: one get() per start tag, 13% less time than through one).
struct attributes_object {
    PyObject_VAR_HEAD
    PyObject *dict;  // strong; the whole mapping as a dict, made on first need, or null
    Py_ssize_t count;  // slots in use
    size_t mask;       // the index has mask + 1 entries, a power of two
    Entry *index;      // in the block; null for the empty mapping
    char *raw;         // in the block
};
constexpr Py_ssize_t header_size =
    (static_cast<Py_ssize_t>(sizeof(attributes_object)) + alignof(Slot) - 1) /
    static_cast<Py_ssize_t>(alignof(Slot)) * static_cast<Py_ssize_t>(alignof(Slot));


attributes_object *as_attributes(PyObject *op) noexcept {
    return reinterpret_cast<attributes_object *>(op);
}
Slot *slots_of(attributes_object *self) noexcept {
    return reinterpret_cast<Slot *>(reinterpret_cast<char *>(self) + header_size);
}

bool is_attributes(PyObject *op) noexcept;

// Borrowed: slot i's value, decoded now if it has not been read; null with the error set.
PyObject *value_at(attributes_object *self, Py_ssize_t i) noexcept {
    Slot &slot = slots_of(self)[i];
    if (slot.value == nullptr)
        slot.value = conv_text(self->raw + slot.offset, static_cast<size_t>(slot.len));
    return slot.value;
}

// Borrowed: the mapping as a dict, every value decoded; null with the error set.
PyObject *dict_of(attributes_object *self) noexcept {
    if (self->dict != nullptr)
        return self->dict;
    OwnedRef dict = OwnedRef::steal(tagwire::compat::new_presized_dict(self->count));
    if (!dict)
        return nullptr;
    for (Py_ssize_t i = 0; i < self->count; i++) {
        PyObject *value = value_at(self, i);
        if (value == nullptr || PyDict_SetItem(dict.get(), slots_of(self)[i].key, value) < 0)
            return nullptr;
    }
    // A key's __hash__ or __eq__ may have asked for the dict meanwhile: the first one made
    // stays.
    if (self->dict == nullptr)
        self->dict = dict.release();
    return self->dict;
}

// The slot that holds key, whose hash is given, as a dict compares keys (the same object,
// or an equal hash and ==): its number; -1 when absent, with *vacant the index entry it would
// take; -2 with the error set when a comparison raised.
inline Py_ssize_t probe(attributes_object *self, PyObject *key, Py_hash_t hash,
                        size_t *vacant) noexcept {
    Slot *slots = slots_of(self);
    for (size_t i = static_cast<size_t>(hash) & self->mask;; i = (i + 1) & self->mask) {
        const Entry at = self->index[i];
        if (at == empty_entry) {
            *vacant = i;
            return -1;
        }
        PyObject *candidate = slots[at].key;
        if (candidate == key)
            return at;
        if (slots[at].hash != hash)
            continue;
        Py_INCREF(candidate);
        const int equal = PyObject_RichCompareBool(candidate, key, Py_EQ);
        Py_DECREF(candidate);
        if (equal != 0)
            return equal > 0 ? at : -2;
    }
}

// Replaces the TypeError of key's failed hash by the one a dict's lookup raises for it, in
// the interpreter's own words (3.14 names the dict in them), by asking an empty dict.
void unhashable_as_in_a_dict(PyObject *key) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return;
    OwnedRef hash_error = OwnedRef::steal(tagwire::compat::take_exception());
    OwnedRef empty = OwnedRef::steal(PyDict_New());
    if (!empty || PyDict_Contains(empty.get(), key) < 0)
        return;
    // A hash that fails only now and then: its own failure stands.
    tagwire::compat::restore_exception(hash_error.release());
}

// The one lookup: the slot that holds key, -1 when absent, -2 with the error set (an
// unhashable key, or a comparison that raised), as a dict's lookup would fail.
Py_ssize_t find(attributes_object *self, PyObject *key) noexcept {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        unhashable_as_in_a_dict(key);
        return -2;
    }
    if (self->count == 0)
        return -1;
    size_t vacant;
    return probe(self, key, hash, &vacant);
}

// Borrowed: the value for key, or null: with KeyError set by nothing (*absent true), or
// with the error set.
PyObject *lookup(attributes_object *self, PyObject *key, bool *absent) noexcept {
    const Py_ssize_t at = find(self, key);
    *absent = at == -1;
    return at >= 0 ? value_at(self, at) : nullptr;
}

Py_ssize_t attributes_length(PyObject *op) noexcept { return as_attributes(op)->count; }

PyObject *attributes_subscript(PyObject *op, PyObject *key) noexcept {
    bool absent;
    PyObject *value = lookup(as_attributes(op), key, &absent);
    if (absent) {
        // As a dict raises it: the key itself, also when it is a tuple.
        OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, key));
        if (args)
            PyErr_SetObject(PyExc_KeyError, args.get());
        return nullptr;
    }
    Py_XINCREF(value);
    return value;
}

// Asks for the key only: no value is decoded.
int attributes_contains(PyObject *op, PyObject *key) noexcept {
    const Py_ssize_t at = find(as_attributes(op), key);
    return at >= 0 ? 1 : at == -1 ? 0 : -1;
}

PyObject *attributes_iter(PyObject *op) noexcept {
    attributes_object *self = as_attributes(op);
    OwnedRef keys = OwnedRef::steal(PyTuple_New(self->count));
    if (!keys)
        return nullptr;
    for (Py_ssize_t i = 0; i < self->count; i++) {
        PyObject *key = slots_of(self)[i].key;
        Py_INCREF(key);
        PyTuple_SET_ITEM(keys.get(), i, key);
    }
    return PyObject_GetIter(keys.get());
}

// 1 when every (key, value) of self is in other, a dict or a mapping of this type of the
// same length; 0 when not; -1 with the error set.
int same_items(attributes_object *self, PyObject *other) noexcept {
    const bool other_dict = PyDict_Check(other);
    for (Py_ssize_t i = 0; i < self->count; i++) {
        PyObject *mine = value_at(self, i);
        if (mine == nullptr)
            return -1;
        PyObject *key = slots_of(self)[i].key;
        // Held for the comparison, which may run code (a str subclass's __eq__); a dict's
        // value is taken with its own reference, as another thread may change the dict.
        OwnedRef theirs;
        bool absent;
        if (other_dict) {
            theirs = OwnedRef::steal(tagwire::compat::dict_get_ref(other, key));
            absent = !theirs && !PyErr_Occurred();
        } else {
            theirs = OwnedRef::borrow(lookup(as_attributes(other), key, &absent));
        }
        if (absent)
            return 0;
        if (!theirs)
            return -1;
        OwnedRef a = OwnedRef::borrow(mine);
        const int equal = PyObject_RichCompareBool(a.get(), theirs.get(), Py_EQ);
        if (equal <= 0)
            return equal;
    }
    return 1;
}

// Equal to the dict it stands for, and to another such mapping with the same items; other
// mappings compare through their own __eq__, as with a dict.
PyObject *attributes_richcompare(PyObject *op, PyObject *other, int opid) noexcept {
    if ((opid != Py_EQ && opid != Py_NE) || !(PyDict_Check(other) || is_attributes(other)))
        Py_RETURN_NOTIMPLEMENTED;
    // Both mappings' values may be decoded here; a dict guards itself.
    Guard guard(op, is_attributes(other) ? other : op);
    attributes_object *self = as_attributes(op);
    const Py_ssize_t other_len = PyDict_Check(other) ? PyDict_GET_SIZE(other)
                                                     : as_attributes(other)->count;
    int equal = 0;
    if (self->count == other_len) {
        equal = same_items(self, other);
        if (equal < 0)
            return nullptr;
    }
    return PyBool_FromLong((opid == Py_EQ) == (equal != 0));
}

PyObject *attributes_repr(PyObject *op) noexcept {
    PyObject *dict = dict_of(as_attributes(op));
    if (dict == nullptr)
        return nullptr;
    return PyUnicode_FromFormat("%s(%R)", "LazyAttributes", dict);
}

PyObject *attributes_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (!tagwire::compat::check_positional("get", nargs, 1, 2))
        return nullptr;
    bool absent;
    PyObject *value = lookup(as_attributes(op), args[0], &absent);
    if (absent)
        value = nargs > 1 ? args[1] : Py_None;
    Py_XINCREF(value);
    return value;
}

// keys(), values() and items() are the views of the dict the mapping stands for.
template <PyObject *InternedNames::*Name>
PyObject *attributes_view(PyObject *op, PyObject *) noexcept {
    PyObject *dict = dict_of(as_attributes(op));
    if (dict == nullptr)
        return nullptr;
    return PyObject_CallMethodNoArgs(dict, names.*Name);
}

// Copied and pickled as the dict it stands for.
PyObject *attributes_reduce(PyObject *op, PyObject *) noexcept {
    PyObject *dict = dict_of(as_attributes(op));
    if (dict == nullptr)
        return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject *>(&PyDict_Type), PyDict_Copy(dict));
}

int attributes_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    attributes_object *self = as_attributes(op);
    for (Py_ssize_t i = 0; i < self->count; i++) {
        Py_VISIT(slots_of(self)[i].key);
        Py_VISIT(slots_of(self)[i].value);
    }
    Py_VISIT(self->dict);
    return 0;
}

void attributes_dealloc(PyObject *op) noexcept {
    PyObject_GC_UnTrack(op);
    attributes_object *self = as_attributes(op);
    for (Py_ssize_t i = 0; i < self->count; i++) {
        Py_DECREF(slots_of(self)[i].key);
        Py_XDECREF(slots_of(self)[i].value);
    }
    Py_XDECREF(self->dict);
    PyObject_GC_Del(op);
}

PyDoc_STRVAR(get__doc__, "get($self, key, default=None, /)\n--\n\n"
                         "The value for key if it is an attribute, else default.");
PyDoc_STRVAR(keys__doc__, "keys($self, /)\n--\n\nA set-like view of the attribute names.");
PyDoc_STRVAR(values__doc__, "values($self, /)\n--\n\nA view of the attribute values.");
PyDoc_STRVAR(items__doc__, "items($self, /)\n--\n\nA set-like view of the (name, value) pairs.");
PyDoc_STRVAR(reduce__doc__, "__reduce__($self, /)\n--\n\nCopied and pickled as a dict.");

// Every entry point holds the mapping's lock (tagwire_guard.h): values are decoded, and the
// dict made, on first need.
PyMethodDef attributes_methods[] = {
    {"get",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<Guard, attributes_get>)),
     METH_FASTCALL, get__doc__},
    {"keys", guarded<Guard, attributes_view<&InternedNames::keys>>, METH_NOARGS, keys__doc__},
    {"values", guarded<Guard, attributes_view<&InternedNames::values>>, METH_NOARGS, values__doc__},
    {"items", guarded<Guard, attributes_view<&InternedNames::items>>, METH_NOARGS, items__doc__},
    {"__reduce__", guarded<Guard, attributes_reduce>, METH_NOARGS, reduce__doc__},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods attributes_as_mapping = {
    .mp_length = guarded<Guard, attributes_length>,
    .mp_subscript = guarded<Guard, attributes_subscript>,
};

PySequenceMethods attributes_as_sequence = {
    .sq_contains = guarded<Guard, attributes_contains>,
};

PyDoc_STRVAR(attributes__doc__,
             "The attributes of a start tag, read-only: a mapping from name to value whose\n"
             "values become str when first read.");

PyTypeObject attributes_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tagwire.LazyAttributes",
    .tp_basicsize = header_size,
    .tp_itemsize = 1,
    .tp_dealloc = attributes_dealloc,
    .tp_repr = guarded<Guard, attributes_repr>,
    .tp_as_sequence = &attributes_as_sequence,
    .tp_as_mapping = &attributes_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | tagwire::compat::mapping_type_flag,
    .tp_doc = attributes__doc__,
    .tp_traverse = attributes_traverse,
    .tp_richcompare = attributes_richcompare,
    .tp_iter = guarded<Guard, attributes_iter>,
    .tp_methods = attributes_methods,
};

bool is_attributes(PyObject *op) noexcept { return Py_TYPE(op) == &attributes_type; }

}  // namespace

PyObject *lazy_attributes(xmlparser_object *parser, const XML_Char **atts) noexcept {
    const int count = attribute_count(parser, atts);
    if (count == 0) {
        // Most elements have no attributes: a parser's all share one empty mapping, its own
        // rather than the process's, so that threads parsing documents of their own share no
        // reference count (measured: one shared mapping made 4 threads slower than one).
        if (parser->empty_attributes == nullptr) {
            attributes_object *empty = PyObject_GC_NewVar(attributes_object, &attributes_type, 0);
            if (empty == nullptr)
                return nullptr;
            empty->dict = nullptr;
            empty->count = 0;
            empty->mask = 0;
            empty->index = nullptr;
            empty->raw = nullptr;
            parser->empty_attributes = reinterpret_cast<PyObject *>(empty);
        }
        Py_INCREF(parser->empty_attributes);
        return parser->empty_attributes;
    }
    const Py_ssize_t pairs = count / 2;
    // The values' lengths, measured once: most start tags fit the array.
    constexpr Py_ssize_t measured = 64;
    size_t lens[measured];
    size_t raw = 0;
    for (Py_ssize_t i = 0; i < pairs; i++) {
        const size_t len = std::strlen(atts[2 * i + 1]);
        if (i < measured)
            lens[i] = len;
        raw += len;
    }
    // Expat counts the attributes in an int, so the index's entries fit.
    size_t entries = 2;
    while (entries < 2 * static_cast<size_t>(pairs))
        entries *= 2;
    const size_t slot_bytes = static_cast<size_t>(pairs) * sizeof(Slot);
    const size_t index_bytes = entries * sizeof(Entry);
    if (raw > static_cast<size_t>(PY_SSIZE_T_MAX) - slot_bytes - index_bytes -
                  static_cast<size_t>(header_size))
        return PyErr_NoMemory();
    attributes_object *self = PyObject_GC_NewVar(
        attributes_object, &attributes_type, static_cast<Py_ssize_t>(slot_bytes + index_bytes + raw));
    if (self == nullptr)
        return nullptr;
    self->dict = nullptr;
    self->count = 0;  // the slots filled so far, which dealloc releases
    self->mask = entries - 1;
    Slot *slots = slots_of(self);
    self->index = reinterpret_cast<Entry *>(slots + pairs);
    self->raw = reinterpret_cast<char *>(self->index + entries);
    OwnedRef result = OwnedRef::steal(reinterpret_cast<PyObject *>(self));
    std::memset(self->index, 0xFF, index_bytes);
    Py_ssize_t offset = 0;
    bool plain_keys = true;
    for (Py_ssize_t i = 0; i < pairs; i++) {
        OwnedRef key = OwnedRef::steal(attribute_name_intern(parser, atts[2 * i]));
        if (!key)
            return nullptr;
        const Py_hash_t hash = PyObject_Hash(key.get());
        if (hash == -1)
            return nullptr;
        size_t vacant = 0;
        const Py_ssize_t at = probe(self, key.get(), hash, &vacant);
        if (at == -2)
            return nullptr;
        const size_t len = i < measured ? lens[i] : std::strlen(atts[2 * i + 1]);
        std::memcpy(self->raw + offset, atts[2 * i + 1], len);
        if (at >= 0) {
            // The same name again: the dict keeps the first key and the last value.
            slots[at].offset = offset;
            slots[at].len = static_cast<Py_ssize_t>(len);
        } else {
            plain_keys = plain_keys && PyUnicode_CheckExact(key.get());
            self->index[vacant] = static_cast<Entry>(self->count);
            slots[self->count++] = {key.release(), nullptr, hash, offset,
                                    static_cast<Py_ssize_t>(len)};
        }
        offset += static_cast<Py_ssize_t>(len);
    }
    // str keys and str values cannot close a cycle, as the collector knows of a tuple of
    // str; only an intern dictionary of yours can answer with other keys.
    if (!plain_keys)
        PyObject_GC_Track(result.get());
    return result.release();
}

bool init_attributes_type() noexcept {
    if (PyType_Ready(&attributes_type) < 0)
        return false;
    // Registered, not derived: isinstance(value, Mapping) holds, and the methods are ours.
    OwnedRef abc = OwnedRef::steal(PyImport_ImportModule("collections.abc"));
    if (!abc)
        return false;
    OwnedRef mapping = OwnedRef::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
    if (!mapping)
        return false;
    OwnedRef done = OwnedRef::steal(
        PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject *>(&attributes_type)));
    return static_cast<bool>(done);
}
