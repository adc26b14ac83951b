"""Allocation failure: a small parse (handlers, buffered text, interning, sub-parsers,
unknown encodings) runs once per allocation it makes, with that allocation failing, and once
with every allocation from there on failing. Each run ends in success with the events of an
undisturbed run, or in MemoryError (or an exception that one turned into: Expat's out-of-memory
ExpatError, "XML_ParserCreate failed"), never in a crash, a leak or a wrong result.

The sweep runs in a child interpreter: failing allocations would otherwise hit pytest itself.
"""

import json
import os
import subprocess
import sys

import pytest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi cannot fail allocations", allow_module_level=True)
if sys.version_info >= (3, 11):
    # Their own error paths fail first: 3.12 and 3.13.0 crash in PyFunction_NewWithQualName
    # when an allocation fails while making a function, and 3.11 returns NULL from a Python
    # function without an exception. The sweep would measure the interpreter, not this module.
    pytest.skip(
        "CPython 3.11+ does not survive injected allocation failures itself",
        allow_module_level=True,
    )

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The child: SCENARIO names one of the parses below. It prints one JSON line per step.
CHILD = r"""
import gc, io, json, re, sys
import _testcapi
import tagwire

SCENARIO = sys.argv[1]
NO_MEMORY = 1  # XML_ERROR_NO_MEMORY
LOOKED_UP = r"object has no attribute '(read|decode|reset)'$"

DOC = (b"<?xml version='1.0'?><!DOCTYPE doc [<!ELEMENT doc (a|b)*><!ATTLIST doc x CDATA 'd'>"
       b"<!ENTITY e 'ent'><!ENTITY ext SYSTEM 'ext'>]>"
       b"<doc n='1'>text &amp; &e; more<a k='v'/><!-- c --><?pi x?><![CDATA[cd]]>&ext;</doc>")


def record(p, events, names):
    def make(name):
        def handler(*args):
            events.append((name, args))
            return 1
        return handler
    for name in names:
        setattr(p, name, make(name))


ALL = ["StartElementHandler", "EndElementHandler", "CharacterDataHandler", "CommentHandler",
       "ProcessingInstructionHandler", "StartCdataSectionHandler", "EndCdataSectionHandler",
       "ElementDeclHandler", "AttlistDeclHandler", "EntityDeclHandler", "XmlDeclHandler",
       "StartDoctypeDeclHandler", "EndDoctypeDeclHandler"]


def buffered_intern():
    events = []
    p = tagwire.ParserCreate(intern={})
    p.buffer_text = True
    record(p, events, ALL)
    p.Parse(DOC, True)
    return events


def namespaces_ordered():
    events = []
    p = tagwire.ParserCreate(namespace_separator="}")
    p.ordered_attributes = p.specified_attributes = True
    record(p, events, ["StartElementHandler", "EndElementHandler", "StartNamespaceDeclHandler",
                       "EndNamespaceDeclHandler", "CharacterDataHandler"])
    p.Parse(b"<n:doc xmlns:n='urn:n' xmlns='urn:d' n:a='1' b='2'><e n:c='3'>t</e></n:doc>", True)
    return events


def sub_parser():
    events = []
    p = tagwire.ParserCreate()
    p.buffer_text = True
    record(p, events, ["StartElementHandler", "CharacterDataHandler"])

    def external(context, base, system_id, public_id):
        sub = p.ExternalEntityParserCreate(context)
        sub.Parse(b"<in a='b'>entity text</in>", True)
        return 1

    p.ExternalEntityRefHandler = external
    p.Parse(DOC, True)
    return events


def unknown_encoding_by_file():
    events = []
    p = tagwire.ParserCreate()
    record(p, events, ["StartElementHandler", "CharacterDataHandler", "XmlDeclHandler"])
    p.ParseFile(io.BytesIO(b"<?xml version='1.0' encoding='cp1252'?><doc a='\x80'>\x93q\x94</doc>"))
    return events


def default_handler_latin1():
    # Expat hands one long converted token to the default handler in several calls, and
    # reports a document type without internal subset only at its closing '>'.
    events = []
    p = tagwire.ParserCreate("iso-8859-1")
    record(p, events, ["DefaultHandler", "StartDoctypeDeclHandler", "NotStandaloneHandler"])
    p.Parse(b"<?xml version='1.0' standalone='no'?><!DOCTYPE doc SYSTEM 'doc.dtd'>"
            b"<doc>" + b"\xe9" * 3000 + b"</doc>", True)
    return events


def failing_handler():
    # The failure path: a traceback entry, Expat stopped, every handler slot emptied.
    events = []
    p = tagwire.ParserCreate()
    record(p, events, ["StartElementHandler"])

    def text(data):
        raise KeyError(data)

    p.CharacterDataHandler = text
    try:
        p.Parse(b"<doc><a/>text<b/></doc>", True)
    except KeyError:
        events.append(("raised", ()))
    events.append(("handlers", tuple(getattr(p, n) for n in ALL)))
    return events


def lazy_attributes():
    # Mappings made, read value by value, as a whole and by repr, and kept past the parser.
    p = tagwire.EventParser(("start", "end", "text"), lazy_attributes=True, intern={})
    p.feed(DOC)
    p.close()
    events = []
    for event, value in p.read_events():
        if event == "start":
            name, attributes = value
            value = (name, [attributes[k] for k in attributes], dict(attributes), repr(attributes))
        events.append((event, value))
    return events


run = globals()[SCENARIO]


def attempt(start, stop):
    _testcapi.set_nomemory(start, stop)
    try:
        result = run()
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return e
    _testcapi.remove_mem_hooks()
    return result


def describe(outcome):
    if not isinstance(outcome, BaseException):
        return "ok" if outcome == expected else "wrong result: %r" % (outcome,)
    if isinstance(outcome, MemoryError):
        return "MemoryError"
    if isinstance(outcome, tagwire.ExpatError) and outcome.code == NO_MEMORY:
        return "ExpatError(no memory)"
    if type(outcome) is RuntimeError and str(outcome) == "XML_ParserCreate failed":
        return "XML_ParserCreate failed"
    # The interpreter's attribute lookup can report a failed allocation as a missing
    # attribute; every object here has the attributes the module asks for.
    if type(outcome) is AttributeError and re.search(LOOKED_UP, str(outcome)):
        return "lookup lost its MemoryError"
    return "unexpected %s: %s" % (type(outcome).__name__, outcome)


def settled_blocks():
    # The interpreter's type cache keeps the names it was last asked for (3.10+), whichever
    # code asked: emptied, it holds no block on either side of a measurement.
    gc.collect()
    sys._clear_type_cache()
    return sys.getallocatedblocks()


def measure(start, stop):
    before = settled_blocks()
    outcome = attempt(start, stop)
    what = describe(outcome)
    del outcome
    return what, settled_blocks() - before


def step(start, single):
    stop = start + 1 if single else 0
    what, grew = measure(start, stop)
    # A cache that fills once grows once; a leak grows on every repeat.
    for _ in range(2):
        if grew <= baseline:
            break
        grew = min(grew, measure(start, stop)[1])
    grew = grew - baseline if counting else 0
    print(json.dumps({"start": start, "single": single, "outcome": what, "grew": grew}))
    sys.stdout.flush()
    return what


expected = run()
for _ in range(3):
    run()  # warm caches, so that a step's growth is its own
counting = sys.getallocatedblocks() != 0
# What a step keeps when nothing fails (the measuring itself), taken off every step.
baseline = min(measure(10**9, 0)[1] for _ in range(3))
# Every allocation from start on fails, until start is past the parse's last allocation ...
total = 1
while step(total, single=False) != "ok":
    total += 1
    if total > 20000:
        raise SystemExit("the sweep did not end")
# ... then each of those allocations fails alone.
for start in range(1, total):
    step(start, single=True)
"""

SCENARIOS = ["buffered_intern", "namespaces_ordered", "sub_parser", "unknown_encoding_by_file",
             "default_handler_latin1", "failing_handler", "lazy_attributes"]
DOCUMENTED = {"ok", "MemoryError", "ExpatError(no memory)", "XML_ParserCreate failed",
              "lookup lost its MemoryError"}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_each_failing_allocation_ends_cleanly(scenario):
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CHILD, scenario],
        capture_output=True, text=True, timeout=600, cwd=TESTS_DIR,
    )
    steps = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    last = steps[-1] if steps else None
    assert proc.returncode == 0, (
        f"child ended with status {proc.returncode} after {last}\n{proc.stderr[-4000:]}"
    )
    wrong = [s for s in steps if s["outcome"] not in DOCUMENTED]
    assert not wrong, wrong[:10]
    # Both kinds of sweep ran to the end and failed something along the way.
    for single in (True, False):
        kind = [s for s in steps if s.get("single") is single]
        assert len(kind) > 20 and any(s["outcome"] != "ok" for s in kind)
    leaked = [s for s in steps if s["grew"] > 0]
    assert not leaked, leaked[:10]
