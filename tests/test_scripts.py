"""Every script under scripts/ answers --help with its usage, and does nothing else."""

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
