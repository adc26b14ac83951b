// tagwire_keywords.h: the keyword arguments of the event streams (EventParser and iterparse),
// one table row per keyword, and the unpacking of a call's arguments over that table.
#ifndef TAGWIRE_KEYWORDS_H
#define TAGWIRE_KEYWORDS_H

#include "tagwire_internal.h"

namespace tagwire {

// Every keyword of EventParser and iterparse. An option is one enumerator here, one row in
// keywords below and its use where the parser is made; rows marked iterparse_only are
// refused by EventParser.
enum class Kw : int {
    source,
    events,
    chunk_size,
    encoding,
    namespace_separator,
    intern,
    ordered_attributes,
    specified_attributes,
    namespace_prefixes,
    billion_laughs_maximum_amplification,
    billion_laughs_activation_threshold,
    alloc_tracker_maximum_amplification,
    alloc_tracker_activation_threshold,
    lazy_attributes,
    reparse_deferral,
    tag,
    clark_names,
    positions,
    forbid_dtd,
    forbid_entities,
    max_depth,
    count
};
inline constexpr int keyword_count = static_cast<int>(Kw::count);

struct Keyword {
    Kw kw;  // the row's own enumerator, checked against its place below
    const char *name;
    bool iterparse_only;
};
inline constexpr Keyword keywords[] = {
    {Kw::source, "source", true},
    {Kw::events, "events", false},
    {Kw::chunk_size, "chunk_size", true},
    {Kw::encoding, "encoding", false},
    {Kw::namespace_separator, "namespace_separator", false},
    {Kw::intern, "intern", false},
    {Kw::ordered_attributes, "ordered_attributes", false},
    {Kw::specified_attributes, "specified_attributes", false},
    {Kw::namespace_prefixes, "namespace_prefixes", false},
    {Kw::billion_laughs_maximum_amplification, "billion_laughs_maximum_amplification", false},
    {Kw::billion_laughs_activation_threshold, "billion_laughs_activation_threshold", false},
    {Kw::alloc_tracker_maximum_amplification, "alloc_tracker_maximum_amplification", false},
    {Kw::alloc_tracker_activation_threshold, "alloc_tracker_activation_threshold", false},
    {Kw::lazy_attributes, "lazy_attributes", false},
    {Kw::reparse_deferral, "reparse_deferral", false},
    {Kw::tag, "tag", false},
    {Kw::clark_names, "clark_names", false},
    {Kw::positions, "positions", false},
    {Kw::forbid_dtd, "forbid_dtd", false},
    {Kw::forbid_entities, "forbid_entities", false},
    {Kw::max_depth, "max_depth", false},
};
static_assert(sizeof(keywords) / sizeof(keywords[0]) == keyword_count);

constexpr bool rows_in_order() noexcept {
    for (int i = 0; i < keyword_count; i++) {
        if (static_cast<int>(keywords[i].kw) != i)
            return false;
    }
    return true;
}
static_assert(rows_in_order(), "keywords[] rows must follow the order of Kw");

using Arguments = PyObject *[keyword_count];  // borrowed; null when not given

inline PyObject *&arg(Arguments &values, Kw k) noexcept { return values[static_cast<int>(k)]; }

/// Unpacks args (into the rows of `positional`, in order, at most max_positional) and kwargs
/// over the keyword table, with the interpreter's wording for each mistake; false with the
/// error set. iterparse: the iterparse_only rows are accepted.
bool unpack(const char *fname, PyObject *args, PyObject *kwargs, const Kw *positional,
            Py_ssize_t max_positional, bool iterparse, Arguments &values) noexcept;

/// 0 or 1 for an absent or given flag; -1 with the error set.
int flag_of(PyObject *value) noexcept;

/// Hands each protection setting given (None: Expat's default) to the new Expat parser;
/// false with the error set, a value of the wrong type told so by its argument's name.
bool set_protection_limits(const char *fname, XML_Parser parser, Arguments &values) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_KEYWORDS_H
