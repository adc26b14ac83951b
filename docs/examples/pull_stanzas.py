"""A client of a request/response protocol over a socket: the peer sends a large stanza and
waits for the answer before it sends anything more, so the stanza's events must come out of
the pieces that complete it. reparse_deferral=False makes sure they do.

    python pull_stanzas.py

A thread plays the peer on one end of a socket pair: it opens the stream, sends a 20 KB
message in 1,000-byte pieces, and waits for the reply before it closes the stream.
"""

import socket
import sys
import threading

import tagwire

STANZA = b"<msg to='client' body='" + b"x" * 20000 + b"'/>"


def peer(sock: socket.socket) -> None:
    with sock:
        sock.settimeout(10)  # with deferral on, the reply would never come
        sock.sendall(b"<stream>")
        for i in range(0, len(STANZA), 1000):
            sock.sendall(STANZA[i : i + 1000])
        print("peer got:", sock.recv(100).decode())
        sock.sendall(b"</stream>")


def main() -> int:
    ours, theirs = socket.socketpair()
    thread = threading.Thread(target=peer, args=(theirs,))
    thread.start()
    # Off: events come out as soon as their markup is complete, whatever the pieces.
    parser = tagwire.EventParser(reparse_deferral=False)
    with ours:
        while True:
            piece = ours.recv(4096)
            if not piece:
                break
            parser.feed(piece)
            for event, value in parser.read_events():
                if event == "start" and value[0] == "msg":
                    print("client got a message of", len(value[1]["body"]), "characters")
                    ours.sendall(b"<ok/>")
                elif event == "end" and value == "stream":
                    print("the peer ended the stream")
    parser.close()
    thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
