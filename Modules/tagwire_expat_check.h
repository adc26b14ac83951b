/* tagwire_expat_check.h: whether an Expat library can serve tagwire, asked of the library.
 *
 * Shared by the configure-time probe (C) and the module's initialisation (C++): the build
 * checks the library it links, the import the library that was actually loaded, which may
 * be another one. The header cannot tell: without XML_UNICODE defined, a consumer of a
 * wide-character Expat still sees a one-byte XML_Char.
 */
#ifndef TAGWIRE_EXPAT_CHECK_H
#define TAGWIRE_EXPAT_CHECK_H

#include <stddef.h>
#include <expat.h>

/* Why the Expat with this feature list cannot serve tagwire, or NULL if it can. tagwire
 * reads every string Expat hands over as UTF-8, and needs DTD and namespace processing. */
static inline const char *tagwire_expat_unusable(const XML_Feature *feature) {
    long char_size = 0;
    int wide = 0, dtd = 0, ns = 0;
    for (; feature->feature != XML_FEATURE_END; ++feature) {
        switch (feature->feature) {
        case XML_FEATURE_SIZEOF_XML_CHAR: char_size = feature->value; break;
        case XML_FEATURE_UNICODE:
        case XML_FEATURE_UNICODE_WCHAR_T: wide = 1; break;
        case XML_FEATURE_DTD: dtd = 1; break;
        case XML_FEATURE_NS: ns = 1; break;
        default: break;
        }
    }
    if (wide || char_size != 1)
        return "it is built for wide characters (XML_UNICODE), not for UTF-8 (char XML_Char)";
    if (!dtd)
        return "it is built without DTD support (XML_DTD)";
    if (!ns)
        return "it is built without namespace support (XML_NS)";
    return NULL;
}

#endif /* TAGWIRE_EXPAT_CHECK_H */
