// tagwire_steering.cpp: the tag filter of the event streams and the checks of their
// steering keywords (tag, clark_names, max_depth). The callbacks that use them are in
// tagwire_event_callbacks.cpp.
#include <cstring>
#include <memory>

#include "tagwire_clark.h"
#include "tagwire_steering.h"

namespace tagwire {

namespace {

// The tag argument's names as a list of str; null with the error set.
PyObject *tag_names(PyObject *tag) noexcept {
    // A str iterates by character, so it is taken whole before the iterable path; "item" would
    // otherwise ask for four one-letter names.
    if (PyUnicode_Check(tag)) {
        PyObject *one = PyList_New(1);
        if (one != nullptr) {
            // PyList_SET_ITEM steals a reference, and the caller keeps its own.
            Py_INCREF(tag);
            PyList_SET_ITEM(one, 0, tag);
        }
        return one;
    }
    // Both types are iterable but yield ints, so without this test the error would complain of an
    // int name instead of the argument's real type.
    if (PyBytes_Check(tag) || PyByteArray_Check(tag)) {
        PyErr_Format(PyExc_TypeError, "tag must be a str or an iterable of str, not %.200s",
                     Py_TYPE(tag)->tp_name);
        return nullptr;
    }
    // Gathered item by item: on CPython 3.10, a PySequence_List whose list cannot be
    // allocated keeps two blocks for good (the allocation-failure sweep finds them).
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(tag));
    if (!it) {
        // Only a TypeError is reworded; whatever else the object's own iteration code raises
        // passes through.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "tag must be a str or an iterable of str, not %.200s",
                         Py_TYPE(tag)->tp_name);
        }
        return nullptr;
    }
    OwnedRef names = OwnedRef::steal(PyList_New(0));
    if (!names)
        return nullptr;
    while (PyObject *item = PyIter_Next(it.get())) {
        const int appended = PyList_Append(names.get(), item);
        // The list holds its own reference, so the iterator's one is dropped before the result is
        // tested, on success and failure alike.
        Py_DECREF(item);
        if (appended < 0)
            return nullptr;
    }
    // A null from PyIter_Next also ends the loop on an error; without this test a partly read
    // iterable would pass for a complete one.
    if (PyErr_Occurred())
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "tag must name at least one element");
        return nullptr;
    }
    // After this loop each item is known to be a str, which make_tag_filter relies on when it asks
    // for the UTF-8.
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

// Whether a name can hold c; a separator that can cannot split names.
bool name_can_hold(Py_UCS4 c) noexcept {
    // Every character from 0x80 up counts as possible in a name, which errs on the side of
    // refusing a separator. '|' or a space gives false, 'x' or '-' gives true.
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// Only a lone star is a wildcard; "a*" stays a literal name.
bool is_star(const char *bytes, size_t len) noexcept { return len == 1 && bytes[0] == '*'; }

// What a tag form asks for, its wildcards read as lxml reads them.
TagFilter::Wildcard kind_of(const NameParts &form) noexcept {
    using Wildcard = TagFilter::Wildcard;
    const bool any_local = is_star(form.local, form.local_len);
    // A null uri means the form had no braces, unlike the empty uri of "{}*". So "*" asks for
    // every element, but "{}*" only for those in no namespace.
    if (form.uri == nullptr)
        return any_local ? Wildcard::any : Wildcard::exact;
    if (is_star(form.uri, form.uri_len))
        return any_local ? Wildcard::any : Wildcard::local_name;
    if (form.uri_len == 0)  // "{}local" is the local name as Expat reports it
        return any_local ? Wildcard::no_namespace : Wildcard::exact;
    return any_local ? Wildcard::in_namespace : Wildcard::exact;
}

}  // namespace

