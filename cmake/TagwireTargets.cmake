# Settings shared by every extension module this project builds.

# tagwire_extension_settings(<target>): hidden symbols with PyInit_<target> the only
# export, the project's warnings, and the assert/sanitizer switches.
function(tagwire_extension_settings target)
    set_target_properties(${target} PROPERTIES
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)

    # Visibility covers our own code only; the version script also hides whatever
    # static libraries and the toolchain link in.
    if(CMAKE_SYSTEM_NAME MATCHES "Linux|BSD|GNU")
        set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
        file(WRITE "${map}" "{\n  global: PyInit_${target};\n  local: *;\n};\n")
        target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
    endif()

    # An Expat taken from TAGWIRE_EXPAT_PREFIX is loaded from there, without LD_LIBRARY_PATH.
    if(TAGWIRE_EXPAT_RPATH)
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "${TAGWIRE_EXPAT_RPATH}")
    endif()

    if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" OR CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion)
        # g++ before 14 flags members left out of a designated initializer, which C++20
        # value-initializes; the static tables rely on that.
        target_compile_options(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
        if(TAGWIRE_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()

    # Comes after the build type's -DNDEBUG on the command line, so it wins.
    if(TAGWIRE_ASSERTS OR TAGWIRE_SANITIZE)
        target_compile_options(${target} PRIVATE -UNDEBUG)
    endif()

    if(TAGWIRE_SANITIZE STREQUAL "thread")
        set(flags -fsanitize=thread)
    elseif(TAGWIRE_SANITIZE)
        set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    endif()
    if(TAGWIRE_SANITIZE)
        target_compile_options(${target} PRIVATE ${flags} -fno-omit-frame-pointer -O1 -g)
        target_link_options(${target} PRIVATE ${flags})
    endif()
endfunction()
