# Helpers shared by the scripts in this folder; sourced, not run.

TAGWIRE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
# Dependencies come as wheels only (the project itself is still built from its folder): where
# a package's newest release is a source distribution for some interpreter (hypothesis and
# mypy's helpers on free-threaded ones, whose native parts need a Rust toolchain and crates
# from outside), pip takes the newest release that has a wheel.
export PIP_ONLY_BINARY=:all:

# find_cpython 3.9: prints the path of an installed CPython 3.9, or fails.
# pyenv's interpreters come first; a pythonX.Y on PATH is the fallback. A version with a t
# (3.13t) is a free-threaded build (find_free_threaded).
find_cpython() {
    local want=$1 pyenv=pyenv candidate prefix
    [[ $want != *t ]] || { find_free_threaded "${want%t}"; return; }
    command -v pyenv >/dev/null 2>&1 || pyenv="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
    local candidates=()
    if prefix=$("$pyenv" prefix "$want" 2>/dev/null); then
        candidates+=("$prefix/bin/python")
    fi
    candidates+=("$(command -v "python$want" 2>/dev/null || true)")
    for candidate in "${candidates[@]}"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        # A pyenv shim exists even when that version is not installed: ask the interpreter.
        if [ "$("$candidate" -c 'import platform, sys; print(platform.python_implementation(), "%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "CPython $want" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# expat_header_version FILE: prints the Expat version that expat.h at FILE states (2.5.0).
expat_header_version() {
    [ -f "$1" ] && sed -E 's/^#[ \t]*define[ \t]+/#define /' "$1" | awk '
        $1 == "#define" && $2 ~ /^XML_(MAJOR|MINOR|MICRO)_VERSION$/ { v[$2] = $3 }
        END { if (length(v) != 3) exit 1
              print v["XML_MAJOR_VERSION"] "." v["XML_MINOR_VERSION"] "." v["XML_MICRO_VERSION"] }'
}

# fresh_venv PYTHON DIR: a new, empty virtual environment at DIR.
fresh_venv() {
    rm -rf "$2"
    "$1" -m venv "$2"
}

# find_free_threaded 3.13: prints the path of a free-threaded CPython 3.13 (3.13t), or fails:
# pyenv's if it has one, else the build that scripts/cpython keeps under build/cpython/, made
# first if need be (about two minutes). With TAGWIRE_CPYTHON_TSAN=1, its ThreadSanitizer build.
find_free_threaded() {
    local version=$1 pyenv=pyenv candidate prefix
    command -v pyenv >/dev/null 2>&1 || pyenv="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
    if [ -z "${TAGWIRE_CPYTHON_TSAN:-}" ] && prefix=$("$pyenv" prefix "${version}t" 2>/dev/null); then
        candidate=$prefix/bin/python${version}t
    else
        candidate=$("$TAGWIRE_ROOT/scripts/cpython" --version "$version" ${TAGWIRE_CPYTHON_TSAN:+--tsan}) || return 1
    fi
    [ -x "$candidate" ] && [ "$("$candidate" -c 'import sys, sysconfig; print("%d.%d" % sys.version_info[:2], sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null)" = "$version 1" ] || return 1
    echo "$candidate"
}
