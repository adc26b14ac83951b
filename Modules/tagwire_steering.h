// tagwire_steering.h: what a user can ask of an event stream beyond its events: the tag
// filter, and the checks of the steering keywords' arguments.
#ifndef TAGWIRE_STEERING_H
#define TAGWIRE_STEERING_H

#include "tagwire_internal.h"

namespace tagwire {

/// The element names a tag= argument asks for, as Expat reports them (uri, separator, local
/// name), so that a name is matched on Expat's bytes, before any conversion. One PyMem
/// block: this header, count entries, then the names' bytes, each NUL-terminated.
struct TagFilter {
    struct Entry {
        const char *bytes;
        size_t len;
    };
    // Bit b set: some name starts with byte b. Most elements a filter leaves out fail here,
    // with one load (measured on a feed that asks for one element in twenty: the test in
    // the end callback went from 6% of the parse to under 1%).
    uint32_t first[8];
    Py_ssize_t count;
    Entry *entries() noexcept { return reinterpret_cast<Entry *>(this + 1); }
    const Entry *entries() const noexcept { return reinterpret_cast<const Entry *>(this + 1); }
};

/// Whether Expat's name is one the filter asks for.
inline bool tag_matches(const TagFilter *filter, const XML_Char *name) noexcept {
    const auto b = static_cast<unsigned char>(name[0]);
    if ((filter->first[b >> 5] & (uint32_t{1} << (b & 31))) == 0)
        return false;
    const TagFilter::Entry *entries = filter->entries();
    for (Py_ssize_t i = 0; i < filter->count; i++) {
        const char *want = entries[i].bytes;
        const size_t len = entries[i].len;
        // Stops at the first difference, at the latest at name's NUL (want holds none).
        size_t k = 0;
        while (k < len && name[k] == want[k])
            k++;
        if (k == len && name[k] == '\0')
            return true;
    }
    return false;
}

/// New filter from a tag argument (a str or an iterable of str); with clark_names on (the
/// parser's clark_separator, else 0) a name may be in {uri}local form. Null with the error set.
TagFilter *make_tag_filter(PyObject *tag, char clark_separator) noexcept;
void free_tag_filter(TagFilter *filter) noexcept;

/// The max_depth argument: -1 for none (absent or None), else a limit of 0 or more; -2 with
/// the error set (TypeError or ValueError naming the argument).
Py_ssize_t max_depth_of(PyObject *value) noexcept;

/// Whether clark_names can split names at this namespace separator (present, one
/// character, none that a name can hold); false with the error set.
bool check_clark_separator(PyObject *separator, bool prefixes) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_STEERING_H