// Works in two passes over the names: the first adds up their UTF-8 lengths so that one block can
// hold everything, the second checks each form and writes its entry and bytes into that block. An
// error in any name discards the whole filter.
TagFilter *make_tag_filter(PyObject *tag, ExpatNaming naming) noexcept {
    OwnedRef names = OwnedRef::steal(tag_names(tag));
    if (!names)
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    size_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t len;
        if (PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(names.get(), i), &len) == nullptr)
            return nullptr;
        // The length as written plus a NUL is enough for the stored form: "{u}item" has 7 bytes,
        // and with the separator '|' it becomes "u|item", which has 6.
        bytes += static_cast<size_t>(len) + 1;
    }
    // Room is kept for one entry per name, even though "*" and names holding NUL make none. The
    // bytes start after all n slots, however many are used.
    const size_t head = sizeof(TagFilter) + static_cast<size_t>(n) * sizeof(TagFilter::Entry);
    std::unique_ptr<TagFilter, void (*)(TagFilter *)> filter(
        static_cast<TagFilter *>(PyMem_Malloc(head + bytes)), free_tag_filter);
    if (!filter) {
        PyErr_NoMemory();
        return nullptr;
    }
    filter->count = filter->wildcards = 0;
    filter->every = false;
    filter->naming = naming;
    // The block comes from PyMem_Malloc with arbitrary contents, and the bits are only ever added
    // with |=, so they must start at zero.
    for (uint32_t &word : filter->first)
        word = 0;
    TagFilter::Entry *entries = filter->entries();
    // The wildcard entries fill the table from its end, until they move behind the exact ones.
    TagFilter::Entry *wild = entries + n;
    char *out = reinterpret_cast<char *>(filter.get()) + head;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(names.get(), i);
        Py_ssize_t len;
        // The first pass already had this str encode itself, and CPython keeps that UTF-8 with the
        // object, so this call returns the same bytes and length.
        const char *name = PyUnicode_AsUTF8AndSize(item, &len);
        const NameParts form = split_clark_name(name, static_cast<size_t>(len));
        // This covers each form with braces, "{}item" and "{*}*" included, since their uri is not
        // null.
        if (form.uri != nullptr && !naming.namespaces) {
            PyErr_Format(PyExc_ValueError,
                         "tag %R can match no element without a namespace_separator", item);
            return nullptr;
        }
        const TagFilter::Wildcard kind = kind_of(form);
        // The loop goes on after "*", so the remaining names are still checked and can still
        // raise.
        if (kind == TagFilter::Wildcard::any) {
            filter->every = true;
            continue;
        }
        // The other wildcards read the URI or the local name out of Expat's names.
        const auto separator = static_cast<unsigned char>(naming.separator);
        // Exact names are compared whole and never split, so they are let through with any
        // separator.
        if (kind != TagFilter::Wildcard::exact && (separator == 0 || name_can_hold(separator))) {
            PyErr_Format(PyExc_ValueError,
                         "tag %R needs a namespace_separator of one character that no name "
                         "can hold",
                         item);
            return nullptr;
        }
        // A name holding NUL can match nothing Expat reports.
        if (std::memchr(name, '\0', static_cast<size_t>(len)) != nullptr)
            continue;
        char *start = out;
        if (kind == TagFilter::Wildcard::exact) {
            out += join_expat_name(form, naming.separator, out);
            const bool prefixed = naming.triplets && form.in_namespace();
            const auto b = static_cast<unsigned char>(start[0]);
            // The byte's upper three bits pick the word and its lower five the bit: 'i' is 105, so
            // word 3, bit 9. tag_matches must compute it the same way.
            filter->first[b >> 5] |= uint32_t{1} << (b & 31);
            // With triplets and the separator '|', Expat reports "u|item|p" for a prefixed
            // element. The entry holds "u|item", and its mark '|' lets tag_matches stop there. A
            // NUL mark adds nothing to the test for the name's end.
            entries[filter->count++] = {start, static_cast<size_t>(out - start),
                                        prefixed ? naming.separator : '\0', kind};
        } else {
            // An in_namespace entry keeps the URI, the others the local name. For "{}*" that is
            // just the star, which wildcard_matches does not read.
            const bool by_uri = kind == TagFilter::Wildcard::in_namespace;
            const size_t size = by_uri ? form.uri_len : form.local_len;
            std::memcpy(out, by_uri ? form.uri : form.local, size);
            out += size;
            *--wild = {start, size, '\0', kind};
            filter->wildcards++;
        }
        *out++ = '\0';
    }
    // For "item", "{u}*", "*" and "{*}b", the exact entry is in slot 0 and the wildcards in slots
    // 3 and 2. They move to slots 1 and 2, and as the ranges overlap, memcpy would not do. Their
    // order ends up reversed, which does not matter because one match is enough.
    std::memmove(entries + filter->count, wild,
                 static_cast<size_t>(filter->wildcards) * sizeof(TagFilter::Entry));
    return filter.release();
}

