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

# fresh_venv PYTHON DIR [RUNNER...]: a new, empty virtual environment at DIR, made by PYTHON
# run through RUNNER when given (scripts/sid-root --run, for an interpreter of that root).
fresh_venv() {
    local python=$1 dir=$2
    shift 2
    rm -rf "$dir"
    "$@" "$python" -m venv "$dir"
}

# machine_apt_sources KIND HERE THERE: the machine's apt sources for release HERE (and its
# -updates and -security suites), in one-line form, renamed to THERE, as lines of type KIND
# (deb or deb-src). Both source formats are read: deb822 (*.sources) and one-line (*.list).
machine_apt_sources() {
    local kind=$1 here=$2 suite=$3
    local files=() f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v here="$here" -v there="$suite" -v kind="$kind" '
        function renamed(s) {
            if (s == here) return there
            if (index(s, here "-") == 1) return there substr(s, length(here) + 1)
            return ""
        }
        function emit(types, uris, suites, comps, opts,    nt, nu, ns, t, u, s, i, j, k, r, T, U, S) {
            nt = split(types, T, " "); nu = split(uris, U, " "); ns = split(suites, S, " ")
            for (i = 1; i <= nt; i++) {
                if (T[i] != "deb" && T[i] != "deb-src") continue
                for (j = 1; j <= nu; j++)
                    for (k = 1; k <= ns; k++)
                        if ((r = renamed(S[k])) != "" && !seen[U[j] " " r " " comps]++)
                            print kind " " (opts == "" ? "" : "[" opts "] ") U[j] " " r " " comps
            }
        }
        function flush() {
            if (types != "" && enabled != "no")
                emit(types, uris, suites, comps, signed == "" ? "" : "signed-by=" signed)
            types = uris = suites = comps = signed = enabled = ""
        }
        FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
        /^[ \t]*#/ { next }
        deb822 && /^[ \t]*$/ { flush(); next }
        deb822 {
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
            if (key == "types") types = $0
            else if (key == "uris") uris = $0
            else if (key == "suites") suites = $0
            else if (key == "components") comps = $0
            else if (key == "signed-by" && $0 ~ /^\//) signed = $0
            else if (key == "enabled") enabled = tolower($0)
            next
        }
        $1 == "deb" || $1 == "deb-src" {
            opts = ""
            if ($2 ~ /^\[/) {
                type = $1; line = $0; sub(/^deb(-src)?[ \t]+\[/, "", line)
                opts = substr(line, 1, index(line, "]") - 1)
                sub(/^[^\]]*\][ \t]*/, "", line); $0 = type " " line
            }
            comps = $4; for (i = 5; i <= NF; i++) comps = comps " " $i
            emit($1, $2, $3, comps, opts)
        }
        END { flush() }
    ' "${files[@]}"
}

# The CPythons that come from Debian sid's packages, inside the root that scripts/sid-root
# makes, rather than from pyenv.
SID_CPYTHONS=(3.14 3.15)

# sid_cpython 3.14: whether that CPython is one of the root's; prints its path there.
sid_cpython() {
    local version
    for version in "${SID_CPYTHONS[@]}"; do
        [ "$1" = "$version" ] && { echo "/usr/bin/python$version"; return 0; }
    done
    return 1
}

# enter_sid_root 3.14: for a CPython of the sid root, makes the root if need be and sets
# sid_root (its folder here), sid_python (the interpreter's path inside) and sid_run (the
# command that runs the rest of its line inside); fails, scripts/sid-root having said why,
# when the root cannot be had.
enter_sid_root() {
    sid_python=$(sid_cpython "$1") || return 1
    sid_root=$("$TAGWIRE_ROOT/scripts/sid-root") || return 1
    sid_run=("$TAGWIRE_ROOT/scripts/sid-root" --run)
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
