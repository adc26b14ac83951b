"""Parsing throughput of tagwire against a raw Expat driver and lxml, measured in one process.

    python bench/run.py               full run: ~30 MB documents, best and median of --repeat runs
    python bench/run.py --quick       every engine once on small documents (CI: checks it works)
    python bench/run.py --json        the same measurements as JSON on stdout
    python bench/run.py --memory      peak RSS of ParseFile over a 1 GB streamed document
    python bench/run.py --deferral    one 1 MB token fed to EventParser in 1 KiB pieces,
                                      reparse deferral on and off
    python bench/run.py --ballast     EventParser fed 64 KiB pieces with a million live objects
                                      in the process and on a clean heap (bench/ballast.py)
    python bench/run.py --create      ParserCreate + Parse of a 1 KB document (bench/create.py)
    python bench/run.py --jobs filtered,options   the steering jobs of bench/steering.py only
    python bench/run.py --jobs to_dict,records    the jobs of bench/records.py only
    python bench/run.py --records-memory          peak RSS of records() over a 1 GB streamed feed

Engines (each parses the same in-memory bytes; every timed run includes creating the parser):
    a      raw Expat driver in C++ (bench/raw_expat.cpp) with counting callbacks: the floor
    a-none the same without callbacks, the floor for b
    a-ns   as a with a namespace separator, the floor for e-ns
    b      tagwire, no handlers
    c      tagwire, counting start/end/character-data functions, buffer_text on
    d      as c, buffer_text off
    e-ord  as c, ordered_attributes on
    e-ns   as c, namespace_separator " "
    f      as c, fed by ParseFile from io.BytesIO
    g      lxml.etree.XMLParser(target=...) whose start/end/data methods count, fed by feed()/close()
    p      tagwire.iterparse over io.BytesIO, events start/end/text counted in a plain for-loop
    p-def  tagwire.iterparse, its default events (start, end) counted, default options
    p-lazy as p-def with lazy_attributes=True
    h      lxml.etree.iterparse over io.BytesIO, events start/end counted, elements cleared at end

Documents: the generated kinds of bench/docs.py, "small" (a tenth of --size in element-heavy
documents of a few hundred bytes each, every one parsed by a new parser: what a program meets that
parses many messages), and real ones from Debian packages.

Parse-style engines (a, b-e, g) get the whole document in 1 MiB pieces, the last one final, which is
what tagwire's Parse does with one buffer. The counting bodies are the same closures everywhere, so
the handler cost differs only by what each binding does to call them. Times are wall-clock
(perf_counter); engines are interleaved within each repeat, in an order rotated per repeat, with a
gc.collect() before every run. Nothing here asserts anything about time: the target lines are
information for whoever tunes the module. The exit status is 1 only when an engine failed or its
event counts disagree with the raw driver's.
"""

import argparse
import gc
import hashlib
import io
import json
import math
import os
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ballast  # noqa: E402
import create  # noqa: E402
import docs  # noqa: E402
import records  # noqa: E402
import steering  # noqa: E402

PIECE = 1 << 20          # the largest piece tagwire's Parse hands to XML_Parse
NS_SEP = " "
SMALL_DOC = 8_000_000    # smaller documents get more repeats, for a comparable total of bytes

ENGINES = (
    ("a", "raw Expat driver (C++)"),
    ("a-none", "raw Expat driver, no callbacks"),
    ("a-ns", "raw Expat driver, namespaces"),
    ("b", "tagwire, no handlers"),
    ("c", "tagwire, counting, buffer_text on"),
    ("d", "tagwire, counting, buffer_text off"),
    ("e-ord", "tagwire, as c + ordered_attributes"),
    ("e-ns", "tagwire, as c + namespace_separator"),
    ("f", "tagwire, as c via ParseFile(BytesIO)"),
    ("g", "lxml target parser, counting"),
    ("p", "tagwire iterparse, counting in a loop"),
    ("p-def", "tagwire iterparse, default events"),
    ("p-lazy", "tagwire iterparse, p-def + lazy attrs"),
    ("h", "lxml iterparse, counting, clear()"),
)
ENGINE_NAMES = dict(ENGINES)


class EngineUnavailable(Exception):
    """The engine cannot run here (missing dependency); reported as a note, not a failure."""


# ---------------------------------------------------------------------------------------------
# The raw driver: compiled on first use into the cache directory, loaded with ctypes.

def _mappings():
    """[(start, end, path)] of the files mapped into this process."""
    out = []
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split(maxsplit=5)
                if len(fields) == 6 and fields[5].startswith("/"):
                    lo, hi = (int(x, 16) for x in fields[0].split("-"))
                    out.append((lo, hi, fields[5].rstrip("\n")))
    except OSError:
        pass
    return out


def _is_libexpat(path):
    name = os.path.basename(path)
    return name.startswith("libexpat") and not name.startswith("libexpatw")


