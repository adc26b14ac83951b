"""Keeps the interpreter's own XML modules out of every process started with this folder on
PYTHONPATH: the documentation's example programs as the suite runs them, and the bench's
Dask mode, workers included (they inherit the environment).

dask.distributed imports xml.etree.ElementTree when it loads, for a helper of its own test
suite that nothing here calls. That name and its parents become empty placeholders, so the
import succeeds and loads nothing; every other module of the xml package, and the modules
that load it, can no longer be imported at all."""

import sys
import types

for _name in ("xml", "xml.etree", "xml.etree.ElementTree"):
    sys.modules[_name] = types.ModuleType(_name, "an empty placeholder (tests/xml_free)")
for _name in ("plistlib", "xmlrpc"):
    sys.modules[_name] = None  # importing it raises ImportError
