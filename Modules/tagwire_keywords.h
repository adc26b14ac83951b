// tagwire_keywords.h: the keyword arguments of the streams (EventParser, iterparse, records
// and to_dict), one table row per keyword, and the unpacking of a call's arguments over that
// table.
#ifndef TAGWIRE_KEYWORDS_H
#define TAGWIRE_KEYWORDS_H

#include "tagwire_internal.h"

namespace tagwire {

// Every keyword of the streams (EventParser, iterparse, records, to_dict). An option is one
// enumerator here, one row in keywords below and its use where the parser is made; each row
// names the front ends that take it, and the others refuse it as an unknown keyword.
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
    attr_prefix,
    text_key,
    strip_whitespace,
    force_list,
    comment_key,
    count
};
inline constexpr int keyword_count = static_cast<int>(Kw::count);

// The front ends, one bit each, as a keyword row names those that take it.
namespace front {
inline constexpr unsigned event_parser = 1u << 0;
inline constexpr unsigned iterparse = 1u << 1;
inline constexpr unsigned records = 1u << 2;
inline constexpr unsigned to_dict = 1u << 3;
}  // namespace front
inline constexpr unsigned all_fronts =
    front::event_parser | front::iterparse | front::records | front::to_dict;
inline constexpr unsigned event_fronts = front::event_parser | front::iterparse;
inline constexpr unsigned record_fronts = front::records | front::to_dict;
inline constexpr unsigned reading_fronts = front::iterparse | record_fronts;  // read a source

struct Keyword {
    Kw kw;  // the row's own enumerator, checked against its place below
    const char *name;
    unsigned fronts;  // the front:: bits of the front ends that take it
};
inline constexpr Keyword keywords[] = {
    {Kw::source, "source", reading_fronts},
    {Kw::events, "events", event_fronts},
    {Kw::chunk_size, "chunk_size", reading_fronts},
    {Kw::encoding, "encoding", all_fronts},
    {Kw::namespace_separator, "namespace_separator", all_fronts},
    {Kw::intern, "intern", all_fronts},
    {Kw::ordered_attributes, "ordered_attributes", event_fronts},
    {Kw::specified_attributes, "specified_attributes", all_fronts},
    {Kw::namespace_prefixes, "namespace_prefixes", event_fronts},
    {Kw::billion_laughs_maximum_amplification, "billion_laughs_maximum_amplification", all_fronts},
    {Kw::billion_laughs_activation_threshold, "billion_laughs_activation_threshold", all_fronts},
    {Kw::alloc_tracker_maximum_amplification, "alloc_tracker_maximum_amplification", all_fronts},
    {Kw::alloc_tracker_activation_threshold, "alloc_tracker_activation_threshold", all_fronts},
    {Kw::lazy_attributes, "lazy_attributes", event_fronts},
    {Kw::reparse_deferral, "reparse_deferral", all_fronts},
    {Kw::tag, "tag", event_fronts | front::records},
    {Kw::clark_names, "clark_names", all_fronts},
    {Kw::positions, "positions", event_fronts | front::records},
    {Kw::forbid_dtd, "forbid_dtd", all_fronts},
    {Kw::forbid_entities, "forbid_entities", all_fronts},
    {Kw::max_depth, "max_depth", all_fronts},
    {Kw::attr_prefix, "attr_prefix", record_fronts},
    {Kw::text_key, "text_key", record_fronts},
    {Kw::strip_whitespace, "strip_whitespace", record_fronts},
    {Kw::force_list, "force_list", record_fronts},
    {Kw::comment_key, "comment_key", record_fronts},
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
/// over the keyword rows that the front end (one front:: bit) takes, with the interpreter's
/// wording for each mistake; false with the error set.
bool unpack(const char *fname, PyObject *args, PyObject *kwargs, const Kw *positional,
            Py_ssize_t max_positional, unsigned front_end, Arguments &values) noexcept;

/// 0 or 1 for a given flag by its truth, absent_value when absent; -1 with the error set.
int flag_of(PyObject *value, int absent_value = 0) noexcept;

/// Hands each protection setting given (None: Expat's default) to the new Expat parser;
/// false with the error set, a value of the wrong type told so by its argument's name.
bool set_protection_limits(const char *fname, XML_Parser parser, Arguments &values) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_KEYWORDS_H
