"""Benchmark documents: seeded generated ones, real ones from Debian packages, and a 1 GB stream.

Generated documents depend only on the seed, the size and this file's source, and are cached under
the cache directory (``$TAGWIRE_BENCH_CACHE`` or ``bench/.cache``) by a name holding all three, so
an edit here regenerates them and two machines build byte-identical files.

Run ``python bench/docs.py`` to build them and print their sizes and SHA-256 digests.
"""

import argparse
import glob
import hashlib
import os
import random
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE_DIR = os.environ.get("TAGWIRE_BENCH_CACHE") or os.path.join(HERE, ".cache")

SEED = 20240611
DEFAULT_SIZE = 30_000_000
QUICK_SIZE = 200_000

with open(__file__, "rb") as _f:
    SOURCE_TAG = hashlib.sha256(_f.read()).hexdigest()[:10]


# ---------------------------------------------------------------------------------------------
# Vocabulary: pseudo-words built from syllables, so text has realistic length and repetition
# without shipping a corpus.

_SYLLABLES = (
    "ka ri to na mo se lu vi de ra po ten mar lin gor bel sta qui fen dor al ex un in re co ma "
    "ti ve lo sa nu pe ro ha ge bi zu ce fo ly mi da or an el is"
).split()

# Non-ASCII words keep the UTF-8 decoder honest: two-, three- and four-byte sequences.
_FOREIGN = ("café", "naïve", "Straße", "façade", "μέτρο", "λόγος", "東京", "数据", "Ωmega", "𝔘nicode")


def _vocabulary(rng, count):
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(1, 4))))
    return sorted(words)


def _sentence(rng, words, lo=4, hi=18):
    return " ".join(rng.choice(words) for _ in range(rng.randint(lo, hi)))


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


# ---------------------------------------------------------------------------------------------
# Generators. Each returns (head, record function, tail); a record is one top-level child of the
# root, a str of complete markup.

_ELEMENT_NAMES = (
    "item entry node leaf group ref name value key tag note link part unit cell row col list "
    "head body meta kind step slot page line mark span date"
).split()
_SHORT_ATTRS = "id k t n ref lang type cls".split()


def _element_heavy(rng):
    """Many small elements, a few short attributes, nesting up to 7 deep, short text."""
    words = _vocabulary(rng, 400)
    counter = [0]

    def node(depth, out):
        name = rng.choice(_ELEMENT_NAMES)
        out.append("<" + name)
        for attr in rng.sample(_SHORT_ATTRS, rng.choice((0, 0, 1, 1, 2, 3))):
            counter[0] += 1
            value = "x%d" % counter[0] if attr == "id" else rng.choice(words)
            out.append(' %s="%s"' % (attr, value))
        roll = rng.random()
        if depth < 7 and roll < 0.45 - depth * 0.05:
            out.append(">")
            for _ in range(rng.randint(1, 4)):
                if depth < 2:
                    out.append("\n" + "  " * (depth + 1))
                node(depth + 1, out)
            if depth < 2:
                out.append("\n" + "  " * depth)
            out.append("</%s>" % name)
        elif roll < 0.8:
            out.append(">%s</%s>" % (" ".join(rng.choice(words) for _ in range(rng.randint(1, 3))), name))
        else:
            out.append("/>")

    def record():
        out = ["\n "]
        node(0, out)
        return "".join(out)

    return '<?xml version="1.0" encoding="UTF-8"?>\n<catalog>', record, "\n</catalog>\n"


_MANY_ATTRS = (
    "id name title kind status owner group created modified size count ratio score weight "
    "height width x y color label lang region code flags version checksum parent order rank "
    "source target min max unit format zone mode level"
).split()


def _attribute_heavy(rng):
    """Rows of 10 to 20 attributes each (names from a pool of 40), mostly empty elements."""
    words = _vocabulary(rng, 600)
    counter = [0]

    def value(attr):
        pick = rng.random()
        if attr == "id":
            counter[0] += 1
            return "r%d" % counter[0]
        if pick < 0.35:
            return str(rng.randint(0, 100000))
        if pick < 0.5:
            return "%.3f" % rng.uniform(-1000, 1000)
        if pick < 0.6:
            return "2024-%02d-%02dT%02d:%02d:00Z" % (
                rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59))
        if pick < 0.66:
            return "%s &amp; %s" % (rng.choice(words), rng.choice(words))
        if pick < 0.7:
            return "&quot;%s&quot;" % rng.choice(words)
        return " ".join(rng.choice(words) for _ in range(rng.randint(1, 3)))

    def row(name):
        attrs = ["id"] + rng.sample(_MANY_ATTRS[1:], rng.randint(9, 19))
        return "<%s %s" % (name, " ".join('%s="%s"' % (a, value(a)) for a in attrs))

    def record():
        out = ['\n <table name="%s">' % rng.choice(words)]
        for _ in range(rng.randint(20, 120)):
            out.append("\n  ")
            if rng.random() < 0.15:
                out.append(row("row") + ">")
                for _ in range(rng.randint(1, 3)):
                    out.append(row("cell") + "/>")
                out.append("</row>")
            else:
                out.append(row("row") + "/>")
        out.append("\n </table>")
        return "".join(out)

    return '<?xml version="1.0" encoding="UTF-8"?>\n<dataset>', record, "\n</dataset>\n"