def _mapped_expat():
    """Path of the libexpat shared object mapped into this process, if any."""
    return next((path for _, _, path in _mappings() if _is_libexpat(path)), None)


# Expat's version text ("expat_2.5.0"), which a copy of Expat built into a module carries.
_EXPAT_VERSION_TEXT = re.compile(rb"expat_[0-9]+\.[0-9]+\.[0-9]+")


def other_expat_bindings():
    """Names of loaded extension modules, other than tagwire, that drive an Expat of their own
    or the mapped libexpat: their entry point resolves into a libexpat mapping or into their
    own file, or their file carries a copy of Expat."""
    import ctypes
    import importlib.machinery

    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    maps = _mappings()
    found = []
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if name == "tagwire" or not isinstance(path, str) or not path.endswith(suffixes):
            continue
        try:
            entry = ctypes.cast(ctypes.CDLL(path).XML_ParserCreate, ctypes.c_void_p).value
        except (OSError, AttributeError):
            entry = None
        home = next((p for lo, hi, p in maps if entry is not None and lo <= entry < hi), None)
        if home and (_is_libexpat(home) or os.path.realpath(home) == os.path.realpath(path)):
            found.append(name)
            continue
        try:
            with open(path, "rb") as f:
                if _EXPAT_VERSION_TEXT.search(f.read()):
                    found.append(name)
        except OSError:
            pass
    return sorted(found)


