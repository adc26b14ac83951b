"""Pulls the titles out of a news feed with tagwire.iterparse and tag=, and says where each
one stands in the file.

    python feed_titles.py

Only the <title> elements are asked for: the rest of the feed is parsed but costs no name,
attribute or text conversion. The Atom feed's names come in {uri}local form, as the tree
libraries write them.
"""

import io
import sys
from typing import List, Optional

import tagwire

RSS = b"""<?xml version="1.0"?>
<rss version="2.0"><channel>
  <title>Example news</title>
  <item><title>Expat 2.7 released</title><link>http://example.org/1</link></item>
  <item><title>Streams &amp; filters</title><link>http://example.org/2</link></item>
</channel></rss>
"""

ATOM = b"""<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:m="urn:example:media">
  <title>Example feed</title>
  <entry><title>First entry</title><m:title>not this one</m:title></entry>
  <entry><title type="html">Second <![CDATA[<entry>]]></title></entry>
</feed>
"""


def titles(feed: bytes, tag: str, separator: Optional[str] = None) -> None:
    text = ""
    line = column = 0
    stream = tagwire.iterparse(io.BytesIO(feed), ("start", "text", "end"), tag=tag,
                               namespace_separator=separator,
                               clark_names=separator is not None, positions=True)
    for event, value in stream:
        if event == "start":
            text = ""
            # Where the start tag begins: the position of the pair handed out last.
            line, column = stream.position or (0, 0)
        elif event == "text":
            text += value
        else:
            print(f"  line {line}, column {column}: {text}")


def main(argv: List[str]) -> int:
    print("RSS:")
    titles(RSS, "title")
    print("Atom:")
    titles(ATOM, "{http://www.w3.org/2005/Atom}title", separator=" ")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
