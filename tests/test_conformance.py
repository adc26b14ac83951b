"""The W3C XML conformance suite, run through tagwire parsers.

Expat does not validate, so `valid` and `invalid` documents must parse and `not-wf` documents must
raise ExpatError. External entities (the DTD subset, parameter and general entities) are loaded
from files beside the referencing entity through ExternalEntityRefHandler and sub-parsers, the way
an application would, and documents with an OUTPUT file must reproduce it in canonical form.

Cases where Expat's own verdict differs from the catalog are listed by ID below. The list comes from
driving Expat's C API over the suite with the same entity-loading policy, so a case that moves in
or out of it points at the module, not at Expat.
"""

import os
import re
from pathlib import Path

import pytest

import tagwire


def _find_suite():
    """TAGWIRE_XMLCONF if set (empty: no suite), else shared/xmlconf beside the checkout."""
    if "TAGWIRE_XMLCONF" in os.environ:
        candidates = [os.environ["TAGWIRE_XMLCONF"]]
    else:
        here = Path(__file__).resolve().parent
        candidates = [here.parent.parent / "shared" / "xmlconf", "/work/shared/xmlconf"]
    for candidate in candidates:
        if candidate and (Path(candidate) / "xmlconf.xml").is_file():
            return Path(candidate)
    return None


SUITE = _find_suite()

# ---------------------------------------------------------------------------------------------
# Catalog reading. The catalogs are read with regular expressions on purpose: these tests must not
# depend on the parser under test to find out what to test.