def build_raw_driver(library=None):
    """Compile bench/raw_expat.cpp (once per source, compiler and Expat) and load it: linked
    against `library` when given (a static libexpat.a of an installed prefix, whose include/
    sits beside its lib/), else against the very library tagwire loaded, else the system's."""
    import ctypes

    class RawCounts(ctypes.Structure):
        _fields_ = [
            ("start", ctypes.c_uint64),
            ("end", ctypes.c_uint64),
            ("chardata", ctypes.c_uint64),
            ("chardata_bytes", ctypes.c_uint64),
            ("status", ctypes.c_int32),
            ("error_code", ctypes.c_int32),
            ("error_line", ctypes.c_uint64),
        ]

    src = os.path.join(HERE, "raw_expat.cpp")
    cxx = os.environ.get("CXX", "g++")
    lib = library or _mapped_expat()
    stamp = b""
    if lib and lib.endswith(".a"):
        # Its own header, and its symbols kept out of the driver's exports, so that drivers
        # of two static Expats load side by side; rebuilt whenever the archive is.
        include = os.path.join(os.path.dirname(os.path.dirname(lib)), "include")
        link = ["-I" + include, lib, "-Wl,--exclude-libs,ALL"]
        stamp = repr((os.stat(lib).st_mtime_ns, os.stat(lib).st_size)).encode()
    elif lib:
        link = [lib, "-Wl,-rpath," + os.path.dirname(lib)]
    else:
        link = ["-lexpat"]
    cmd = [cxx, "-O2", "-std=c++17", "-fPIC", "-shared", "-fvisibility=hidden", src] + link
    with open(src, "rb") as f:
        key = hashlib.sha256(f.read() + repr(cmd).encode() + stamp).hexdigest()[:12]
    out = os.path.join(docs.CACHE_DIR, "raw_expat-%s.so" % key)
    if not os.path.exists(out):
        os.makedirs(docs.CACHE_DIR, exist_ok=True)
        tmp = "%s.%d.tmp" % (out, os.getpid())
        proc = subprocess.run(cmd + ["-o", tmp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            raise RuntimeError("building the raw driver failed:\n%s\n%s" % (
                " ".join(cmd), proc.stdout.decode(errors="replace")))
        os.replace(tmp, out)
    dll = ctypes.CDLL(out)
    dll.tw_raw_version.restype = ctypes.c_char_p
    dll.tw_raw_parse.restype = ctypes.c_int
    dll.tw_raw_parse.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int,
                                 ctypes.c_char, ctypes.POINTER(RawCounts)]
    return dll, RawCounts, lib or "-lexpat"


# ---------------------------------------------------------------------------------------------
# Engines: each is prepare(data) -> run(), where run() parses once and returns the counts.
# data is one document (bytes), or a tuple of small documents, each parsed by a new parser.

def documents_of(data):
    return data if isinstance(data, tuple) else (data,)


RAW_NS, RAW_NO_HANDLERS = 1, 2  # option bits of tw_raw_parse


def raw_engine(driver, options):
    dll, RawCounts, _ = driver
    import ctypes

    def prepare(data):
        counts = RawCounts()
        ref = ctypes.byref(counts)
        sep = NS_SEP.encode()

        def run():
            total = {"start": 0, "end": 0, "chardata": 0}
            for doc in documents_of(data):
                # ctypes passes a bytes object's own buffer: no copy.
                if dll.tw_raw_parse(doc, len(doc), PIECE, options, sep, ref) != 1:
                    raise RuntimeError("Expat error %d at line %d" % (counts.error_code, counts.error_line))
                total["start"] += counts.start
                total["end"] += counts.end
                total["chardata"] += counts.chardata
            return None if options & RAW_NO_HANDLERS else total

        return run

    return prepare


def _counters():
    """Counting handlers sharing one set of cells; read() returns and resets the counts."""
    starts = ends = texts = 0

    def start(name, attrs):
        nonlocal starts
        starts += 1

    def end(name):
        nonlocal ends
        ends += 1

    def data(text):
        nonlocal texts
        texts += 1

    def read():
        nonlocal starts, ends, texts
        counts = {"start": starts, "end": ends, "chardata": texts}
        starts = ends = texts = 0
        return counts

    return start, end, data, read


def tagwire_engine(tagwire, handlers=True, buffer_text=True, ordered=False, ns=False, via_file=False):
    def prepare(data):
        start, end, text, read = _counters()

        def run():
            for doc in documents_of(data):
                p = tagwire.ParserCreate(namespace_separator=NS_SEP) if ns else tagwire.ParserCreate()
                if handlers:
                    p.buffer_text = buffer_text
                    p.ordered_attributes = ordered
                    p.StartElementHandler = start
                    p.EndElementHandler = end
                    p.CharacterDataHandler = text
                status = p.ParseFile(io.BytesIO(doc)) if via_file else p.Parse(doc, True)
                if status != 1:
                    raise RuntimeError("Parse returned %r" % (status,))
            return read() if handlers else None

        return run

    return prepare


def _counting_target():
    """An lxml target whose methods have the very bodies of _counters' functions."""
    starts = ends = texts = 0

    class CountingTarget:
        def start(self, tag, attrib):
            nonlocal starts
            starts += 1

        def end(self, tag):
            nonlocal ends
            ends += 1

        def data(self, text):
            nonlocal texts
            texts += 1

        def close(self):
            return None

    def read():
        nonlocal starts, ends, texts
        counts = {"start": starts, "end": ends, "chardata": texts}
        starts = ends = texts = 0
        return counts

    return CountingTarget(), read


def lxml_engine(etree):
    def prepare(data):
        # feed() wants bytes
        split = [[doc[i:i + PIECE] for i in range(0, len(doc), PIECE)] for doc in documents_of(data)]
        target, read = _counting_target()

        def run():
            for pieces in split:
                parser = etree.XMLParser(target=target)
                for piece in pieces:
                    parser.feed(piece)
                parser.close()
            return read()

        return run

    return prepare


def tagwire_iterparse_engine(tagwire):
    def prepare(data):
        def run():
            starts = ends = texts = 0
            for doc in documents_of(data):
                for event, value in tagwire.iterparse(io.BytesIO(doc), ("start", "end", "text")):
                    if event == "start":
                        starts += 1
                    elif event == "end":
                        ends += 1
                    else:
                        texts += 1
            return {"start": starts, "end": ends, "chardata": texts}

        return run

    return prepare


def tagwire_default_iterparse_engine(tagwire, **options):
    """The loop a user writes first: default events, nothing asked of the values."""
    def prepare(data):
        def run():
            starts = ends = 0
            for doc in documents_of(data):
                for event, value in tagwire.iterparse(io.BytesIO(doc), **options):
                    if event == "start":
                        starts += 1
                    else:
                        ends += 1
            return {"start": starts, "end": ends, "chardata": None}

        return run

    return prepare


def lxml_iterparse_engine(etree):
    def prepare(data):
        def run():
            starts = ends = 0
            for doc in documents_of(data):
                for event, elem in etree.iterparse(io.BytesIO(doc), events=("start", "end")):
                    if event == "start":
                        starts += 1
                    else:
                        ends += 1
                        elem.clear()
            return {"start": starts, "end": ends, "chardata": None}

        return run

    return prepare


def make_engines(keys):
    """{key: prepare or EngineUnavailable}, and notes about the environment."""
    engines, info = {}, {}
    try:
        import tagwire
    except ImportError as exc:
        tagwire = None
        tagwire_problem = "tagwire not importable: %s" % exc
    else:
        info["tagwire"] = getattr(tagwire, "__file__", "?")
        info["tagwire_expat"] = getattr(tagwire, "EXPAT_VERSION", None)
        tagwire_problem = None if hasattr(tagwire, "ParserCreate") else "tagwire has no ParserCreate yet"

    try:
        driver = build_raw_driver()
    except Exception as exc:  # a missing compiler or Expat headers
        driver, raw_problem = None, str(exc)
    else:
        raw_problem = None
        info["raw_expat"] = driver[0].tw_raw_version().decode()
        info["raw_expat_library"] = driver[2]
        if info.get("tagwire_expat") and info["tagwire_expat"] != info["raw_expat"]:
            info["warning"] = "tagwire reports %s but the raw driver loaded %s" % (
                info["tagwire_expat"], info["raw_expat"])

    try:
        from lxml import etree
    except ImportError:
        etree = None
    else:
        info["lxml"] = "%s (libxml2 %s)" % (".".join(map(str, etree.LXML_VERSION)),
                                            ".".join(map(str, etree.LIBXML_VERSION)))

    for key in keys:
        if key.startswith("a"):
            options = {"a": 0, "a-none": RAW_NO_HANDLERS, "a-ns": RAW_NS}[key]
            engines[key] = raw_engine(driver, options) if driver else RuntimeError(raw_problem)
        elif key in ("g", "h"):
            engine = lxml_engine if key == "g" else lxml_iterparse_engine
            engines[key] = engine(etree) if etree else EngineUnavailable(
                "lxml not installed (pip install lxml)")
        elif tagwire_problem:
            engines[key] = RuntimeError(tagwire_problem)
        elif key == "p":
            engines[key] = tagwire_iterparse_engine(tagwire)
        elif key in ("p-def", "p-lazy"):
            options = {"lazy_attributes": True} if key == "p-lazy" else {}
            engines[key] = tagwire_default_iterparse_engine(tagwire, **options)
        else:
            engines[key] = tagwire_engine(tagwire, **{
                "b": dict(handlers=False),
                "c": dict(),
                "d": dict(buffer_text=False),
                "e-ord": dict(ordered=True),
                "e-ns": dict(ns=True),
                "f": dict(via_file=True),
            }[key])
    return engines, info


# ---------------------------------------------------------------------------------------------
# Measurement.

def check_counts(key, counts, ref):
    """Why `counts` cannot be right for engine `key`, given the raw driver's `ref`; or None."""
    if counts is None or ref is None:
        return None
    for field in ("start", "end"):
        if counts[field] != ref[field]:
            return "%s events: %d, raw Expat saw %d" % (field, counts[field], ref[field])
    if counts["chardata"] is None:  # an engine that reports no text
        return None
    if key in ("a-ns", "d") and counts["chardata"] != ref["chardata"]:
        # Same Expat, same pieces, no buffering: the very same callbacks.
        return "character-data calls: %d, raw Expat made %d" % (counts["chardata"], ref["chardata"])
    merged_ok = 0 < counts["chardata"] <= ref["chardata"] if ref["chardata"] else counts["chardata"] == 0
    if key in ("c", "e-ord", "e-ns", "p") and not merged_ok:
        # Buffering only merges the pieces Expat delivers; it never adds any.
        return "character-data calls: %d, raw Expat made %d" % (counts["chardata"], ref["chardata"])
    return None


def measure(doc, engines, repeats, progress):
    """Time every engine on doc["data"]; returns {key: result}."""
    data = doc["data"]
    runs = {}
    results = {}
    for key, prepare in engines.items():
        if isinstance(prepare, EngineUnavailable):
            results[key] = {"unavailable": str(prepare)}
        elif isinstance(prepare, Exception):
            results[key] = {"error": str(prepare)}
        else:
            runs[key] = prepare(data)
            results[key] = {"times": []}
    order = list(runs)
    for rep in range(repeats):
        progress("%s: repeat %d/%d" % (doc["name"], rep + 1, repeats))
        shift = rep % len(order) if order else 0
        for key in order[shift:] + order[:shift]:
            res = results[key]
            if "error" in res:
                continue
            gc.collect()
            try:
                t0 = time.perf_counter()
                counts = runs[key]()
                elapsed = time.perf_counter() - t0
            except Exception as exc:
                res["error"] = "%s: %s" % (type(exc).__name__, exc)
                continue
            res["times"].append(elapsed)
            res["counts"] = counts
    ref_a = results.get("a", {}).get("counts")
    for key, res in results.items():
        if res.get("times") and "error" not in res:
            ref = (results.get("a-ns", {}).get("counts") or ref_a) if key == "e-ns" else ref_a
            problem = check_counts(key, res.get("counts"), ref)
            if problem:
                res["error"] = "wrong counts: " + problem
            res["best"] = min(res["times"])
            res["median"] = statistics.median(res["times"])
    size = sum(map(len, documents_of(data)))
    events = sum(ref_a.values()) if ref_a else None
    base = results.get("a", {}).get("best")
    for res in results.values():
        if "best" in res:
            res["mb_per_s"] = size / res["best"] / 1e6
            res["events_per_s"] = events / res["best"] if events else None
            res["ratio"] = res["best"] / base if base else None
    return results, events


def cost_per_event_ns(results, key="c"):
    """((key) - (a)) / the events key handled: what tagwire adds per handler call or pulled pair."""
    c, a = results.get(key, {}), results.get("a", {})
    if "best" not in c or "best" not in a or not c.get("counts") or "error" in c:
        return None
    calls = sum(c["counts"].values())
    return (c["best"] - a["best"]) / calls * 1e9 if calls else None


def geomean(values):
    values = [v for v in values if v]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


def summarise(documents):
    """Geometric means of the ratios to (a), and the issue's targets as information."""
    geo = {}
    for key, _ in ENGINES:
        geo[key] = geomean([d["results"].get(key, {}).get("ratio") for d in documents])

    def pair(num, den):
        out = []
        for d in documents:
            r = d["results"]
            if "best" in r.get(num, {}) and "best" in r.get(den, {}) \
                    and "error" not in r[num] and "error" not in r[den]:
                out.append((d["name"], r[num]["best"] / r[den]["best"]))
        return out

    targets = []
    b = geo.get("b")
    if b:
        targets.append(("(b) no handlers: at most 1.05x (a)", "b/a = %.2f" % b, b <= 1.05))
    bn = pair("b", "a-none")
    if bn:
        targets.append(("(b) against a raw parser without callbacks", "b/a-none = %.2f" % geomean(
            [v for _, v in bn]), None))
    gc_ = pair("g", "c")
    if gc_:
        m = geomean([v for _, v in gc_])
        targets.append(("(c) at least 1.3x faster than (g)", "g/c = %.2f" % m, m >= 1.3))
        ga = dict(pair("g", "a"))
        slower = [n for n, v in gc_ if ga.get(n, 0) > 1 and v <= 1]
        targets.append(("(c) faster than (g) wherever (a) is",
                        "slower on: " + ", ".join(slower) if slower else "on every document",
                        not slower))
    hp = pair("h", "p")
    if hp:
        m = geomean([v for _, v in hp])
        targets.append(("(p) iterparse at least 2.5x faster than (h)", "h/p = %.2f" % m, m >= 2.5))
    hd = pair("h", "p-def")
    if hd:
        m = geomean([v for _, v in hd])
        targets.append(("(p-def) default iterparse at least 2.0x faster than (h)", "h/p-def = %.2f" % m,
                        m >= 2.0))
        slower = [n for n, v in hd if v < 1]
        targets.append(("(p-def) faster than (h) on every document",
                        "slower on: " + ", ".join(slower) if slower else "on every document", not slower))
    hl = dict(pair("h", "p-lazy"))
    if "attribute" in hl:
        targets.append(("(p-lazy) at least 1.25x faster than (h) on attribute",
                        "h/p-lazy = %.2f" % hl["attribute"], hl["attribute"] >= 1.25))
    ld = dict(pair("p-lazy", "p-def"))
    if "attribute" in ld:
        targets.append(("(p-lazy) at least 20% less time than (p-def) on attribute",
                        "p-lazy/p-def = %.2f" % ld["attribute"], ld["attribute"] <= 0.8))
    cp = pair("c", "p")
    if cp:
        m = geomean([v for _, v in cp])
        targets.append(("(p) iterparse at least 1.3x faster than (c)", "c/p = %.2f" % m, m >= 1.3))
    fc = pair("f", "c")
    if fc:
        m = geomean([v for _, v in fc])
        worst = max(fc, key=lambda t: t[1])
        targets.append(("(f) ParseFile: at most 1.1x (c)",
                        "f/c = %.2f (worst: %s %.2f)" % (m, worst[0], worst[1]), m <= 1.1))
    return geo, targets


def _fmt(v, style, width):
    return format(v, style).rjust(width) if v is not None else "-".rjust(width)


def print_table(report, out=sys.stdout):
    w = out.write
    meta = report["meta"]
    w("tagwire benchmark: Python %s, %s\n" % (meta["python"], meta["machine"]))
    for k in ("tagwire", "tagwire_expat", "raw_expat", "raw_expat_library", "lxml", "warning"):
        if k in meta:
            w("  %-18s %s\n" % (k, meta[k]))
    w("  times: best and median of %s runs; ratio = best / best of (a)\n" % meta["repeats"])
    for doc in report["documents"]:
        w("\n%s: %.1f MB, %s Expat events (start+end+chardata), %s\n" % (
            doc["name"], doc["bytes"] / 1e6, format(doc["events"], ",") if doc["events"] else "?",
            doc["note"]))
        w("  %-6s %-38s %8s %8s %8s %9s %7s\n" % ("", "engine", "best s", "median s", "MB/s", "Mevents/s", "x (a)"))
        for key, name in ENGINES:
            res = doc["results"].get(key)
            if res is None:
                continue
            if "best" not in res or "error" in res:
                w("  %-6s %-38s %s\n" % (key, name, res.get("error") or res.get("unavailable")))
                continue
            eps = res["events_per_s"] / 1e6 if res.get("events_per_s") else None
            w("  %-6s %-38s %8.4f %8.4f %8.1f %9s %7s\n" % (
                key, name, res["best"], res["median"], res["mb_per_s"], _fmt(eps, ".2f", 9),
                _fmt(res["ratio"], ".2f", 7)))
        cpe = doc.get("cost_per_event_ns")
        if cpe is not None:
            calls = sum(doc["results"]["c"]["counts"].values())
            w("  tagwire cost per event, ((c) - (a)) / %s handler calls: %.1f ns" % (format(calls, ","), cpe))
            ppe = doc.get("pull_cost_per_event_ns")
            if ppe is not None:
                pulled = sum(doc["results"]["p"]["counts"].values())
                w("; pulled, ((p) - (a)) / %s pairs: %.1f ns" % (format(pulled, ","), ppe))
            w("\n")
    w("\ngeometric mean of x (a) over %d documents:\n" % len(report["documents"]))
    for key, name in ENGINES:
        if report["geomean"].get(key):
            w("  %-6s %-38s %7.2f\n" % (key, name, report["geomean"][key]))
    if meta["quick"]:
        w("\n--quick: single runs on small documents check that every engine works; they measure nothing\n")
    elif report["targets"]:
        w("\ntargets (information only, nothing is asserted):\n")
        for what, value, met in report["targets"]:
            mark = "[info]" if met is None else "[met]" if met else "[MISSED]"
            w("  %-8s %-42s %s\n" % (mark, what, value))


def load_documents(args):
    """[{name, note, data}], generated first, then the real ones."""
    wanted = set(args.docs.split(",")) if args.docs else None
    out = []
    size = docs.QUICK_SIZE if args.quick and not args.size else (args.size or docs.DEFAULT_SIZE)
    for kind in docs.GENERATORS:
        if wanted and kind not in wanted:
            continue
        path = docs.generated_path(kind, size, args.seed)
        with open(path, "rb") as f:
            out.append({"name": kind, "note": "generated, seed %d" % args.seed, "data": f.read()})
    if not wanted or "small" in wanted:
        many = docs.small_documents(size, args.seed)
        out.append({"name": "small", "note": "%s generated documents, a new parser for each, seed %d" % (
            format(len(many), ","), args.seed), "data": many})
    notes = []
    for name, path, note in docs.real_documents():
        if wanted and name not in wanted:
            continue
        if path is None:
            notes.append("%s skipped: %s" % (name, note))
            continue
        if args.quick and os.path.getsize(path) > 4_000_000 and not wanted:
            notes.append("%s skipped in --quick: %s is large" % (name, path))
            continue
        with open(path, "rb") as f:
            out.append({"name": name, "note": note, "data": f.read()})
    return out, notes


# ---------------------------------------------------------------------------------------------
# Memory: ParseFile over a streamed document, in a child process so that peak RSS is its own.

_PEAK_RSS = "import resource; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"


def memory_child(size):
    """Runs in the child: parse `size` bytes streamed from docs.GeneratedStream, print JSON."""
    import resource

    import tagwire

    stream = docs.GeneratedStream(size)
    start, end, text, read = _counters()
    p = tagwire.ParserCreate()
    p.buffer_text = True
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    status = p.ParseFile(stream)
    elapsed = time.perf_counter() - t0
    counts = read()
    json.dump({"status": status, "bytes": stream.size, "seconds": elapsed, "counts": counts,
               "expected_starts": stream.expected_starts, "peak_rss_before_kb": before,
               "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}, sys.stdout)
    return 0


def memory_check(args, progress):
    empty = int(subprocess.run([sys.executable, "-c", _PEAK_RSS], check=True,
                               stdout=subprocess.PIPE).stdout)
    progress("memory: ParseFile over %.2f GB, streamed" % (args.memory_size / 1e9))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                           str(args.memory_size)], stdout=subprocess.PIPE)
    if proc.returncode != 0:
        return {"error": "the child failed with status %d" % proc.returncode}
    child = json.loads(proc.stdout)
    delta_mb = (child["peak_rss_kb"] - empty) / 1024
    result = dict(child, empty_interpreter_peak_rss_kb=empty, delta_mb=delta_mb,
                  target_mb=64, met=delta_mb <= 64)
    if child["status"] != 1 or child["counts"]["start"] != child["expected_starts"]:
        result["error"] = "wrong result: status %r, %d elements of %d" % (
            child["status"], child["counts"]["start"], child["expected_starts"])
    return result


def print_memory(res, out=sys.stdout):
    if "peak_rss_kb" not in res:
        out.write("memory check failed: %s\n" % res["error"])
        return
    out.write("memory: ParseFile over %.2f GB (%s elements) in %.1f s, %.0f MB/s\n" % (
        res["bytes"] / 1e9, format(res["counts"]["start"], ","), res["seconds"],
        res["bytes"] / res["seconds"] / 1e6))
    out.write("  peak RSS, empty interpreter        %8.1f MB\n" % (res["empty_interpreter_peak_rss_kb"] / 1024))
    out.write("  peak RSS, set up, before parsing   %8.1f MB\n" % (res["peak_rss_before_kb"] / 1024))
    out.write("  peak RSS, after ParseFile          %8.1f MB\n" % (res["peak_rss_kb"] / 1024))
    out.write("  [%s] within 64 MB of the empty interpreter: %+.1f MB\n" % (
        "met" if res["met"] else "MISSED", res["delta_mb"]))
    if "error" in res:
        out.write("  %s\n" % res["error"])


# ---------------------------------------------------------------------------------------------
# Reparse deferral: the cost of re-scanning one large token on every small piece.

def deferral_check(args, progress):
    """EventParser fed a document whose one start tag holds a --token-size attribute, in
    --piece-size pieces, with reparse_deferral on and off (interleaved, best of --repeat)."""
    import tagwire

    token = args.token_size if not args.quick else 64 * 1024
    doc = b"<stream><msg body='" + b"x" * token + b"'/></stream>"
    pieces = [doc[i:i + args.piece_size] for i in range(0, len(doc), args.piece_size)]

    def run(deferral):
        starts = ballast.starts_fed(tagwire.EventParser(reparse_deferral=deferral), pieces)
        if starts != 2:
            raise RuntimeError("%d start events, expected 2" % starts)

    times = {True: [], False: []}
    for rep in range(args.repeat):
        progress("deferral: repeat %d/%d" % (rep + 1, args.repeat))
        for deferral in ((True, False) if rep % 2 == 0 else (False, True)):
            gc.collect()
            t0 = time.perf_counter()
            run(deferral)
            times[deferral].append(time.perf_counter() - t0)
    return {"token_bytes": token, "piece_bytes": args.piece_size, "pieces": len(pieces),
            "expat": tagwire.EXPAT_VERSION,
            "expat_defers": tagwire.ParserCreate().GetReparseDeferralEnabled(),
            "on_best_s": min(times[True]), "off_best_s": min(times[False]),
            "on_median_s": statistics.median(times[True]), "off_median_s": statistics.median(times[False])}


def print_deferral(res, out=sys.stdout):
    out.write("deferral: one %s-byte token in %d pieces of %d bytes, EventParser, %s%s\n" % (
        format(res["token_bytes"], ","), res["pieces"], res["piece_bytes"], res["expat"],
        "" if res["expat_defers"] else " (no deferral: both runs are the same)"))
    for key, label in (("on", "reparse_deferral=True "), ("off", "reparse_deferral=False")):
        out.write("  %s  best %8.4f s  median %8.4f s\n" % (label, res[key + "_best_s"], res[key + "_median_s"]))
    out.write("  off / on: %.1fx\n" % (res["off_best_s"] / res["on_best_s"]))


# ---------------------------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quick", action="store_true",
                    help="every engine once on small documents (for CI; no time is judged)")
    ap.add_argument("--json", action="store_true", help="print the results as JSON")
    ap.add_argument("--repeat", type=int, default=5, metavar="N",
                    help="timed runs per engine and document (default 5; more for small documents)")
    ap.add_argument("--size", type=int, default=None, metavar="BYTES",
                    help="size of each generated document (default %d)" % docs.DEFAULT_SIZE)
    ap.add_argument("--seed", type=int, default=docs.SEED)
    ap.add_argument("--docs", metavar="NAMES", help="comma-separated subset of: %s" % ", ".join(
        list(docs.GENERATORS) + ["small"] + [n for n, _, _ in docs.REAL_SOURCES]))
    ap.add_argument("--engines", metavar="KEYS", help="comma-separated subset of: %s" % ", ".join(
        k for k, _ in ENGINES))
    ap.add_argument("--cpu", type=int, metavar="N", help="pin the process to CPU N")
    ap.add_argument("--jobs", metavar="NAMES",
                    help="only these jobs of bench/steering.py and bench/records.py: filtered, "
                         "options, to_dict, records (--quick runs them all)")
    ap.add_argument("--memory", action="store_true",
                    help="only the memory check: ParseFile over a streamed --memory-size document")
    ap.add_argument("--memory-size", type=int, default=1_000_000_000, metavar="BYTES")
    ap.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--records-memory", action="store_true",
                    help="only the memory check of records() over a streamed --memory-size feed")
    ap.add_argument("--records-memory-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--deferral", action="store_true",
                    help="only the reparse deferral figure: one large token in small pieces")
    ap.add_argument("--token-size", type=int, default=1 << 20, metavar="BYTES")
    ap.add_argument("--ballast", action="store_true",
                    help="only the collector's figure: EventParser with a million live objects")
    ap.add_argument("--create", action="store_true",
                    help="only a parser's fixed cost: ParserCreate + Parse of a 1 KB document")
    ap.add_argument("--piece-size", type=int, default=1024, metavar="BYTES")
    args = ap.parse_args(argv)
    if args.quick:
        args.repeat = 1
    if args.engines:
        bad = set(args.engines.split(",")) - set(ENGINE_NAMES)
        if bad:
            ap.error("unknown engines: %s" % ", ".join(sorted(bad)))
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.memory_child:
        return memory_child(args.memory_child)
    if args.records_memory_child:
        return records.memory_child(args.records_memory_child)
    progress = (lambda msg: print(msg, file=sys.stderr, flush=True))
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    # The single checks: (flag, measure, print, the JSON key).
    def records_memory(args, progress):
        return records.memory_check(os.path.abspath(__file__), args.memory_size, progress)

    for wanted, check, show, name in ((args.memory, memory_check, print_memory, "memory"),
                                      (args.records_memory, records_memory,
                                       lambda res: records.print_memory(res, sys.stdout),
                                       "records_memory"),
                                      (args.deferral, deferral_check, print_deferral, "deferral"),
                                      (args.ballast, ballast.ballast_check, ballast.print_ballast,
                                       "ballast"),
                                      (args.create, create.create_check, create.print_create,
                                       "create")):
        if not wanted:
            continue
        res = check(args, progress)
        if args.json:
            json.dump({name: res}, sys.stdout, indent=2)
            print()
        else:
            show(res)
        return 1 if "error" in res else 0

    keys = args.engines.split(",") if args.engines else [k for k, _ in ENGINES]
    keys = [k for k, _ in ENGINES if k in keys]
    engines, info = make_engines(keys)
    # Only tagwire drives Expat in this process: another binding loaded here would share the
    # comparison's library, and is not what is measured.
    loaded = other_expat_bindings()
    if loaded:
        progress("refusing to measure: %s also bind Expat" % ", ".join(loaded))
        return 1
    documents, notes = load_documents(args)
    for note in notes:
        progress(note)
    all_jobs = ["filtered", "options", "to_dict", "records"]
    jobs = args.jobs.split(",") if args.jobs else (all_jobs if args.quick else [])
    unknown = set(jobs) - set(all_jobs)
    if unknown:
        progress("unknown jobs: %s" % ", ".join(sorted(unknown)))
        return 1
    job_report = steering.run_jobs(jobs, args.quick, args.repeat, progress, documents) if jobs else {}
    record_report = records.run_jobs(jobs, args.quick, args.repeat, progress, documents) if jobs else {}
    job_failed = [(job, e["name"], e["error"]) for report in (job_report, record_report)
                  for job, entries in report.items() if isinstance(entries, list)
                  for e in entries if e["error"]]
    if args.jobs:
        if args.json:
            json.dump({"jobs": dict(job_report, **record_report)}, sys.stdout, indent=2)
            print()
        else:
            steering.print_jobs(job_report, sys.stdout)
            records.print_jobs(record_report, sys.stdout)
        for job, name, err in job_failed:
            progress("FAILED %s / %s: %s" % (job, name, err))
        return 1 if job_failed else 0
    report_docs = []
    for doc in documents:
        size = sum(map(len, documents_of(doc["data"])))
        repeats = args.repeat
        if not args.quick and size < SMALL_DOC:
            repeats = min(10 * args.repeat, max(args.repeat, math.ceil(args.repeat * docs.DEFAULT_SIZE / size)))
        results, events = measure(doc, engines, repeats, progress)
        entry = {"name": doc["name"], "note": doc["note"], "bytes": size,
                 "sha256": hashlib.sha256(b"".join(documents_of(doc["data"]))).hexdigest(), "repeats": repeats,
                 "events": events, "results": results, "cost_per_event_ns": cost_per_event_ns(results),
                 "pull_cost_per_event_ns": cost_per_event_ns(results, "p")}
        report_docs.append(entry)
        doc["data"] = None
    geo, targets = summarise(report_docs)
    meta = dict(info, python=sys.version.split()[0], implementation=platform.python_implementation(),
                machine="%s, %d CPUs" % (platform.platform(), os.cpu_count() or 0),
                repeats=args.repeat if args.quick or not report_docs else
                ", ".join("%s %d" % (d["name"], d["repeats"]) for d in report_docs),
                quick=args.quick, notes=notes)
    report = {"meta": meta, "documents": report_docs, "geomean": geo,
              "targets": [{"target": t, "value": v, "met": m} for t, v, m in targets],
              "jobs": dict(job_report, **record_report)}
    if args.quick and "tagwire" in info:
        report["deferral"] = deferral_check(args, progress)  # so that CI runs them too
        report["ballast"] = ballast.ballast_check(args, progress)
    if args.json:
        json.dump(report, sys.stdout, indent=2)
        print()
    else:
        print_table(dict(report, targets=targets))
        if "deferral" in report:
            print()
            print_deferral(report["deferral"])
            print()
            ballast.print_ballast(report["ballast"])
        steering.print_jobs(job_report, sys.stdout)
        records.print_jobs(record_report, sys.stdout)
        for note in notes:
            print("note: " + note)
    failed = [(d["name"], k, r["error"]) for d in report_docs for k, r in d["results"].items() if "error" in r]
    failed += job_failed
    if "error" in report.get("ballast", {}):
        failed.append(("ballast", "EventParser", report["ballast"]["error"]))
    for name, key, err in failed:
        progress("FAILED %s / %s: %s" % (name, key, err))
    return 1 if failed or not report_docs else 0


if __name__ == "__main__":
    sys.exit(main())
