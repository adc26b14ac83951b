"""Faults that the fuzzer, the sanitizer build and the allocation-failure sweep found, each
kept as the smallest program that showed it, and every saved fuzzer input replayed.

A crash takes the interpreter down, so the programs that crashed run in a child process:
the test then fails with the child's output instead of ending the whole run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import tagwire

FUZZ_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz")
CRASHERS = os.path.join(FUZZ_DIR, "crashers")


def run_child(code):
    """Runs code in a child interpreter (same environment, so same sanitizers); returns stdout."""
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# Expat calls some callbacks without checking them for null at that moment, so a slot emptied
# while Expat runs must not leave it a null callback: the default handler is called once per
# buffer-full of one converted token (any input that is not UTF-8, e.g. Latin-1 or UTF-16), and
# the start of a document type without internal subset is reported only at its closing '>',
# which may arrive in a later Parse call.
EMPTIED_WHILE_PARSING = {
    "default-sets-itself-None": """
        p = tagwire.ParserCreate("iso-8859-1")
        calls = []
        def default(s):
            calls.append(s)
            if len(s) > 100:
                p.DefaultHandler = None
        p.DefaultHandler = default
        p.Parse(b"<doc>" + b"\\xe9" * 5000 + b"</doc>", True)
        assert calls[0] == "<doc>" and set(calls[1]) == {"\\xe9"}, calls[:2]
        assert len(calls) == 2
    """,
    "default-expand-sets-itself-None-utf16": """
        p = tagwire.ParserCreate()
        calls = []
        def default(s):
            calls.append(s)
            if len(s) > 100:
                p.DefaultHandlerExpand = None
        p.DefaultHandlerExpand = default
        p.Parse(("<doc>" + "x" * 5000 + "</doc>").encode("utf-16"), True)
        assert len(calls) == 2
    """,
    "default-raises-in-long-token": """
        p = tagwire.ParserCreate("iso-8859-1")
        def default(s):
            if len(s) > 100:
                raise KeyError("stop")
        p.DefaultHandler = default
        try:
            p.Parse(b"<doc>" + b"\\xe9" * 5000 + b"</doc>", True)
        except KeyError:
            pass
        else:
            raise AssertionError("the handler's exception was lost")
        assert p.DefaultHandler is None
    """,
    "not-standalone-clears-start-doctype": """
        p = tagwire.ParserCreate()
        seen = []
        def not_standalone():
            p.StartDoctypeDeclHandler = None
            return 1
        p.StartDoctypeDeclHandler = lambda *args: seen.append(args)
        p.NotStandaloneHandler = not_standalone
        p.Parse(b'<!DOCTYPE doc SYSTEM "doc.dtd">', False)
        p.Parse(b"<doc/>", True)
        assert seen == [], seen
    """,
    "doctype-start-emptied-between-parse-calls": """
        p = tagwire.ParserCreate()
        seen = []
        p.StartDoctypeDeclHandler = lambda *args: seen.append(args)
        p.Parse(b'<!DOCTYPE doc SYSTEM "doc.dtd"', False)
        p.StartDoctypeDeclHandler = None  # no handler runs now, but the document is open
        p.Parse(b"><doc/>", True)
        assert seen == [], seen
    """,
    "not-standalone-raises-after-doctype-name": """
        p = tagwire.ParserCreate()
        def not_standalone():
            raise KeyError("stop")
        p.StartDoctypeDeclHandler = lambda *args: None
        p.NotStandaloneHandler = not_standalone
        try:
            p.Parse(b'<!DOCTYPE doc SYSTEM "doc.dtd"><doc/>', True)
        except KeyError:
            pass
        else:
            raise AssertionError("the handler's exception was lost")
    """,
}


@pytest.mark.parametrize("case", sorted(EMPTIED_WHILE_PARSING))
def test_handler_emptied_while_expat_runs(case):
    run_child("import tagwire\n" + textwrap.dedent(EMPTIED_WHILE_PARSING[case]) + "\nprint('done')")


def test_saved_fuzzer_inputs_replay_cleanly():
    names = sorted(os.listdir(CRASHERS))
    assert names, "tests/fuzz/crashers/ holds the inputs that found faults"
    out = run_child(
        f"""
        import os, sys
        sys.path.insert(0, {FUZZ_DIR!r})
        import harness
        for name in {names!r}:
            with open(os.path.join({CRASHERS!r}, name), "rb") as f:
                harness.run_one(f.read())
            print(name)
        """
    )
    assert out.split() == names


class FailingRead:
    """read() hands out one block, then fails: ParseFile leaves that block's text buffered."""

    def __init__(self, first):
        self.first = first
        self.calls = 0

    def read(self, size):
        self.calls += 1
        if self.calls == 1:
            return self.first
        raise KeyError("read failed")


def test_feeding_from_a_flush_outside_parse_loses_no_text():
    # A flush made by a setter outside Parse runs the character handler while the parser is
    # idle. If that handler feeds the parser, the new text lands behind the text being
    # delivered; it must reach the handler (or the feed be refused), not vanish with it.
    p = tagwire.ParserCreate()
    p.buffer_text = True
    got = []
    fed = []

    def text(data):
        got.append(data)
        if data == "first":
            try:
                fed.append(p.Parse(b" more</doc>", True))
                fed.append(p.buffer_used)
            except RuntimeError:
                fed.append("refused")

    p.CharacterDataHandler = text
    with pytest.raises(KeyError):
        p.ParseFile(FailingRead(b"<doc>first"))
    assert p.buffer_used == len("first")
    p.buffer_text = False
    if fed == ["refused"]:
        assert got == ["first"]
    else:
        assert fed == [1, 0] and "".join(got) == "first more"


def test_creator_fed_inside_its_dtd_sub_parser_keeps_declarations_apart():
    # A sub-parser made with context None parses DTD text and shares the creator's DTD in
    # Expat, declaration in progress included. Feeding the idle creator from the sub-parser's
    # handler must not swallow or mix the sub-parser's declaration (or must be refused).
    p = tagwire.ParserCreate()
    p.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS)
    p.Parse(b"<!DOCTYPE d [", False)
    sub = p.ExternalEntityParserCreate(None)
    decls = []
    sub.ElementDeclHandler = lambda name, model: decls.append((name, model))
    fed = []

    def external(context, base, system_id, public_id):
        try:
            fed.append(p.Parse(b"<!ELEMENT x (y", False))
        except RuntimeError:
            fed.append("refused")
        return 1

    sub.ExternalEntityRefHandler = external
    sub.Parse(b"<!ENTITY % pe SYSTEM 'pe'><!ELEMENT a (b, %pe; c)>", True)
    assert fed in ([1], ["refused"])
    assert decls == [("a", (6, 0, None, ((4, 0, "b", ()), (4, 0, "c", ()))))]
