// tagwire_steering.h: what a user can ask of an event stream beyond its events: the tag
// filter, and the checks of the steering keywords' arguments.
#ifndef TAGWIRE_STEERING_H
#define TAGWIRE_STEERING_H

#include "tagwire_internal.h"

namespace tagwire {

/// How Expat reports element names, as far as a tag filter needs to know: namespace
/// processing on or off, its separator (NUL for an empty one), and with triplets
/// (namespace_prefixes) a prefix after the local name.
struct ExpatNaming {
    bool namespaces;
    char separator;
    bool triplets;
};

/// The elements a tag= argument asks for. A plain name, and a {uri}local one turned into
/// the form Expat reports, is matched on Expat's bytes, before any conversion; the wildcard
/// forms "{uri}*", "{*}local" and "{}*" by the URI or local name read out of Expat's name;
/// "*" and "{*}*" match every element. One PyMem block: this header, the exact entries, the
/// wildcard entries, then their bytes, each NUL-terminated.
struct TagFilter {
    enum class Wildcard : unsigned char {
        exact,         // bytes are Expat's name
        any,           // every element: sets every, makes no entry
        in_namespace,  // every element in the namespace whose URI is bytes
        local_name,    // the local name bytes, in any namespace or none
        no_namespace,  // every element in no namespace
    };
    struct Entry {
        const char *bytes;
        size_t len;
        // With triplets, for a {uri}local name: the separator, after which Expat's name may
        // go on with the element's prefix; else NUL.
        char prefix_mark;
        Wildcard kind;
    };
    // Bit b set: some exact name starts with byte b. Most elements a filter leaves out fail
    // here, with one load (measured on a feed that asks for one element in twenty: the test
    // in the end callback went from 6% of the parse to under 1%).
    uint32_t first[8];
    Py_ssize_t count;      // exact entries
    Py_ssize_t wildcards;  // wildcard entries, after the exact ones
    bool every;            // "*" was asked for: every element matches
    ExpatNaming naming;
    Entry *entries() noexcept { return reinterpret_cast<Entry *>(this + 1); }
    const Entry *entries() const noexcept { return reinterpret_cast<const Entry *>(this + 1); }
};

/// Whether Expat's name matches one of the filter's wildcard entries (not "*").
bool wildcard_matches(const TagFilter *filter, const XML_Char *name) noexcept;

/// Whether Expat's name is one the filter asks for.
inline bool tag_matches(const TagFilter *filter, const XML_Char *name) noexcept {
    const auto b = static_cast<unsigned char>(name[0]);
    if ((filter->first[b >> 5] & (uint32_t{1} << (b & 31))) != 0) {
        const TagFilter::Entry *entries = filter->entries();
        for (Py_ssize_t i = 0; i < filter->count; i++) {
            const char *want = entries[i].bytes;
            const size_t len = entries[i].len;
            // Stops at the first difference, at the latest at name's NUL (want holds none).
            size_t k = 0;
            while (k < len && name[k] == want[k])
                k++;
            if (k == len && (name[k] == '\0' || name[k] == entries[i].prefix_mark))
                return true;
        }
    }
    if (filter->every)
        return true;
    return filter->wildcards != 0 && wildcard_matches(filter, name);
}

/// New filter from a tag argument (a str or an iterable of str) for names as Expat reports
/// them under naming. Null with the error set: TypeError or ValueError naming the argument,
/// also for a form that can match nothing (a {uri}local form without namespaces) or that
/// needs Expat's names split (the wildcards but "*") at a separator that a name can hold.
TagFilter *make_tag_filter(PyObject *tag, ExpatNaming naming) noexcept;
void free_tag_filter(TagFilter *filter) noexcept;

/// The max_depth argument: -1 for none (absent or None), else a limit of 0 or more; -2 with
/// the error set (TypeError or ValueError naming the argument).
Py_ssize_t max_depth_of(PyObject *value) noexcept;

/// Whether clark_names can split names at this namespace separator (present, one
/// character, none that a name can hold); false with the error set.
bool check_clark_separator(PyObject *separator, bool prefixes) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_STEERING_H
