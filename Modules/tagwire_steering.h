// tagwire_steering.h: what a user can ask of an event stream beyond its events: the tag
// filter, and the checks of the steering keywords' arguments.
#ifndef TAGWIRE_STEERING_H
#define TAGWIRE_STEERING_H

#include "tagwire_internal.h"

namespace tagwire {

/// The element names a tag= argument asks for, as Expat reports them (uri, separator, local
/// name), so that a name is matched on Expat's bytes, before any conversion.
struct TagFilter;

/// New filter from a tag argument (a str or an iterable of str); with clark_names on (the
/// parser's clark_separator, else 0) a name may be in {uri}local form. Null with the error set.
TagFilter *make_tag_filter(PyObject *tag, char clark_separator) noexcept;
void free_tag_filter(TagFilter *filter) noexcept;
/// Whether Expat's name is one the filter asks for.
bool tag_matches(const TagFilter *filter, const XML_Char *name) noexcept;

/// The max_depth argument: -1 for none (absent or None), else a limit of 0 or more; -2 with
/// the error set (TypeError or ValueError naming the argument).
Py_ssize_t max_depth_of(PyObject *value) noexcept;

/// Whether clark_names can split names at this namespace separator (present, one
/// character, none that a name can hold); false with the error set.
bool check_clark_separator(PyObject *separator, bool prefixes) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_STEERING_H
