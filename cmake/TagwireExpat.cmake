# Finds Expat and probes its interface.
# Defines the target expat::expat and TAGWIRE_EXPAT_DEFINITIONS (compile definitions for
# the entry points and error codes this Expat has). Included, not called: the package
# variables and the imported target must land in the caller's scope.

include(CheckCSourceCompiles)
include(CheckCSourceRuns)
include(CheckSymbolExists)

# The module needs char-based XML_Char (it decodes UTF-8), DTD and namespace support.
# A wrong Expat must stop the build here rather than at import.
find_package(expat 2.5 CONFIG QUIET COMPONENTS char dtd ns)
if(expat_FOUND)
    message(STATUS "Found Expat ${expat_VERSION} (${expat_DIR})")
    set(_tagwire_expat_verify OFF)
else()
    # A config that does not know these components, or none at all: take whatever Expat
    # is there (CMake's own finder as the last resort) and ask the library itself below.
    find_package(expat 2.5 CONFIG QUIET)
    if(NOT expat_FOUND)
        find_package(EXPAT 2.5 MODULE REQUIRED)
        add_library(expat::expat INTERFACE IMPORTED)
        set_target_properties(expat::expat PROPERTIES INTERFACE_LINK_LIBRARIES EXPAT::EXPAT)
    else()
        message(STATUS "Found Expat ${expat_VERSION} (${expat_DIR}), features unconfirmed")
    endif()
    set(_tagwire_expat_verify ON)
endif()

set(CMAKE_REQUIRED_LIBRARIES expat::expat)

# Every probe runs again at each configure: a build directory outlives upgrades of the
# system's Expat, and a stale answer would either hide an entry point or fail to link.
macro(_tagwire_reprobe var)
    unset(${var} CACHE)
    unset(${var})
endmacro()

if(_tagwire_expat_verify)
    _tagwire_reprobe(TAGWIRE_EXPAT_USABLE)
    check_c_source_runs([[
#include <expat.h>
int main(void) {
    int dtd = 0, ns = 0;
    const XML_Feature *f;
    if (sizeof(XML_Char) != 1) return 1;
    for (f = XML_GetFeatureList(); f->feature != XML_FEATURE_END; ++f) {
        if (f->feature == XML_FEATURE_DTD) dtd = 1;
        if (f->feature == XML_FEATURE_NS) ns = 1;
    }
    return !(dtd && ns);
}
]] TAGWIRE_EXPAT_USABLE)
    if(NOT TAGWIRE_EXPAT_USABLE)
        message(FATAL_ERROR "Expat must be built with char XML_Char, XML_DTD and XML_NS")
    endif()
endif()

# The header declares the attack-protection settings only for a library built with DTD
# support, which the checks above demand; it cannot tell that by itself.
set(TAGWIRE_EXPAT_DEFINITIONS XML_DTD=1)
set(CMAKE_REQUIRED_DEFINITIONS -DXML_DTD=1)

# Entry points are probed by symbol, never by version: distributions backport functions
# without changing the version number. check_symbol_exists links, so a declaration in
# the header without the function in the library counts as missing.
foreach(_pair
        "XML_SetHashSalt16Bytes;TAGWIRE_HAVE_SET_HASH_SALT_16_BYTES"
        "XML_SetReparseDeferralEnabled;TAGWIRE_HAVE_SET_REPARSE_DEFERRAL"
        "XML_SetBillionLaughsAttackProtectionMaximumAmplification;TAGWIRE_HAVE_BILLION_LAUGHS_MAXIMUM_AMPLIFICATION"
        "XML_SetBillionLaughsAttackProtectionActivationThreshold;TAGWIRE_HAVE_BILLION_LAUGHS_ACTIVATION_THRESHOLD"
        "XML_SetAllocTrackerMaximumAmplification;TAGWIRE_HAVE_ALLOC_TRACKER_MAXIMUM_AMPLIFICATION"
        "XML_SetAllocTrackerActivationThreshold;TAGWIRE_HAVE_ALLOC_TRACKER_ACTIVATION_THRESHOLD")
    list(GET _pair 0 _symbol)
    list(GET _pair 1 _var)
    _tagwire_reprobe(${_var})
    check_symbol_exists(${_symbol} expat.h ${_var})
    if(${_var})
        list(APPEND TAGWIRE_EXPAT_DEFINITIONS ${_var}=1)
    endif()
endforeach()

# The capsule publishes the 16-byte salt function with the type Expat 2.8 gives it; should a
# header declare it otherwise, build as if it were missing rather than fail.
if(TAGWIRE_HAVE_SET_HASH_SALT_16_BYTES)
    include(CheckCXXSourceCompiles)
    _tagwire_reprobe(TAGWIRE_SALT_16_BYTES_TYPE)
    check_cxx_source_compiles("#include <cstdint>
#include <expat.h>
XML_Bool (*salt)(XML_Parser, const uint8_t *) = XML_SetHashSalt16Bytes;
int main() { return salt == nullptr; }" TAGWIRE_SALT_16_BYTES_TYPE)
    if(NOT TAGWIRE_SALT_16_BYTES_TYPE)
        message(WARNING "XML_SetHashSalt16Bytes is declared with another type; built without it")
        list(REMOVE_ITEM TAGWIRE_EXPAT_DEFINITIONS TAGWIRE_HAVE_SET_HASH_SALT_16_BYTES=1)
    endif()
endif()

# Error codes past XML_ERROR_SUSPEND_PE (37), as far as this header defines them.
foreach(_code
        XML_ERROR_RESERVED_PREFIX_XML
        XML_ERROR_RESERVED_PREFIX_XMLNS
        XML_ERROR_RESERVED_NAMESPACE_URI
        XML_ERROR_INVALID_ARGUMENT
        XML_ERROR_NO_BUFFER
        XML_ERROR_AMPLIFICATION_LIMIT_BREACH
        XML_ERROR_NOT_STARTED)
    set(_var TAGWIRE_HAVE_${_code})
    _tagwire_reprobe(${_var})
    check_c_source_compiles("#include <expat.h>
int main(void) { enum XML_Error e = ${_code}; return (int)e; }" ${_var})
    if(${_var})
        list(APPEND TAGWIRE_EXPAT_DEFINITIONS ${_var}=1)
    endif()
endforeach()

unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(_pair)
unset(_symbol)
unset(_code)
unset(_var)
unset(_tagwire_expat_verify)
