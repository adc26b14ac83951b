// tagwire_clark.h: the two forms of a namespaced name, Expat's (uri, separator, local name)
// and {uri}local, and the one pair of conversions between them.
#ifndef TAGWIRE_CLARK_H
#define TAGWIRE_CLARK_H

#include <cstddef>

namespace tagwire {

/// A name cut into its namespace URI and its local name, pointing into the name's bytes.
/// uri is null for a name written without a namespace; an empty URI ("{}local") says "in
/// no namespace" too.
struct NameParts {
    const char *uri;
    size_t uri_len;
    const char *local;
    size_t local_len;
    bool in_namespace() const noexcept { return uri != nullptr && uri_len > 0; }
};

/// Expat's name (len bytes) as namespace processing joins it at sep (not NUL): "uri sep
/// local", or the local name alone for a name in no namespace. No local name holds the
/// separator (not where it is a character that no name can hold), a URI may: the URI ends
/// at the last separator. With triplets (namespace_prefixes) a prefixed name ends in "sep
/// prefix", which is dropped: a name holding two separators or more is read as uri sep local
/// sep prefix (an unprefixed name whose URI holds the separator reads the same way: Expat's
/// form cannot tell them apart).
NameParts split_expat_name(const char *name, size_t len, char sep, bool triplets) noexcept;
/// A name in {uri}local form (len bytes): the URI ends at the last '}', which no local name
/// holds and a URI may; a name that is not in that form is all local name, uri null.
NameParts split_clark_name(const char *name, size_t len) noexcept;

/// Writes parts as Expat reports them, "uri sep local" (no separator for a NUL sep), or the
/// local name for a name in no namespace, into out (uri_len + local_len + 1 bytes, no NUL
/// added); returns the length written. The inverse of split_expat_name without triplets.
size_t join_expat_name(const NameParts &parts, char sep, char *out) noexcept;
/// Writes parts as "{uri}local", or the local name for a name in no namespace, into out
/// (uri_len + local_len + 2 bytes, no NUL added); returns the length written. The inverse
/// of split_clark_name.
size_t join_clark_name(const NameParts &parts, char *out) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_CLARK_H