_TEXT_DTD = """<!DOCTYPE book [
<!ENTITY product "Tagwire">
<!ENTITY company "Example &amp; Sons">
<!ENTITY dash "&#x2014;">
<!ENTITY copy "&#169;">
]>"""

_INLINE = ("em", "b", "code", "i")
_REFS = ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#233;", "&#xE9;", "&#8364;", "&#x1F600;",
         "&product;", "&company;", "&dash;", "&copy;")


def _chapter_records(rng, words, paragraph, lo, hi):
    """The record function of a book: numbered chapters, each a title and lo to hi paragraphs
    made by paragraph()."""
    chapter = [0]

    def record():
        chapter[0] += 1
        out = ['\n<chapter n="%d">\n<title>%s</title>' % (chapter[0], _sentence(rng, words, 2, 6).title())]
        for _ in range(rng.randint(lo, hi)):
            out.append("\n" + paragraph())
        out.append("\n</chapter>")
        return "".join(out)

    return record


def _text_heavy(rng):
    """Prose paragraphs with inline markup, entity and character references, non-ASCII words."""
    words = _vocabulary(rng, 3000) + list(_FOREIGN)

    def paragraph():
        out = ["<p>"]
        for _ in range(rng.randint(3, 9)):
            pick = rng.random()
            text = _sentence(rng, words)
            if pick < 0.25:
                tag = rng.choice(_INLINE)
                out.append("%s <%s>%s</%s> " % (text, tag, _sentence(rng, words, 1, 4), tag))
            elif pick < 0.35:
                out.append('%s <a href="https://example.org/%s">%s</a> ' % (
                    text, rng.choice(words), _sentence(rng, words, 1, 3)))
            elif pick < 0.7:
                out.append("%s %s %s. " % (text, rng.choice(_REFS), rng.choice(words)))
            else:
                out.append(text.capitalize() + ". ")
        out.append("</p>")
        return "".join(out)

    head = '<?xml version="1.0" encoding="UTF-8"?>\n%s\n<book lang="en">' % _TEXT_DTD
    return head, _chapter_records(rng, words, paragraph, 4, 20), "\n</book>\n"


def _chapters(rng):
    """Book chapters of 3 to 8 paragraphs of 40 to 300 words: an &amp; or &lt; in 30% of the
    paragraphs, a non-ASCII word in 8%, an <em> in 20%; one paragraph a line."""
    words = _vocabulary(rng, 3000)

    def paragraph():
        text = [rng.choice(words) for _ in range(rng.randint(40, 300))]
        # Sentences of 6 to 20 words, each ending in a full stop.
        at = 0
        while at < len(text):
            text[at] = text[at].capitalize()
            at += rng.randint(6, 20)
            text[min(at, len(text)) - 1] += "."
        if rng.random() < 0.30:
            text.insert(rng.randrange(1, len(text)), rng.choice(("&amp;", "&lt;")))
        if rng.random() < 0.08:
            text[rng.randrange(len(text))] = rng.choice(_FOREIGN)
        if rng.random() < 0.20:
            at = rng.randrange(len(text) - 3)
            text[at] = "<em>" + text[at]
            text[at + rng.randint(0, 2)] += "</em>"
        return "<p>" + " ".join(text) + "</p>"

    return ('<?xml version="1.0" encoding="UTF-8"?>\n<book lang="en">',
            _chapter_records(rng, words, paragraph, 3, 8), "\n</book>\n")


def _prose(rng):
    """Pure prose: chapters of long ASCII paragraphs (300 to 1500 words), no other markup."""
    words = _vocabulary(rng, 3000)

    def record():
        out = ["\n<chapter>"]
        for _ in range(rng.randint(10, 30)):
            out.append("\n<p>%s.</p>" % ". ".join(
                _sentence(rng, words, 8, 24).capitalize() for _ in range(rng.randint(25, 100))))
        out.append("\n</chapter>")
        return "".join(out)

    return '<?xml version="1.0" encoding="UTF-8"?>\n<book>', record, "\n</book>\n"


