"""Parses documents under three sets of protection limits: tight ones for input from
strangers, Expat's defaults, and looser ones for a large trusted document whose entities
legitimately expand it far beyond its size.

    python untrusted_input.py

The documents are made in memory: a letter with two entities, a "billion laughs" bomb
(under a kilobyte that would expand to three gigabytes of text), and a manual whose DTD
declares a notice of some 4000 characters that each of its 2500 sections repeats: ten
million characters of text from 74 kilobytes.
"""

import sys
from typing import Callable, Dict, List

import tagwire
from tagwire import errors


def strict_parser() -> tagwire.XMLParserType:
    """For input from anyone: small limits, counted from the first byte."""
    parser = tagwire.ParserCreate()
    # Entity expansion may make the input at most ten times larger.
    parser.SetBillionLaughsAttackProtectionMaximumAmplification(10.0)
    parser.SetBillionLaughsAttackProtectionActivationThreshold(0)
    # Expat may hold at most 50 times the input's size once it holds a mebibyte; not every
    # Expat has the allocation tracker.
    if hasattr(parser, "SetAllocTrackerMaximumAmplification"):
        parser.SetAllocTrackerMaximumAmplification(50.0)
        parser.SetAllocTrackerActivationThreshold(1 << 20)
    return parser


def trusted_parser() -> tagwire.XMLParserType:
    """For large documents from a source you trust: a higher ceiling, but still one."""
    parser = tagwire.ParserCreate()
    # Expat's default factor is 100, beyond its first 8 MiB of output.
    parser.SetBillionLaughsAttackProtectionMaximumAmplification(1000.0)
    return parser


PARSERS: Dict[str, Callable[[], tagwire.XMLParserType]] = {
    "strict": strict_parser,
    "defaults": tagwire.ParserCreate,
    "trusted": trusted_parser,
}


def billion_laughs() -> bytes:
    # Ten levels of entities, each ten references to the one below.
    entities = ['<!ENTITY lol0 "lol">']
    for i in range(1, 10):
        references = f"&lol{i - 1};" * 10
        entities.append(f'<!ENTITY lol{i} "{references}">')
    return ("<!DOCTYPE lolz [" + "".join(entities) + "]>\n<lolz>&lol9;</lolz>").encode()


def manual() -> bytes:
    notice = b"Copyright notice. " * 222 + b"Read it."
    sections = b"<section>&notice;</section>\n" * 2500
    return b'<!DOCTYPE manual [\n  <!ENTITY notice "%s">\n]>\n<manual>\n%s</manual>' % (
        notice, sections)


DOCUMENTS = {
    "letter": b"""<!DOCTYPE letter [
  <!ENTITY org "The Example Society">
  <!ENTITY sig "Yours faithfully, the secretary">
]>
<letter><p>Dear member of &org;, the meeting is on Friday.</p><p>&sig;</p></letter>""",
    "bomb": billion_laughs(),
    "manual": manual(),
}

# The codes of the two breaches, so that they can be told from a malformed document.
BREACHES = {
    errors.codes[errors.XML_ERROR_AMPLIFICATION_LIMIT_BREACH]: "entity expansion limit",
    errors.codes[errors.XML_ERROR_NO_MEMORY]: "allocation limit (or memory exhausted)",
}


def parse(parser: tagwire.XMLParserType, document: bytes) -> str:
    text: List[int] = []
    parser.CharacterDataHandler = lambda data: text.append(len(data))
    try:
        parser.Parse(document, True)
    except tagwire.ExpatError as e:
        # The position is where Expat stopped; the parser still answers queries, but its
        # document is finished.
        reason = BREACHES.get(e.code, "malformed")
        return f"refused at line {e.lineno}, column {e.offset}: {reason}"
    return f"ok, {sum(text):,} characters of text"


def main() -> int:
    for name, document in DOCUMENTS.items():
        print(f"{name} ({len(document):,} bytes)")
        for limits, make in PARSERS.items():
            print(f"  {limits:9} {parse(make(), document)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
