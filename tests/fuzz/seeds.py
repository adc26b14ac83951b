"""Writes the fuzzer's seed corpus: generated documents that reach every handler kind, and a
few documents of the W3C conformance suite when it is present, each under several headers.

    python tests/fuzz/seeds.py OUTDIR [XMLCONF_DIR]
"""

import hashlib
import os
import random
import sys

# Each reaches handlers that the others do not: DTD declarations of every kind, external
# entities and subsets, namespaces, CDATA, encodings, long text and deep content models.
GENERATED = [
    b"<doc/>",
    b"<?xml version='1.0'?>\n<doc a='1' b=\"2\">text &amp; more<e/>tail</doc>",
    b"<?xml version='1.0' encoding='utf-8' standalone='yes'?><doc>caf\xc3\xa9 \xe2\x82\xac</doc>",
    b"<?xml version='1.0' encoding='iso-8859-1'?><doc>caf\xe9</doc>",
    b"<?xml version='1.0' encoding='cp1252'?><doc t='\x80'>\x93q\x94</doc>",
    b"<?xml version='1.0' encoding='koi8-r'?><doc>\xc1\xc2</doc>",
    b"<?xml version='1.0' encoding='shift_jis'?><doc/>",
    b"<?xml version='1.0' encoding='utf8'?><d\xc3\xa9 a='\xe2\x82\xac'>\xf0\x9d\x94\x98</d\xc3\xa9>",
    b"\xef\xbb\xbf<?xml version='1.0' encoding='utf-8-sig'?><doc>caf\xc3\xa9</doc>",
    b"<?xml version='1.0' encoding='hz'?><doc>a~~b~{</doc>",
    b"\xef\xbb\xbf<doc>bom</doc>",
    "<?xml version='1.0' encoding='utf-16'?><doc>x</doc>".encode("utf-16"),
    b"<!DOCTYPE doc [\n"
    b"<!ELEMENT doc (a|b|(c,d?)+)*>\n<!ELEMENT a EMPTY><!ELEMENT b ANY>"
    b"<!ELEMENT c (#PCDATA|a)*><!ELEMENT d (#PCDATA)>\n"
    b"<!ATTLIST doc id ID #IMPLIED x CDATA 'dflt' y (p|q) #REQUIRED z CDATA #FIXED 'f'>\n"
    b"<!ENTITY ent 'replacement &#60;b/&#62;'>\n<!ENTITY % pe 'x'>\n"
    b"<!NOTATION gif SYSTEM 'viewer'>\n<!ENTITY pic SYSTEM 'pic.gif' NDATA gif>\n"
    b"<!ENTITY ext SYSTEM 'ext.xml'>\n"
    b"]>\n<doc y='p'>&ent;&ext;<c>t<a/></c><?pi some data?><!-- note --></doc>",
    b"<!DOCTYPE doc SYSTEM 'doc.dtd'><doc>&undeclared;</doc>",
    b"<?xml version='1.0' standalone='no'?><!DOCTYPE doc SYSTEM 'x.dtd' [<!ENTITY % p SYSTEM 'p.ent'>%p;]><doc/>",
    b"<!DOCTYPE doc PUBLIC '-//X//Y' 'y.dtd'><doc>&e;</doc>",
    b"<a:doc xmlns:a='urn:a' xmlns='urn:d' a:x='1' y='2'><b xmlns:c='urn:c'><c:e c:k='v'/></b>"
    b"<a:f xmlns:a='urn:other'/></a:doc>",
    b"<doc><![CDATA[ <not> & markup ]]>x<![CDATA[]]></doc>",
    b"<doc>" + b"long text line\n" * 700 + b"</doc>",
    b"<doc>" + b"&amp;x&#233;&#x10000;" * 300 + b"</doc>",
    b"<doc " + b" ".join(b"a%d='%d'" % (i, i) for i in range(60)) + b"/>",
    b"<doc>" + b"<e>" * 300 + b"</e>" * 300 + b"</doc>",
    b"<!DOCTYPE d [<!ELEMENT d " + b"(" * 200 + b"d" + b")*" * 200 + b">]><d/>",
    b"<doc>\r\nline\rnext\n<e>\t</e></doc>",
    b"<doc><e/>text<bad attr=x></doc>",
    b"<doc>unclosed",
    b"<?xml version='1.0' encoding='x-unknown'?><doc/>",
]

# Documents of the conformance suite that exercise DTDs and external entities.
XMLCONF_PICKS = [
    "xmltest/valid/sa/001.xml", "xmltest/valid/sa/023.xml", "xmltest/valid/sa/044.xml",
    "xmltest/valid/sa/085.xml", "xmltest/valid/sa/097.xml", "xmltest/valid/sa/114.xml",
    "xmltest/valid/ext-sa/001.xml", "xmltest/valid/ext-sa/014.xml",
    "xmltest/valid/not-sa/003.xml", "xmltest/valid/not-sa/031.xml",
    "xmltest/not-wf/sa/050.xml", "xmltest/not-wf/sa/140.xml",
    "sun/valid/pe00.xml", "sun/valid/notation01.xml", "sun/valid/sgml01.xml",
    "ibm/valid/P32/ibm32v01.xml",
    "japanese/pr-xml-euc-jp.xml", "japanese/weekly-utf-16.xml",
    "oasis/p11pass1.xml", "eduni/namespaces/1.0/001.xml", "eduni/namespaces/1.0/048.xml",
]


def documents(xmlconf=None):
    docs = list(GENERATED)
    if xmlconf and os.path.isdir(xmlconf):
        for rel in XMLCONF_PICKS:
            path = os.path.join(xmlconf, rel)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    docs.append(f.read())
    return docs


def headers(doc, count=4):
    # Deterministic per document: the first header is all defaults, the rest vary settings.
    rng = random.Random(hashlib.sha256(doc).digest())
    yield bytes(8)
    for _ in range(count - 1):
        yield bytes(rng.randrange(256) for _ in range(8))


def write_corpus(outdir, xmlconf=None):
    os.makedirs(outdir, exist_ok=True)
    n = 0
    for doc in documents(xmlconf):
        for header in headers(doc):
            data = header + doc
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(data)
            n += 1
    return n


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    count = write_corpus(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
    print(f"seeds.py: {count} seed inputs in {sys.argv[1]}")
