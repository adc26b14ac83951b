# Helpers shared by the scripts in this folder; sourced, not run.

TAGWIRE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off

# find_cpython 3.9: prints the path of an installed CPython 3.9, or fails.
# pyenv's interpreters come first; a pythonX.Y on PATH is the fallback.
find_cpython() {
    local want=$1 pyenv=pyenv candidate prefix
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

# The keys of Debian's uploaders, developers and maintainers (package debian-keyring).
DEBIAN_UPLOADER_KEYRINGS=(/usr/share/keyrings/debian-keyring.gpg /usr/share/keyrings/debian-maintainers.gpg)

# check_source_signature FILE.dsc: checks the signature of a Debian source package's .dsc,
# which holds the checksums of its tarballs, against the keys of Debian's uploaders. Says who
# signed it on standard error; otherwise says why not, with gpgv's own account, and fails.
check_source_signature() {
    local dsc=$1 name keyring keyrings=() out signer
    name=$(basename "$dsc")
    for keyring in "${DEBIAN_UPLOADER_KEYRINGS[@]}"; do
        [ -f "$keyring" ] && keyrings+=(--keyring "$keyring")
    done
    if [ ${#keyrings[@]} -eq 0 ] || ! command -v gpgv >/dev/null 2>&1; then
        printf '%s\n' "cannot check the signature of $name: it needs gpgv and the keys of Debian's" \
            "uploaders (${DEBIAN_UPLOADER_KEYRINGS[*]}); scripts/setup-system --wheel installs them" >&2
        return 1
    fi
    if ! out=$(gpgv "${keyrings[@]}" "$dsc" 2>&1); then
        printf '%s\n' "$out" >&2
        printf '%s\n' "the signature of $name does not verify against the keys of Debian's uploaders" \
            "(${DEBIAN_UPLOADER_KEYRINGS[*]}): the source is refused" >&2
        return 1
    fi
    signer=$(printf '%s\n' "$out" | sed -n 's/^gpgv: Good signature from //p' | head -n 1)
    echo "$name: good signature from ${signer:-an uploader}" >&2
}
