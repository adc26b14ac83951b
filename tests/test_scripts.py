"""Every script under scripts/ answers --help with its usage, and does nothing else; the
signature check of the Expat source that the release wheels bundle."""

import glob
import os
import stat
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")
# Sourced by the others, not run.
LIBRARIES = {"lib.sh", "debian.sh"}


def scripts():
    names = sorted(os.listdir(SCRIPTS))
    return [name for name in names if name not in LIBRARIES]


def test_every_script_is_executable():
    for name in scripts():
        assert os.stat(os.path.join(SCRIPTS, name)).st_mode & stat.S_IXUSR, name


@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("name", scripts())
def test_help_prints_usage_and_runs_nothing(tmp_path, name, flag):
    # Anything a script would run to do its work leaves a mark instead.
    marks = tmp_path / "ran"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("apt-get", "apt-cache", "sudo", "dpkg-query", "pip", "cmake", "pyenv"):
        fake = bin_dir / tool
        fake.write_text('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (tool, marks))
        fake.chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "")))
    done = subprocess.run([os.path.join(SCRIPTS, name), flag], env=env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert not marks.exists(), marks.read_text()
    usage = done.stdout
    # The usage names the script, as the header comment that it prints does.
    assert "scripts/" + name in usage, usage
    assert not usage.startswith("#")


# (how the .dsc is changed, the keyrings the check may use, its verdict, what it says)
SIGNATURE_CASES = {
    "as signed": (None, None, 0, "good signature from"),
    "altered": ((b"\nVersion: ", b"\nVersion: 9"), None, 1, "BAD signature"),
    "no keyring": (None, ["/nonexistent/debian-keyring.gpg"], 1, "scripts/setup-system --wheel"),
}


@pytest.mark.parametrize("change, keyrings, status, says", SIGNATURE_CASES.values(),
                         ids=SIGNATURE_CASES)
def test_source_signature_is_checked(tmp_path, change, keyrings, status, says):
    dsc = tmp_path / "expat.dsc"
    if keyrings is None:
        fetched = sorted(glob.glob(os.path.join(ROOT, "build", "expat", "source-*", "apt",
                                                "debs", "expat_*.dsc")))
        if not fetched:
            pytest.skip("no Expat source package fetched here (scripts/expat --source)")
        if not os.path.isfile("/usr/share/keyrings/debian-keyring.gpg"):
            pytest.skip("debian-keyring is not installed (scripts/setup-system --wheel)")
        with open(fetched[-1], "rb") as f:
            text = f.read()
        if change:
            assert change[0] in text
            text = text.replace(*change, 1)
        dsc.write_bytes(text)
    else:
        dsc.write_bytes(b"Format: 3.0 (quilt)\nSource: expat\n")
    command = 'source "$1"; shift; [ $# -eq 1 ] || DEBIAN_UPLOADER_KEYRINGS=("${@:2}")\n' \
              'check_source_signature "$1"'
    done = subprocess.run(["bash", "-c", command, "bash", os.path.join(SCRIPTS, "lib.sh"),
                           str(dsc), *(keyrings or [])],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == status, done.stderr
    assert says in done.stderr
    if status:
        assert "refused" in done.stderr or "cannot check" in done.stderr