_COMMENT = re.compile(rb"<!--.*?-->", re.S)
_ENTITY_DECL = re.compile(rb'<!ENTITY\s+([^\s%]+)\s+SYSTEM\s+"([^"]+)"\s*>')
_ENTITY_REF = re.compile(rb"&([\w.-]+);")
_TEST_TAG = re.compile(rb"<TEST\s([^>]*)>")
_ATTRIBUTE = re.compile(rb"""([\w:.-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_PREDEFINED = {"&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&apos;": "'"}


def _attributes(raw):
    out = {}
    for name, dq, sq in _ATTRIBUTE.findall(raw):
        value = (dq if dq or not sq else sq).decode("utf-8")
        for ref, char in _PREDEFINED.items():
            value = value.replace(ref, char)
        out[name.decode("ascii")] = value
    return out


class Case:
    def __init__(self, catalog, attrs):
        base = catalog.parent
        self.id = attrs["ID"]
        self.type = attrs["TYPE"]
        self.path = base / attrs["URI"]
        self.output = base / attrs["OUTPUT"] if attrs.get("OUTPUT") else None
        self.recommendation = attrs.get("RECOMMENDATION", "XML1.0")
        self.version = attrs.get("VERSION", "")
        self.edition = attrs.get("EDITION", "").split()

    @property
    def xml11(self):
        return self.recommendation in ("XML1.1", "NS1.1") or "1.1" in self.version.split()

    @property
    def uses_namespaces(self):
        # Namespace-specific cases are judged by a namespace-processing parser.
        return self.recommendation.startswith("NS1.0")


def read_catalog(suite):
    master = suite / "xmlconf.xml"
    text = _COMMENT.sub(b"", master.read_bytes())
    files = {name: value for name, value in _ENTITY_DECL.findall(text)}
    body = text[text.index(b"<TESTSUITE") :]
    cases = []
    for ref in _ENTITY_REF.findall(body):
        if ref not in files:
            continue
        catalog = suite / files[ref].decode("ascii")
        # A TEST element inside an external entity takes its base URI from that entity's file.
        for raw in _TEST_TAG.findall(_COMMENT.sub(b"", catalog.read_bytes())):
            cases.append(Case(catalog, _attributes(raw)))
    return cases


# ---------------------------------------------------------------------------------------------
# Running one document


def _resolve(base, system_id):
    # Every system identifier in the suite is a relative path.
    return Path(base).parent / system_id if base else Path(system_id)


def _entity_loader(parser):
    """ExternalEntityRefHandler for `parser`: parse the entity file with a sub-parser."""

    def load(context, base, system_id, public_id):
        path = _resolve(base, system_id)
        if not path.is_file():
            return 0
        sub = parser.ExternalEntityParserCreate(context)
        sub.ExternalEntityRefHandler = _entity_loader(sub)
        sub.SetBase(str(path))
        with open(path, "rb") as f:
            sub.ParseFile(f)
        return 1

    return load


def new_parser(case):
    parser = tagwire.ParserCreate(namespace_separator=" " if case.uses_namespaces else None)
    parser.SetBase(str(case.path))
    # Standalone documents' external subsets too: their OUTPUT files reflect them.
    parser.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS)
    parser.ExternalEntityRefHandler = _entity_loader(parser)
    return parser


def parse_case(case, parser=None):
    parser = parser or new_parser(case)
    with open(case.path, "rb") as f:
        return parser.ParseFile(f)


_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "\t": "&#9;", "\n": "&#10;",
            "\r": "&#13;"}
_ESCAPE = re.compile("[&<>\"\t\n\r]")


def _escape(text):
    return _ESCAPE.sub(lambda m: _ESCAPES[m.group()], text)


class Canonical:
    """James Clark's canonical form with notations, as the suite's OUTPUT files hold it."""

    def __init__(self, parser):
        self.parts = []
        self.doctype = None
        self.notations = {}
        parser.buffer_text = True
        parser.StartDoctypeDeclHandler = self.start_doctype
        parser.EndDoctypeDeclHandler = self.end_doctype
        parser.NotationDeclHandler = self.notation
        parser.StartElementHandler = self.start
        parser.EndElementHandler = self.end
        parser.CharacterDataHandler = self.text
        parser.ProcessingInstructionHandler = self.pi

    def start_doctype(self, name, system_id, public_id, has_internal_subset):
        self.doctype = name

    def end_doctype(self):
        # The declarations are complete here, after any processing instructions inside them.
        if not self.notations:
            return
        self.parts.append("<!DOCTYPE %s [\n" % self.doctype)
        for name in sorted(self.notations):
            public_id, system_id = self.notations[name]
            if public_id is None:
                self.parts.append("<!NOTATION %s SYSTEM '%s'>\n" % (name, system_id))
            elif system_id is None:
                self.parts.append("<!NOTATION %s PUBLIC '%s'>\n" % (name, public_id))
            else:
                self.parts.append("<!NOTATION %s PUBLIC '%s' '%s'>\n" % (name, public_id, system_id))
        self.parts.append("]>\n")

    def notation(self, name, base, system_id, public_id):
        self.notations[name] = (public_id, system_id)

    def start(self, name, attrs):
        self.parts.append("<" + name)
        for key in sorted(attrs):
            self.parts.append(' %s="%s"' % (key, _escape(attrs[key])))
        self.parts.append(">")

    def end(self, name):
        self.parts.append("</%s>" % name)

    def text(self, data):
        self.parts.append(_escape(data))

    def pi(self, target, data):
        self.parts.append("<?%s %s?>" % (target, data))

    def result(self):
        return "".join(self.parts).encode("utf-8")


# ---------------------------------------------------------------------------------------------
# The cases

# not-wf documents that Expat itself accepts.
EXPAT_ACCEPTS = {
    "rmt-e2e-38": "the external entity declares version 1.1; Expat does not check that against "
    "the document's version",
    "hst-lhs-007": "a UTF-8 byte order mark before encoding='iso-8859-1': Expat follows the mark "
    "and does not report the conflict",
}
# OUTPUT files that do not hold the canonical form the others use.
OUTPUT_QUIRKS = {
    "valid-sa-044": "the output file writes empty elements as <e/> and ends with a newline",
}


def applicable(case):
    if case.xml11:
        return False  # Expat parses XML 1.0 only
    if case.edition and "4" not in case.edition:
        return False  # fifth-edition name characters; Expat has the rules of editions 1 to 4
    return True


CASES = [case for case in read_catalog(SUITE) if applicable(case)] if SUITE else []


def params(types, known=None, extra=lambda case: True):
    out = []
    for case in CASES:
        if case.type in types and extra(case):
            marks = []
            if known and case.id in known:
                marks.append(pytest.mark.xfail(reason=known[case.id], strict=True))
            out.append(pytest.param(case, id=case.id, marks=marks))
    return out


pytestmark = pytest.mark.skipif(SUITE is None, reason="W3C conformance suite not found")


@pytest.mark.parametrize("case", params({"not-wf"}, EXPAT_ACCEPTS))
def test_not_well_formed_is_refused(case):
    with pytest.raises(tagwire.ExpatError) as info:
        parse_case(case)
    assert info.value.code > 0


@pytest.mark.parametrize("case", params({"valid", "invalid"}))
def test_well_formed_is_accepted(case):
    assert parse_case(case) == 1


@pytest.mark.parametrize(
    "case", params({"valid", "invalid"}, OUTPUT_QUIRKS, extra=lambda case: case.output)
)
def test_canonical_output(case):
    parser = new_parser(case)
    canonical = Canonical(parser)
    parse_case(case, parser)
    assert canonical.result() == case.output.read_bytes()


@pytest.mark.parametrize("case", params({"error"}))
def test_error_case_either_way(case):
    # The suite leaves these to the processor; all that matters is a clean answer.
    try:
        parse_case(case)
    except tagwire.ExpatError:
        pass
    except ValueError as error:
        assert str(error) == "multi-byte encodings are not supported"


def test_catalog_is_complete():
    assert len(CASES) > 1500
    assert all(case.path.is_file() for case in CASES)
    assert {case.type for case in CASES} == {"valid", "invalid", "not-wf", "error"}
    known = set(EXPAT_ACCEPTS) | set(OUTPUT_QUIRKS)
    assert known <= {case.id for case in CASES}
