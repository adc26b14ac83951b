# Builds the Expat source tree at TAGWIRE_EXPAT_SOURCE_DIR (scripts/expat --source) into a
# static, position-independent library under this build tree, at configure time, so that
# every probe of TagwireExpat.cmake runs against it as against any installed prefix.
# Sets _tagwire_bundled_prefix (where it is installed) and TAGWIRE_EXPAT_ORIGIN (the Expat
# release and, for Debian's source package, its revision, and tagwire's patches applied to
# it). Included by TagwireExpat.cmake.

get_filename_component(_tagwire_source "${TAGWIRE_EXPAT_SOURCE_DIR}" ABSOLUTE)
if(NOT EXISTS "${_tagwire_source}/CMakeLists.txt" OR NOT EXISTS "${_tagwire_source}/lib/xmlparse.c")
    message(FATAL_ERROR "TAGWIRE_EXPAT_SOURCE_DIR=${TAGWIRE_EXPAT_SOURCE_DIR} holds no Expat "
        "source tree (CMakeLists.txt and lib/xmlparse.c); scripts/expat --source prints one.")
endif()

# The release, from the header; Debian's revision, read from the packaging beside the
# upstream tree; plain upstream sources name their release only.
file(STRINGS "${_tagwire_source}/lib/expat.h" _line
     REGEX "^#[ \t]*define[ \t]+XML_(MAJOR|MINOR|MICRO)_VERSION[ \t]")
string(REGEX REPLACE "[^;]*_VERSION[ \t]+([0-9]+)" "\\1" _tagwire_release "${_line}")
string(REPLACE ";" "." _tagwire_release "${_tagwire_release}")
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
    set(TAGWIRE_EXPAT_ORIGIN "Expat ${_tagwire_release} source tree")
endif()

# tagwire's own patches, applied to a copy of the tree in this build tree (the fetched tree
# stays as it was fetched). One that does not apply stops the build: a silently unpatched
# Expat would differ from what the tests and tagwire.expat_origin say.
option(TAGWIRE_EXPAT_PATCHES
    "apply cmake/patches/ to the bundled Expat (OFF only to measure Expat as fetched)" ON)
set(_tagwire_patches "")
if(TAGWIRE_EXPAT_PATCHES)
    set(_tagwire_patches "${CMAKE_CURRENT_LIST_DIR}/patches/expat-positions.patch")
endif()
set(_tagwire_tree "${CMAKE_CURRENT_BINARY_DIR}/expat-bundled/source")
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
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    # Expat's hot loops ran up to a third faster or slower as a link happened to place its
    # functions within a 64-byte line; aligned to one, they run alike in every build.
    list(APPEND _tagwire_bundled_args -DCMAKE_C_FLAGS=-falign-functions=64)
endif()

# What the library is built from: the source's files, the patches, the compiler and the
# options above. When any of it changes, the copy and Expat's build start afresh; timestamps
# cannot tell, since a newly fetched source keeps its release's dates and an unpatched copy
# is older than a patched one.
set(_tagwire_stamp "${TAGWIRE_EXPAT_ORIGIN}\n${_tagwire_source}\n${_tagwire_bundled_args}\n")
file(GLOB_RECURSE _tagwire_inputs "${_tagwire_source}/lib/*" "${_tagwire_source}/CMakeLists.txt")
list(SORT _tagwire_inputs)
foreach(_input ${_tagwire_inputs} ${_tagwire_patches})
    file(SHA256 "${_input}" _hash)
    string(APPEND _tagwire_stamp "${_hash} ${_input}\n")
endforeach()
set(_tagwire_stamp_file "${CMAKE_CURRENT_BINARY_DIR}/expat-bundled/inputs")
set(_tagwire_old_stamp "")
if(EXISTS "${_tagwire_stamp_file}")
    file(READ "${_tagwire_stamp_file}" _tagwire_old_stamp)
endif()
if(NOT _tagwire_old_stamp STREQUAL _tagwire_stamp OR NOT EXISTS "${_tagwire_tree}")
    file(REMOVE_RECURSE "${_tagwire_tree}" "${_tagwire_bundled_build}" "${_tagwire_bundled_prefix}"
         "${_tagwire_stamp_file}")
    file(COPY "${_tagwire_source}/" DESTINATION "${_tagwire_tree}")
    if(_tagwire_patches)
        find_program(TAGWIRE_PATCH_EXECUTABLE patch)
        if(NOT TAGWIRE_PATCH_EXECUTABLE)
            message(FATAL_ERROR "The bundled Expat needs the program patch to apply tagwire's "
                "patches (cmake/patches/): apt-get install patch, or dnf install patch.")
        endif()
    endif()
    foreach(_patch ${_tagwire_patches})
        # No fuzz: a hunk whose context has changed is refused, not placed by guesswork.
        execute_process(COMMAND "${TAGWIRE_PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0
                --no-backup-if-mismatch --reject-file=- -d "${_tagwire_tree}" -i "${_patch}"
            RESULT_VARIABLE _status OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
        if(NOT _status EQUAL 0)
            message(FATAL_ERROR "tagwire's patch ${_patch} does not apply to Expat "
                "${_tagwire_release} (${TAGWIRE_EXPAT_ORIGIN}, ${_tagwire_source}); "
                "the patch needs updating for this Expat:\n${_log}")
        endif()
    endforeach()
endif()
foreach(_patch ${_tagwire_patches})
    get_filename_component(_name "${_patch}" NAME_WE)
    string(APPEND TAGWIRE_EXPAT_ORIGIN ", with tagwire's patch ${_name}")
endforeach()
# Any change to these reruns the configure step, and so the comparison above.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tagwire_inputs} ${_tagwire_patches})

message(STATUS "Building the bundled Expat (${TAGWIRE_EXPAT_ORIGIN}) from ${_tagwire_source}")
foreach(_step configure build install)
    if(_step STREQUAL "configure")
        set(_command "${CMAKE_COMMAND}" -S "${_tagwire_tree}" -B "${_tagwire_bundled_build}"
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
# Written last: a build that failed half-way starts afresh next time.
file(WRITE "${_tagwire_stamp_file}" "${_tagwire_stamp}")

unset(_tagwire_source)
unset(_tagwire_release)
unset(_tagwire_patches)
unset(_tagwire_tree)
unset(_tagwire_inputs)
unset(_tagwire_stamp)
unset(_tagwire_stamp_file)
unset(_tagwire_old_stamp)
unset(_input)
unset(_hash)
unset(_patch)
unset(_name)
unset(_tagwire_bundled_build)
unset(_tagwire_bundled_args)
unset(_changelog)
unset(_line)
unset(_step)
unset(_command)
unset(_status)
unset(_log)
