"""Counts the elements of a small document and collects its text: the first program."""

from typing import Dict, List

import tagwire

counts: Dict[str, int] = {}
text: List[str] = []


def start(name: str, attributes: Dict[str, str]) -> None:
    counts[name] = counts.get(name, 0) + 1


parser = tagwire.ParserCreate()
parser.buffer_text = True  # join the pieces of a run of text (see the traps page)
parser.StartElementHandler = start
parser.CharacterDataHandler = text.append
parser.Parse(b"<doc><item/><item>some &amp; more</item></doc>", True)
print(counts)
print(text)
