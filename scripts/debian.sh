# Helpers for the scripts that take packages from another Debian release than the machine's,
# through a private apt configuration; sourced, not run.
#
# private_apt DIR readies DIR as apt's private sources, pinning, package lists, cache and
# installed-package state, and sets the array apt_options that points apt-get and apt-cache
# there; the machine's own apt settings (apt.conf.d, a proxy say) and keys still apply, and
# the machine's package lists and state stay untouched. The caller writes DIR/sources.list,
# for instance from debian_sources.

# The machine's release (bookworm, trixie, ...); fails without /etc/os-release or apt-get.
debian_release() {
    local release
    release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] && command -v apt-get >/dev/null 2>&1 || return 1
    echo "$release"
}

# debian_sources KIND HERE THERE: the machine's sources for release HERE (and its -updates and
# -security suites), in one-line form, renamed to release THERE, as lines of type KIND (deb or
# deb-src). Both source formats are read: deb822 (*.sources) and one-line (*.list).
debian_sources() {
    local kind=$1 here=$2 there=$3
    local files=() f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v here="$here" -v there="$there" -v kind="$kind" '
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

private_apt() {
    local dir=$1
    mkdir -p "$dir"/{sources.list.d,preferences.d,state/lists/partial,cache/archives/partial}
    : >"$dir/status"
    apt_options=(
        -o "Dir::Etc::SourceList=$dir/sources.list"
        -o "Dir::Etc::SourceParts=$dir/sources.list.d"
        -o "Dir::Etc::Preferences=$dir/preferences"
        -o "Dir::Etc::PreferencesParts=$dir/preferences.d"
        -o "Dir::State=$dir/state"
        -o "Dir::State::status=$dir/status"
        -o "Dir::Cache=$dir/cache"
        -o "APT::Sandbox::User=$(id -un)"
    )
}
