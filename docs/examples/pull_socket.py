"""Feeds a tagwire.EventParser with a document as it arrives over a socket, and takes the
events out after each piece: a piece may end inside a tag, a reference or a character.

    python pull_socket.py

A thread plays the sender on one end of a socket pair and writes the document in small,
uneven pieces; the main thread feeds whatever each recv() returns.
"""

import itertools
import socket
import sys
import threading
from typing import Any, Iterator, Tuple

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
    def __init__(self) -> None:
        self.level = ""
        self.text = ""

    def take(self, events: Iterator[Tuple[str, Any]]) -> None:
        for event, value in events:
            if event == "start":
                name, attributes = value
                self.level = attributes.get("level", "")
            elif event == "text":
                # Whole, although the pieces split it: the text goes out as one str when
                # the next start or end tag arrives, in whichever piece that is.
                self.text = value
            elif value == "entry":
                print(f"[{self.level}] {self.text}")


def main() -> int:
    ours, theirs = socket.socketpair()
    sender = threading.Thread(target=send_in_pieces, args=(theirs, DOC))
    sender.start()
    parser = tagwire.EventParser(("start", "end", "text"))
    entries = Entries()
    with ours:
        while True:
            piece = ours.recv(4096)
            if not piece:  # the sender closed its end
                break
            parser.feed(piece)
            entries.take(parser.read_events())  # what this piece completed
    parser.close()
    entries.take(parser.read_events())  # what the end of the document completed
    sender.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