// The entries point into the filter's own block, so this one call frees everything; the filter
// must not be copied elsewhere by its bytes.
void free_tag_filter(TagFilter *filter) noexcept { PyMem_Free(filter); }

bool wildcard_matches(const TagFilter *filter, const XML_Char *name) noexcept {
    const NameParts parts = split_expat_name(name, std::strlen(name), filter->naming.separator,
                                             filter->naming.triplets);
    // The wildcard entries start right after the exact ones, where make_tag_filter moved them.
    const TagFilter::Entry *entry = filter->entries() + filter->count;
    for (const TagFilter::Entry *end = entry + filter->wildcards; entry != end; entry++) {
        switch (entry->kind) {
        case TagFilter::Wildcard::in_namespace:
            // Lengths are compared first, so "urn:a" does not match "urn:ab" and memcmp stays
            // within both strings.
            if (parts.in_namespace() && parts.uri_len == entry->len &&
                std::memcmp(parts.uri, entry->bytes, entry->len) == 0)
                return true;
            break;
        case TagFilter::Wildcard::local_name:
            // The element's namespace is not looked at, so "{*}item" also matches an item in no
            // namespace.
            if (parts.local_len == entry->len &&
                std::memcmp(parts.local, entry->bytes, entry->len) == 0)
                return true;
            break;
        case TagFilter::Wildcard::no_namespace:
            if (!parts.in_namespace())
                return true;
            break;
        case TagFilter::Wildcard::exact:
        case TagFilter::Wildcard::any:
            break;  // not wildcard entries
        }
    }
    return false;
}

Py_ssize_t max_depth_of(PyObject *value) noexcept {
    if (value == nullptr || value == Py_None)
        return -1;
    // bool is a subclass of int, so True would otherwise pass as a limit of 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "max_depth must be an int or None, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -2;
    }
    int overflow;
    const long long depth = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is ambiguous: it is returned for a real -1, on overflow and on error. Only the last sets
    // an exception. For 2**70, depth is -1 with overflow 1, so overflow has to be tested before
    // the sign.
    if (depth == -1 && PyErr_Occurred())
        return -2;
    // A limit beyond what a document can nest is no limit at all.
    if (overflow > 0 || depth > PY_SSIZE_T_MAX - 1)
        return PY_SSIZE_T_MAX - 1;
    // A negative value must not get through, as -1 and -2 already mean no limit and an error to
    // the caller.
    if (overflow < 0 || depth < 0) {
        PyErr_Format(PyExc_ValueError, "max_depth must be 0 or more, not %R", value);
        return -2;
    }
    return static_cast<Py_ssize_t>(depth);
}

bool check_clark_separator(PyObject *separator, bool prefixes) noexcept {
    // The order matters: PyUnicode_GET_LENGTH may only be used on a str, so null, None and other
    // types are ruled out first. An empty separator or one of two characters gets the same error.
    if (separator == nullptr || separator == Py_None || !PyUnicode_Check(separator) ||
        PyUnicode_GET_LENGTH(separator) != 1) {
        PyErr_SetString(PyExc_ValueError,
                        "clark_names needs a namespace_separator of one character");
        return false;
    }
    // A separator that can occur in a local name would make the split ambiguous.
    if (name_can_hold(PyUnicode_READ_CHAR(separator, 0))) {
        PyErr_Format(PyExc_ValueError,
                     "clark_names needs a namespace_separator that no name can hold, not %R",
                     separator);
        return false;
    }
    // With prefixes on, Expat's names have a third part, for which {uri}local has no place.
    if (prefixes) {
        PyErr_SetString(PyExc_ValueError,
                        "clark_names and namespace_prefixes cannot be combined: {uri}local "
                        "names carry no prefix");
        return false;
    }
    return true;
}

}  // namespace tagwire
