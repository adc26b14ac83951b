"""The collector's share: EventParser fed a feed of records (steering.py's, 100 MB) in 64 KiB
pieces, with a million live objects in the process (the ballast an application holds) and on
a clean heap, run by bench/run.py --ballast.

Every object the stream leaves tracked while it waits in the queue is counted and walked by
the young collections it survives, and whatever reaches the oldest generation brings full
collections, each of which walks the whole heap. With the ballast those cost what the
application holds, not what the stream holds. The two runs alternate within each repeat,
with a gc.collect() before each; the best of the repeats is reported. Nothing here judges a
time.
"""

import gc
import statistics
import sys
import time

import docs
import steering

BALLAST = 1_000_000
PIECE = 64 * 1024


def starts_fed(parser, pieces):
    """Feeds the pieces to an EventParser, reading its events after each and after close(), as
    a program that streams does; returns how many start events it handed out."""
    starts = 0
    for piece in pieces:
        parser.feed(piece)
        for event, _ in parser.read_events():
            starts += event == "start"
    parser.close()
    for event, _ in parser.read_events():
        starts += event == "start"
    return starts


def ballast_check(args, progress):
    import tagwire

    size = docs.QUICK_SIZE if args.quick and not args.size else (args.size or steering.FILTERED_SIZE)
    data = steering.feed_document(size)
    pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)]
    count = BALLAST if not args.quick else BALLAST // 100

    # Seconds spent in collections of each generation, told by the collector's callbacks.
    spent = [0.0, 0.0, 0.0]
    began = [0.0]

    def timing(phase, info):
        if phase == "start":
            began[0] = time.perf_counter()
        else:
            spent[info["generation"]] += time.perf_counter() - began[0]

    times = {"ballast": [], "clean": []}
    counts = {}
    collections = {}
    in_collections = {"ballast": [], "clean": []}
    gc.callbacks.append(timing)
    try:
        for rep in range(args.repeat):
            progress("ballast: repeat %d/%d" % (rep + 1, args.repeat))
            for heap in (("ballast", "clean") if rep % 2 == 0 else ("clean", "ballast")):
                # Containers the collector tracks, as an application's lists and objects are.
                held = [[i] for i in range(count)] if heap == "ballast" else None
                gc.collect()
                before = [s["collections"] for s in gc.get_stats()]
                spent[:] = [0.0, 0.0, 0.0]
                t0 = time.perf_counter()
                counts[heap] = starts_fed(tagwire.EventParser(), pieces)
                times[heap].append(time.perf_counter() - t0)
                collections[heap] = [s["collections"] - b for s, b in zip(gc.get_stats(), before)]
                in_collections[heap].append(list(spent))
                del held
    finally:
        gc.callbacks.remove(timing)
    result = {"bytes": len(data), "piece_bytes": PIECE, "ballast_objects": count,
              "starts": counts["clean"], "expat": tagwire.EXPAT_VERSION}
    for heap, values in times.items():
        result[heap + "_best_s"] = min(values)
        result[heap + "_median_s"] = statistics.median(values)
        result[heap + "_collections"] = collections[heap]
        # The run with the least time in collections: what the stream leaves the collector.
        result[heap + "_collection_s"] = min(in_collections[heap], key=sum)
    result["ratio"] = result["ballast_best_s"] / result["clean_best_s"]
    if counts["ballast"] != counts["clean"]:
        result["error"] = "%d start events with the ballast, %d without" % (
            counts["ballast"], counts["clean"])
    return result


def print_ballast(res, out=sys.stdout):
    out.write("ballast: EventParser fed a %s-byte feed in %d KiB pieces, %s, %s start events\n" % (
        format(res["bytes"], ","), res["piece_bytes"] // 1024, res["expat"], format(res["starts"], ",")))
    for heap, label in (("clean", "clean heap"), ("ballast", "%s live lists" % format(res["ballast_objects"], ","))):
        out.write("  %-20s best %7.4f s  median %7.4f s  collections by generation %s, %s s\n" % (
            label, res[heap + "_best_s"], res[heap + "_median_s"], res[heap + "_collections"],
            "/".join("%.3f" % t for t in res[heap + "_collection_s"])))
    out.write("  ballast / clean: %.2fx (goal: at most 1.2x)\n" % res["ratio"])
    if "error" in res:
        out.write("  %s\n" % res["error"])
