# Helpers for the scripts that take packages from another Debian release than the machine's,
# through a private apt configuration; sourced, not run.
#
# private_apt DIR readies DIR as apt's private sources, pinning, package lists, cache and
# installed-package state, and sets the array apt_options that points apt-get and apt-cache
# there; the machine's own apt settings (apt.conf.d, a proxy say) and keys still apply, and
# the machine's package lists and state stay untouched. The caller writes DIR/sources.list,
# for instance from machine_apt_sources (lib.sh).

# The machine's release (bookworm, trixie, ...); fails without /etc/os-release or apt-get.
debian_release() {
    local release
    release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] && command -v apt-get >/dev/null 2>&1 || return 1
    echo "$release"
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
