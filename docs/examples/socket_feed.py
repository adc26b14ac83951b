"""Parses a document as it arrives over a socket, in pieces of whatever size the network
delivers: a piece may end inside a tag, an entity reference or a multi-byte character.

    python socket_feed.py

A thread plays the sender on one end of a socket pair and writes the document in small,
uneven pieces; the main thread parses whatever each recv() returns.
"""

import itertools
import socket
import sys
import threading
from typing import Dict, List

import tagwire

DOC = """<?xml version="1.0" encoding="utf-8"?>
<log>
  <entry level="info">démarrage &amp; vérification</entry>
  <entry level="warn">disque à 91 %</entry>
  <entry level="info">arrêt</entry>
</log>
""".encode("utf-8")


def send_in_pieces(sock: socket.socket, data: bytes) -> None:
    sizes = itertools.cycle([1, 7, 3, 13, 2])
    with sock:  # closing the socket tells the receiver that the document is complete
        pos = 0
        while pos < len(data):
            n = next(sizes)
            sock.sendall(data[pos : pos + n])
            pos += n


class Entries:
    def __init__(self, parser: tagwire.XMLParserType) -> None:
        self.level = ""
        self.text: List[str] = []
        parser.buffer_text = True
        parser.StartElementHandler = self.start
        parser.EndElementHandler = self.end
        parser.CharacterDataHandler = self.text.append

    def start(self, name: str, attributes: Dict[str, str]) -> None:
        self.level = attributes.get("level", "")
        self.text.clear()

    def end(self, name: str) -> None:
        if name == "entry":
            # Each Parse call delivers the text it has buffered before returning, so a run of
            # text that spans several pieces arrives in several calls: join them here.
            print(f"[{self.level}] {''.join(self.text)}")


def main() -> int:
    ours, theirs = socket.socketpair()
    sender = threading.Thread(target=send_in_pieces, args=(theirs, DOC))
    sender.start()
    parser = tagwire.ParserCreate()
    # Each piece reports all the markup it completes: a peer that waits for an answer gets
    # one (see the sockets guide on reparse deferral).
    parser.SetReparseDeferralEnabled(False)
    Entries(parser)
    with ours:
        while True:
            piece = ours.recv(4096)
            if not piece:  # the sender closed its end
                break
            parser.Parse(piece, False)
    parser.Parse(b"", True)
    sender.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
