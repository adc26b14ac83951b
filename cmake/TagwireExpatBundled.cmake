# Builds the Expat source tree at TAGWIRE_EXPAT_SOURCE_DIR (scripts/expat --source) into a
# static, position-independent library under this build tree, at configure time, so that
# every probe of TagwireExpat.cmake runs against it as against any installed prefix.
# Sets _tagwire_bundled_prefix (where it is installed) and TAGWIRE_EXPAT_ORIGIN (the Expat
# release and, for Debian's source package, its revision). Included by TagwireExpat.cmake.

get_filename_component(_tagwire_source "${TAGWIRE_EXPAT_SOURCE_DIR}" ABSOLUTE)
if(NOT EXISTS "${_tagwire_source}/CMakeLists.txt" OR NOT EXISTS "${_tagwire_source}/lib/xmlparse.c")
    message(FATAL_ERROR "TAGWIRE_EXPAT_SOURCE_DIR=${TAGWIRE_EXPAT_SOURCE_DIR} holds no Expat "
        "source tree (CMakeLists.txt and lib/xmlparse.c); scripts/expat --source prints one.")
endif()

# Debian's revision, read from the packaging beside the upstream tree; plain upstream
# sources name their release only.
set(TAGWIRE_EXPAT_ORIGIN "")
foreach(_changelog "${_tagwire_source}/debian/changelog" "${_tagwire_source}/../debian/changelog")
    if(NOT TAGWIRE_EXPAT_ORIGIN AND EXISTS "${_changelog}")
        file(STRINGS "${_changelog}" _line LIMIT_COUNT 1)
        if(_line MATCHES "^expat \\(([^)]+)\\)")
            set(TAGWIRE_EXPAT_ORIGIN "Debian source package expat ${CMAKE_MATCH_1}")
        endif()
    endif()
endforeach()
if(NOT TAGWIRE_EXPAT_ORIGIN)
    file(STRINGS "${_tagwire_source}/lib/expat.h" _line
         REGEX "^#[ \t]*define[ \t]+XML_(MAJOR|MINOR|MICRO)_VERSION[ \t]")
    string(REGEX REPLACE "[^;]*_VERSION[ \t]+([0-9]+)" "\\1" _line "${_line}")
    string(REPLACE ";" "." _line "${_line}")
    set(TAGWIRE_EXPAT_ORIGIN "Expat ${_line} source tree")
endif()

set(_tagwire_bundled_build "${CMAKE_CURRENT_BINARY_DIR}/expat-bundled/build")
set(_tagwire_bundled_prefix "${CMAKE_CURRENT_BINARY_DIR}/expat-bundled/prefix")
set(_tagwire_bundled_args
    -G "${CMAKE_GENERATOR}"
    "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_INSTALL_PREFIX=${_tagwire_bundled_prefix}"
    -DCMAKE_INSTALL_LIBDIR=lib
    # Expat 2.5's CMakeLists states a minimum that CMake 4 no longer accepts.
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DEXPAT_SHARED_LIBS=OFF
    -DEXPAT_CHAR_TYPE=char
    -DEXPAT_DTD=ON
    -DEXPAT_GE=ON
    -DEXPAT_NS=ON
    -DEXPAT_BUILD_TOOLS=OFF
    -DEXPAT_BUILD_EXAMPLES=OFF
    -DEXPAT_BUILD_TESTS=OFF
    -DEXPAT_BUILD_DOCS=OFF
    -DEXPAT_BUILD_FUZZERS=OFF
    -DEXPAT_BUILD_PKGCONFIG=OFF
    # arc4random came with glibc 2.36, which would lift the wheel's glibc floor; getrandom
    # (glibc 2.25) seeds the hash salt instead.
    -DEXPAT_WITH_ARC4RANDOM=OFF
    -DEXPAT_WITH_ARC4RANDOM_BUF=OFF
    -DHAVE_ARC4RANDOM=0
    -DHAVE_ARC4RANDOM_BUF=0
    -DEXPAT_WITH_LIBBSD=OFF)
message(STATUS "Building the bundled Expat (${TAGWIRE_EXPAT_ORIGIN}) from ${_tagwire_source}")
foreach(_step configure build install)
    if(_step STREQUAL "configure")
        set(_command "${CMAKE_COMMAND}" -S "${_tagwire_source}" -B "${_tagwire_bundled_build}"
            ${_tagwire_bundled_args})
    elseif(_step STREQUAL "build")
        set(_command "${CMAKE_COMMAND}" --build "${_tagwire_bundled_build}")
    else()
        set(_command "${CMAKE_COMMAND}" --install "${_tagwire_bundled_build}")
    endif()
    execute_process(COMMAND ${_command} RESULT_VARIABLE _status
        OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR "The bundled Expat failed to ${_step} (${_tagwire_source}):\n${_log}")
    endif()
endforeach()
# A rebuild follows any change to the source tree's files; the configure step reruns it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tagwire_source}/lib/xmlparse.c")

unset(_tagwire_source)
unset(_tagwire_bundled_build)
unset(_tagwire_bundled_args)
unset(_changelog)
unset(_line)
unset(_step)
unset(_command)
unset(_status)
unset(_log)
