# Finds Expat, or builds the bundled one, and probes its interface.
# Defines the target expat::expat, TAGWIRE_EXPAT_DEFINITIONS (compile definitions for the
# entry points and error codes this Expat has, and how it is linked), TAGWIRE_EXPAT_RPATH
# (the library's folder when it comes from TAGWIRE_EXPAT_PREFIX, else empty) and
# TAGWIRE_EXPAT_LINKAGE (bundled or system). Included, not called: the package variables
# and the imported target must land in the caller's scope.

include(CheckCSourceCompiles)
include(CheckSymbolExists)

set(TAGWIRE_EXPAT_PREFIX "" CACHE PATH
    "build against the Expat installed under this prefix (include/, lib/) instead of the system's")
set(TAGWIRE_EXPAT_SOURCE_DIR "" CACHE PATH
    "build the Expat source tree here (scripts/expat --source) into the module, statically")
set(_tagwire_expat_minimum 2.5)

# Every probe runs again at each configure: a build directory outlives upgrades of the
# system's Expat, and a stale answer would either hide an entry point or fail to link.
macro(_tagwire_reprobe var)
    unset(${var} CACHE)
    unset(${var})
endmacro()

# Stops the build with one message: what is wrong, and the ways to a usable Expat.
function(_tagwire_expat_fail problem)
    message(FATAL_ERROR "${problem}\n"
        "tagwire needs Expat ${_tagwire_expat_minimum} or newer, with its headers, built for "
        "UTF-8 text (char XML_Char) with DTD and namespace support. Install it:\n"
        "  Debian, Ubuntu:  apt-get install libexpat1-dev   (scripts/setup-system does this)\n"
        "  Fedora, RHEL:    dnf install expat-devel\n"
        "  Alpine:          apk add expat-dev\n"
        "  Homebrew, conda: brew install expat, conda install expat\n"
        "or build against an Expat installed under another prefix:\n"
        "  pip install . -Ccmake.define.TAGWIRE_EXPAT_PREFIX=/path/to/prefix\n"
        "  cmake -DTAGWIRE_EXPAT_PREFIX=/path/to/prefix ...")
endfunction()