_NS_ROOT = {
    "": "urn:x-tagwire:feed",
    "dc": "http://purl.org/dc/elements/1.1/",
    "xl": "http://www.w3.org/1999/xlink",
    "geo": "http://www.opengis.net/gml",
}


def _namespace_heavy(rng):
    """Prefixed elements and attributes, with declarations on inner elements too."""
    words = _vocabulary(rng, 500)
    counter = [0]

    def record():
        counter[0] += 1
        k = rng.randrange(16)  # inner namespaces come from a pool, as in real feeds
        out = ['\n <entry xl:href="https://example.org/e/%d" dc:lang="%s">' % (counter[0], rng.choice(("en", "de", "fr")))]
        out.append("\n  <dc:title>%s</dc:title>" % _sentence(rng, words, 2, 6))
        out.append("<dc:creator>%s</dc:creator>" % rng.choice(words))
        out.append('\n  <m:meta xmlns:m="urn:x-tagwire:meta:%d" m:kind="%s">' % (k, rng.choice(words)))
        for _ in range(rng.randint(2, 8)):
            out.append('<m:value m:unit="%s" xl:role="%s" n="%d">%s</m:value>' % (
                rng.choice(words), rng.choice(words), rng.randint(0, 999), rng.choice(words)))
        out.append("</m:meta>")
        if rng.random() < 0.5:
            out.append('\n  <geo:point geo:srs="EPSG:4326"><geo:pos>%.5f %.5f</geo:pos></geo:point>' % (
                rng.uniform(-90, 90), rng.uniform(-180, 180)))
        if rng.random() < 0.4:
            out.append('\n  <content xmlns="http://www.w3.org/1999/xhtml"><p>%s <b>%s</b></p></content>' % (
                _sentence(rng, words), rng.choice(words)))
        if rng.random() < 0.3:
            out.append('\n  <ext:info xmlns:ext="urn:x-tagwire:ext:%d" ext:a="%s" ext:b="%s"><ext:v>%s</ext:v></ext:info>' % (
                rng.randrange(4), rng.choice(words), rng.choice(words), rng.choice(words)))
        out.append("\n </entry>")
        return "".join(out)

    decls = " ".join(('xmlns="%s"' if p == "" else 'xmlns:' + p + '="%s"') % uri for p, uri in _NS_ROOT.items())
    return '<?xml version="1.0" encoding="UTF-8"?>\n<feed %s>' % decls, record, "\n</feed>\n"


GENERATORS = {
    "element": _element_heavy,
    "attribute": _attribute_heavy,
    "text": _text_heavy,
    "chapters": _chapters,
    "prose": _prose,
    "namespace": _namespace_heavy,
}


def generate(kind, size=DEFAULT_SIZE, seed=SEED, batch=20):
    """Return the bytes of a generated document of about `size` bytes (never less), grown by
    `batch` records at a time."""
    rng = random.Random("%s:%d" % (kind, seed))
    head, record, tail = GENERATORS[kind](rng)
    parts = [head.encode("utf-8")]
    total = len(parts[0]) + len(tail)
    while total < size:
        records = "".join(record() for _ in range(batch)).encode("utf-8")
        parts.append(records)
        total += len(records)
    parts.append(tail.encode("utf-8"))
    return b"".join(parts)


def small_documents(size=DEFAULT_SIZE, seed=SEED):
    """Complete element-heavy documents of one record each (a few hundred bytes), until they
    hold a tenth of `size`: what a program that parses many messages or items meets."""
    rng = random.Random("small:%d" % seed)
    head, record, tail = _element_heavy(rng)
    out, total = [], 0
    while total < size // 10:
        out.append((head + record() + tail).encode("utf-8"))
        total += len(out[-1])
    return tuple(out)


def corpus_paths(count, size, seed=SEED):
    """Paths of `count` generated documents of about `size` bytes each, the four kinds in turn,
    each from a seed of its own, written once into a folder of the cache: what a program meets
    that parses a folder of files."""
    folder = os.path.join(CACHE_DIR, "corpus-%d-%d-s%d-%s" % (count, size, seed, SOURCE_TAG))
    paths = [os.path.join(folder, "%05d.xml" % i) for i in range(count)]
    if not os.path.isdir(folder):
        tmp = "%s.%d.tmp" % (folder, os.getpid())
        os.makedirs(tmp)
        kinds = sorted(GENERATORS)
        for i, path in enumerate(paths):
            with open(os.path.join(tmp, os.path.basename(path)), "wb") as f:
                f.write(generate(kinds[i % len(kinds)], size, seed + i, batch=1))
        os.replace(tmp, folder)  # whole or not at all, as for single documents
        for stale in glob.glob(os.path.join(CACHE_DIR, "corpus-*")):
            if not stale.endswith("-%s" % SOURCE_TAG):
                shutil.rmtree(stale, ignore_errors=True)
    return paths


def generated_path(kind, size=DEFAULT_SIZE, seed=SEED):
    """Path of the cached document, generating it on first use."""
    path = os.path.join(CACHE_DIR, "%s-%d-s%d-%s.xml" % (kind, size, seed, SOURCE_TAG))
    if not os.path.exists(path):
        os.makedirs(CACHE_DIR, exist_ok=True)
        data = generate(kind, size, seed)
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)  # atomic, so a killed run never leaves half a document
        # Documents of an older version of this file are never read again.
        for stale in glob.glob(os.path.join(CACHE_DIR, "%s-*.xml" % kind)):
            if not stale.endswith("-%s.xml" % SOURCE_TAG):
                os.remove(stale)
    return path


# ---------------------------------------------------------------------------------------------
# Real documents from Debian packages. scripts/bench installs the packages when it can.

REAL_SOURCES = (
    # (name, glob, Debian package)
    ("mime", "/usr/share/mime/packages/freedesktop.org.xml", "shared-mime-info"),
    ("gir", "/usr/share/gir-1.0/*.gir", "libgirepository1.0-dev"),
)


def real_documents():
    """[(name, path or None, note)]: for a glob, the largest match is taken."""
    found = []
    for name, pattern, package in REAL_SOURCES:
        paths = sorted(glob.glob(pattern), key=lambda p: (-os.path.getsize(p), p))
        if paths:
            found.append((name, paths[0], "%s (%s)" % (os.path.basename(paths[0]), package)))
        else:
            found.append((name, None, "absent: install the Debian package %s" % package))
    return found


# ---------------------------------------------------------------------------------------------
# The memory check's 1 GB document, produced on the fly: one seeded block of element-heavy
# records repeated between a head and a tail, so nothing the size of the document ever exists.

class GeneratedStream:
    """A read-only file object over `total` bytes (at least) of well-formed XML: the records
    of the element-heavy generator, or those of `record` (a function returning a str), under
    one root element."""

    def __init__(self, total, seed=SEED, block_size=1 << 20, record=None, root="stream"):
        rng = random.Random("stream:%d" % seed)
        if record is None:
            _, record, _ = _element_heavy(rng)
        parts, n = [], 0
        while n < block_size:
            piece = record().encode("utf-8")
            parts.append(piece)
            n += len(piece)
        self._block = b"".join(parts)
        self._head = b'<?xml version="1.0" encoding="UTF-8"?>\n<%s>' % root.encode()
        self._tail = b"\n</%s>\n" % root.encode()
        self.repeats = max(1, -(-(total - len(self._head) - len(self._tail)) // len(self._block)))
        self.size = len(self._head) + self.repeats * len(self._block) + len(self._tail)
        # The generator writes no comments, PIs or '<' in text: every '<' not followed by '/'
        # starts an element.
        block_starts = self._block.count(b"<") - self._block.count(b"</")
        self.expected_starts = 1 + self.repeats * block_starts
        self._view = memoryview(self._head)
        self._pos = 0
        self._left = self.repeats  # blocks still to serve after the current view

    def read(self, size=-1):
        if self._pos >= len(self._view):
            if self._left > 0:
                self._left -= 1
                self._view = memoryview(self._block)
            elif self._view.obj is not self._tail:
                self._view = memoryview(self._tail)
                self._left = -1
            else:
                return b""
            self._pos = 0
        end = len(self._view) if size is None or size < 0 else min(len(self._view), self._pos + size)
        chunk = self._view[self._pos:end].tobytes()
        self._pos = end
        return chunk


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=DEFAULT_SIZE, help="bytes per generated document")
    ap.add_argument("--seed", type=int, default=SEED)
    args = ap.parse_args(argv)
    for kind in GENERATORS:
        path = generated_path(kind, args.size, args.seed)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        print("%-10s %11d  %s  %s" % (kind, os.path.getsize(path), digest[:16], path))
    for name, path, note in real_documents():
        print("%-10s %11s  %s" % (name, os.path.getsize(path) if path else "-", note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