# _tagwire_expat_files([find options]): expat::expat from expat.h and the library, found
# with the given search options; fails the build if either is missing or too old.
macro(_tagwire_expat_files)
    _tagwire_reprobe(TAGWIRE_EXPAT_INCLUDE_DIR)
    _tagwire_reprobe(TAGWIRE_EXPAT_LIBRARY)
    find_path(TAGWIRE_EXPAT_INCLUDE_DIR expat.h ${ARGN})
    find_library(TAGWIRE_EXPAT_LIBRARY NAMES expat libexpat ${ARGN})
    if(NOT TAGWIRE_EXPAT_INCLUDE_DIR)
        _tagwire_expat_fail("Expat's header expat.h was not found ${_tagwire_expat_where}.")
    endif()
    if(NOT TAGWIRE_EXPAT_LIBRARY)
        _tagwire_expat_fail("Expat's library (libexpat) was not found ${_tagwire_expat_where}, \
only its header ${TAGWIRE_EXPAT_INCLUDE_DIR}/expat.h.")
    endif()
    file(STRINGS "${TAGWIRE_EXPAT_INCLUDE_DIR}/expat.h" _tagwire_expat_defines
         REGEX "^#[ \t]*define[ \t]+XML_(MAJOR|MINOR|MICRO)_VERSION[ \t]")
    set(expat_VERSION "")
    foreach(_part MAJOR MINOR MICRO)
        string(REGEX MATCH "XML_${_part}_VERSION[ \t]+([0-9]+)" _match "${_tagwire_expat_defines}")
        list(APPEND expat_VERSION "${CMAKE_MATCH_1}")
    endforeach()
    string(REPLACE ";" "." expat_VERSION "${expat_VERSION}")
    if(NOT expat_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
        _tagwire_expat_fail("${TAGWIRE_EXPAT_INCLUDE_DIR}/expat.h states no Expat version.")
    endif()
    if(expat_VERSION VERSION_LESS _tagwire_expat_minimum)
        _tagwire_expat_fail("Expat ${expat_VERSION} (${TAGWIRE_EXPAT_INCLUDE_DIR}/expat.h) \
is older than ${_tagwire_expat_minimum}.")
    endif()
    add_library(expat::expat UNKNOWN IMPORTED)
    set_target_properties(expat::expat PROPERTIES
        IMPORTED_LOCATION "${TAGWIRE_EXPAT_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${TAGWIRE_EXPAT_INCLUDE_DIR}")
    message(STATUS "Found Expat ${expat_VERSION} (${TAGWIRE_EXPAT_LIBRARY})")
endmacro()

set(TAGWIRE_EXPAT_RPATH "")
set(TAGWIRE_EXPAT_LINKAGE system)
if(TAGWIRE_EXPAT_SOURCE_DIR)
    if(TAGWIRE_EXPAT_PREFIX)
        message(FATAL_ERROR "TAGWIRE_EXPAT_SOURCE_DIR and TAGWIRE_EXPAT_PREFIX name two Expats; "
            "give one of them")
    endif()
    include(TagwireExpatBundled)
    set(TAGWIRE_EXPAT_LINKAGE bundled)
    set(_tagwire_expat_where "in the bundled Expat's build (${_tagwire_bundled_prefix})")
    _tagwire_expat_files(PATHS "${_tagwire_bundled_prefix}" NO_DEFAULT_PATH
        PATH_SUFFIXES include lib)
elseif(TAGWIRE_EXPAT_PREFIX)
    # Only the header and library: a prefix's CMake files may name the library where it was
    # first installed (Debian's say /lib/<arch>/), not where the prefix is now.
    set(_tagwire_expat_where "under TAGWIRE_EXPAT_PREFIX=${TAGWIRE_EXPAT_PREFIX}")
    _tagwire_expat_files(PATHS "${TAGWIRE_EXPAT_PREFIX}" NO_DEFAULT_PATH
        PATH_SUFFIXES include lib/${CMAKE_LIBRARY_ARCHITECTURE} lib64 lib)
    # The module loads that library at run time, not the system's.
    get_filename_component(TAGWIRE_EXPAT_RPATH "${TAGWIRE_EXPAT_LIBRARY}" DIRECTORY)
else()
    find_package(expat ${_tagwire_expat_minimum} CONFIG QUIET COMPONENTS char dtd ns)
    if(expat_FOUND)
        message(STATUS "Found Expat ${expat_VERSION} (${expat_DIR})")
    else()
        # No CMake package, or one without these components: the header and the library
        # themselves, as CMake's own finder would look for them.
        set(_tagwire_expat_where "in the system's folders or CMAKE_PREFIX_PATH")
        _tagwire_expat_files()
    endif()
endif()

set(CMAKE_REQUIRED_LIBRARIES expat::expat)

# The library itself says whether it can serve the module, on every path: a CMake package
# describes the build it came with, not necessarily the library found, and the header cannot
# tell a wide-character build (see tagwire_expat_check.h).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "Cross-compiling: Expat's features are checked when the module is imported")
else()
    _tagwire_reprobe(TAGWIRE_EXPAT_PROBE_RUN)
    _tagwire_reprobe(TAGWIRE_EXPAT_PROBE_BUILD)
    try_run(TAGWIRE_EXPAT_PROBE_RUN TAGWIRE_EXPAT_PROBE_BUILD
        "${CMAKE_CURRENT_BINARY_DIR}/tagwire-expat-probe"
        "${CMAKE_CURRENT_LIST_DIR}/TagwireExpatProbe.c"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/Modules"
        LINK_LIBRARIES expat::expat
        COMPILE_OUTPUT_VARIABLE _tagwire_probe_log
        RUN_OUTPUT_VARIABLE _tagwire_probe_says)
    get_target_property(_tagwire_expat_library expat::expat LOCATION)
    if(NOT TAGWIRE_EXPAT_PROBE_BUILD)
        _tagwire_expat_fail("A program using Expat (${_tagwire_expat_library}) does not \
build:\n${_tagwire_probe_log}")
    elseif(NOT TAGWIRE_EXPAT_PROBE_RUN EQUAL 0)
        _tagwire_expat_fail("The Expat at ${_tagwire_expat_library} cannot serve tagwire: \
${_tagwire_probe_says}.")
    endif()
endif()

# The header declares the attack-protection settings only for a library built with DTD
# support, which the checks above demand; it cannot tell that by itself.
set(TAGWIRE_EXPAT_DEFINITIONS XML_DTD=1)
if(TAGWIRE_EXPAT_LINKAGE STREQUAL "bundled")
    list(APPEND TAGWIRE_EXPAT_DEFINITIONS TAGWIRE_EXPAT_BUNDLED=1
        "TAGWIRE_EXPAT_ORIGIN=\"${TAGWIRE_EXPAT_ORIGIN}\"")
endif()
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
