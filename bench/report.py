#!/usr/bin/env python3
"""Turns the outputs of one scripts/bench run into the results table.

    report.py OUT_DIR  ->  Markdown on standard output, OUT_DIR/receive.dat

OUT_DIR holds bench.json (Google Benchmark, with repetitions), scale-*.json
(one process per point), callgrind.txt (instruction counts), wine.txt and
native.txt (the plain timing program under Wine and natively), machine.txt.
"""
import json
import os
import sys


def load_benchmarks(paths):
    """name -> the median of the repetitions (or the single run)."""
    runs, medians = {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                runs.setdefault(b["run_name"], {"error": b.get("error_message", "error")})
                continue
            if b["run_type"] == "aggregate":
                if b["aggregate_name"] == "median":
                    medians[b["run_name"]] = b
            else:
                runs.setdefault(b["run_name"], b)
    runs.update(medians)
    return runs


def find(runs, prefix):
    for name, b in runs.items():
        if name.startswith(prefix):
            return b
    return None


def si(value, unit=""):
    for limit, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(value) >= limit:
            return f"{value / limit:.3g}{suffix}{unit}"
    return f"{value:.3g} {unit}".rstrip()


# Shown next to a target that the run missed; the measurements behind each
# are in analysis.md.
MISSED = {
    "receive": "one heap block, one queue node and one dispatch call per frame "
               "(the event is signalled once per read); see Targets",
    "receive_large": "see Targets",
    "send": "see Targets",
    "scale": "two thread wake-ups per message (pool thread, then caller) against one; see below",
    "flat": "the raw loop is not flat either: a lone wake-up costs more; see below",
    "roundtrip": "four wake-ups per round trip against two (raw) and three (pipeline); "
                 "see The round trip",
}

# Targets on the event-waiting caller, as library / one-thread raw.
RECEIVE_TARGETS = {64: ("frames/s ≥ 0.25", 0.25), 4096: ("MB/s ≥ 0.6", 0.6),
                   41088: ("MB/s ≥ 0.8", 0.8)}


def missed(met, key):
    return MISSED[key] if met is False else ""


def ok(b):
    return b is not None and "error" not in b


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, library, baseline, ratio, target="", met=None, note="",
            pipeline="-", pipeline_ratio="-"):
        self.rows.append((figure, library, baseline, ratio, pipeline, pipeline_ratio,
                          target, met, note))

    def markdown(self):
        out = ["| Figure | Library | Raw, one thread | Ratio | Raw, two-thread pipeline "
               "| Ratio | Target | Met |",
               "|---|---|---|---|---|---|---|---|"]
        for (figure, library, baseline, ratio, pipeline, pipeline_ratio, target, met,
             note) in self.rows:
            mark = "" if met is None else ("yes" if met else "**no**")
            if note:
                mark = f"{mark} ({note})" if mark else note
            text = [r if isinstance(r, str) else f"{r:.2f}" for r in (ratio, pipeline_ratio)]
            out.append(f"| {figure} | {library} | {baseline} | {text[0]} | {pipeline} "
                       f"| {text[1]} | {target} | {mark} |")
        return "\n".join(out)


def rate_text(b):
    return f"{si(b['frames_per_s'])} frames/s, {b['bytes_per_second'] / 1e6:.0f} MB/s"


def receive_rows(runs, table, dat):
    dat.write("# size library library_eventfd raw raw_pipeline (frames/s)\n")
    for variant, label in (("library_eventfd", "eventfd wait"), ("library", "spinning")):
        for size in (16, 64, 256, 1024, 4096, 41088):
            raw = find(runs, f"receive/raw/{size}/")
            pipe = find(runs, f"receive/raw_pipeline/{size}/")
            lib = find(runs, f"receive/{variant}/{size}/")
            if not ok(lib) or not ok(raw):
                table.add(f"Receive {size} B frames, {label}", "error", "", "-")
                continue
            ratio = lib["frames_per_s"] / raw["frames_per_s"]
            target, met, note = "", None, ""
            if variant == "library_eventfd" and size in RECEIVE_TARGETS:
                target, limit = RECEIVE_TARGETS[size]
                met = ratio >= limit
                note = missed(met, "receive_large" if size > 16384 else "receive")
            table.add(f"Receive {size} B frames, {label}", rate_text(lib), rate_text(raw), ratio,
                      target, met, note,
                      rate_text(pipe) if ok(pipe) else "-",
                      lib["frames_per_s"] / pipe["frames_per_s"] if ok(pipe) else "-")
    for size in (16, 64, 256, 1024, 4096, 41088):
        values = [find(runs, f"receive/{v}/{size}/")
                  for v in ("library", "library_eventfd", "raw", "raw_pipeline")]
        dat.write(f"{size} " + " ".join(f"{b['frames_per_s'] if ok(b) else 0:.0f}"
                                        for b in values) + "\n")


def signal_rows(runs):
    """The raw pipeline signalling once per receive against once per frame."""
    out = ["| Frame size | Signal per receive | Signal per frame | Ratio |", "|---|---|---|---|"]
    for size in (16, 64, 256, 1024, 4096, 41088):
        per_read = find(runs, f"receive/raw_pipeline/{size}/")
        per_frame = find(runs, f"receive/raw_pipeline_per_frame/{size}/")
        if not ok(per_read) or not ok(per_frame):
            continue
        out.append(f"| {size} B | {rate_text(per_read)} | {rate_text(per_frame)} "
                   f"| {per_frame['frames_per_s'] / per_read['frames_per_s']:.2f} |")
    return "\n".join(out) if len(out) > 2 else ""


def message_rows(runs):
    """The library beside the raw pipeline held to a heap block and a queue
    node per message, and the plain pipeline."""
    out = ["| Frame size | Library, eventfd wait | Raw pipeline, a block and a node per message "
           "| Ratio | Raw pipeline, one buffer | Ratio |", "|---|---|---|---|---|---|"]
    for size in (16, 64, 256, 1024, 4096, 41088):
        lib = find(runs, f"receive/library_eventfd/{size}/")
        per_message = find(runs, f"receive/raw_message_pipeline/{size}/")
        plain = find(runs, f"receive/raw_pipeline/{size}/")
        if not ok(lib) or not ok(per_message) or not ok(plain):
            continue
        out.append(f"| {size} B | {rate_text(lib)} | {rate_text(per_message)} "
                   f"| {lib['frames_per_s'] / per_message['frames_per_s']:.2f} "
                   f"| {rate_text(plain)} | {lib['frames_per_s'] / plain['frames_per_s']:.2f} |")
    return "\n".join(out) if len(out) > 2 else ""


def cxx_rows(runs):
    """The C++ interface's caller beside the C caller of the same figure."""
    out = ["| Figure | C caller | C++ caller | C++ / C |", "|---|---|---|---|"]
    for size in (64, 4096):
        c, cxx = find(runs, f"receive/library_eventfd/{size}/"), find(runs, f"receive/cxx_eventfd/{size}/")
        if ok(c) and ok(cxx):
            out.append(f"| Receive {size} B frames, eventfd wait | {rate_text(c)} | {rate_text(cxx)} "
                       f"| {cxx['frames_per_s'] / c['frames_per_s']:.2f} |")
    for size in (64, 4096):
        c, cxx = find(runs, f"roundtrip/library/{size}/"), find(runs, f"roundtrip/cxx/{size}/")
        if not ok(c) or not ok(cxx):
            continue
        for key, label in (("median_us", "median"), ("p99_us", "99th percentile")):
            out.append(f"| Round trip 48 B request / {size} B reply, {label} | {c[key]:.1f} µs "
                       f"| {cxx[key]:.1f} µs | {cxx[key] / c[key]:.2f} |")
    return "\n".join(out) if len(out) > 2 else ""


def send_rows(runs, table):
    names = {0: "RequestDataOnSimObject (48 B)", 8: "SetDataOnSimObject, 8 B data (44 B)",
             1024: "SetDataOnSimObject, 1 KB data (1060 B)",
             40960: "SetDataOnSimObject, 40 KB data (40996 B)"}
    for arg, label in names.items():
        lib, raw = find(runs, f"send/library/{arg}/"), find(runs, f"send/raw/{arg}/")
        if not lib or not raw or "error" in lib or "error" in raw:
            table.add(f"Send {label}", "error", "", "-")
            continue
        ratio = lib["calls_per_s"] / raw["calls_per_s"]
        target, met = ("≥ 0.7", ratio >= 0.7) if arg == 0 else ("", None)
        table.add(f"Send {label}", f"{si(lib['calls_per_s'])} calls/s",
                  f"{si(raw['calls_per_s'])} calls/s", ratio, target, met,
                  missed(met, "send") if arg == 0 else "")


def fast_mode(b):
    """The faster of a round trip's two modes (caller on the peer's CPU or
    not), among those with at least 5 % of the round trips; else the median."""
    modes = [(b["median_same_cpu_us"], b["same_cpu_share"]),
             (b["median_cross_cpu_us"], 1 - b["same_cpu_share"])]
    times = [t for t, share in modes if share >= 0.05 and t > 0]
    return min(times) if times else b["median_us"]


def roundtrip_rows(runs, table):
    for size in (64, 4096):
        lib, raw = find(runs, f"roundtrip/library/{size}/"), find(runs, f"roundtrip/raw/{size}/")
        pipe = find(runs, f"roundtrip/raw_pipeline/{size}/")
        if not ok(lib) or not ok(raw):
            table.add(f"Round trip, {size} B reply", "error", "", "-")
            continue
        for key, label in (("median_us", "median"), ("p99_us", "99th percentile")):
            ratio = lib[key] / raw[key]
            pipe_ratio = lib[key] / pipe[key] if ok(pipe) else None
            note = ""
            if key == "median_us":
                # A baseline's median is whichever mode the scheduler gave
                # most of its round trips; the target holds against its
                # faster mode, which a caller can get.
                target = "≤ 2 of each baseline's faster mode"
                raw_fast = fast_mode(raw)
                fast = [lib[key] / raw_fast]
                text = [f"raw {raw_fast:.1f} µs: {fast[0]:.2f}"]
                if ok(pipe):
                    pipe_fast = fast_mode(pipe)
                    fast.append(lib[key] / pipe_fast)
                    text.append(f"pipeline {pipe_fast:.1f} µs: {fast[1]:.2f}")
                met = all(r <= 2 for r in fast)
                note = "; ".join(text)
                if not met:
                    note += "; " + MISSED["roundtrip"]
            else:
                target, met = "≤ 2", ratio <= 2
                note = missed(met, "roundtrip")
            table.add(f"Round trip 48 B request / {size} B reply, {label}",
                      f"{lib[key]:.1f} µs", f"{raw[key]:.1f} µs", ratio, target, met, note,
                      f"{pipe[key]:.1f} µs" if ok(pipe) else "-",
                      pipe_ratio if pipe_ratio is not None else "-")


def roundtrip_cpu_rows(runs):
    """Round trips split by whether the caller ended on the peer's CPU."""
    out = ["| Round trip | Same CPU: share, median | Other CPU: share, median |",
           "|---|---|---|"]
    for size in (64, 4096):
        for kind in ("library", "raw", "raw_pipeline"):
            b = find(runs, f"roundtrip/{kind}/{size}/")
            if not ok(b) or "same_cpu_share" not in b:
                continue
            share = b["same_cpu_share"]

            def part(p, median):
                return f"{p * 100:.0f} %, {median:.1f} µs" if p > 0 else "none"
            out.append(f"| {kind}, {size} B reply | {part(share, b['median_same_cpu_us'])} "
                       f"| {part(1 - share, b['median_cross_cpu_us'])} |")
    return "\n".join(out) if len(out) > 2 else ""


def scale_rows(runs, table):
    counts = (1, 10, 100, 1000)
    lib_cpu, raw_cpu = {}, {}
    for n in counts:
        lib, raw = find(runs, f"scale/library/{n}/"), find(runs, f"scale/raw/{n}/")
        if not lib or not raw or "error" in lib or "error" in raw:
            table.add(f"Scale, {n} sessions", "error", "", "-")
            continue
        lib_cpu[n], raw_cpu[n] = lib["cpu_us_per_msg"], raw["cpu_us_per_msg"]
        ratio = lib_cpu[n] / raw_cpu[n]
        table.add(f"Scale, {n} session{'s' if n > 1 else ''}: CPU per message "
                  f"({int(lib['messages'])} / {int(raw['messages'])} messages)",
                  f"{lib_cpu[n]:.1f} µs", f"{raw_cpu[n]:.1f} µs", ratio, "≤ 1.5", ratio <= 1.5,
                  missed(ratio <= 1.5, "scale"))
    if len(lib_cpu) == len(counts):
        lib_flat = max(lib_cpu.values()) / min(lib_cpu.values())
        raw_flat = max(raw_cpu.values()) / min(raw_cpu.values())
        table.add("Scale: CPU per message, largest / smallest over 1 to 1,000 sessions",
                  f"{lib_flat:.2f}", f"{raw_flat:.2f}", "-", "library ≤ 1.5", lib_flat <= 1.5,
                  missed(lib_flat <= 1.5, "flat"))
    for n in counts:
        lib, raw = find(runs, f"scale/library/{n}/"), find(runs, f"scale/raw/{n}/")
        if not lib or not raw or "error" in lib or "error" in raw:
            continue
        target, met = ("≤ 48 KB", lib["rss_kb_per_session"] <= 48) if n == 1000 else ("", None)
        table.add(f"Resident memory per idle session, {n} open",
                  f"{lib['rss_kb_per_session']:.1f} KB", f"{raw['rss_kb_per_session']:.1f} KB",
                  "-", target, met)


def open_close_rows(runs, table):
    for key, label in (("open_close", "Open + close, peer listening"),
                       ("fallback_chain", "Open through the whole fallback chain, nothing listening")):
        lib, raw = find(runs, f"{key}/library/"), find(runs, f"{key}/raw/")
        if not lib or not raw or "error" in lib or "error" in raw:
            table.add(label, "error", "", "-")
            continue
        pause = lib["design_pause_ms"]
        table.add(f"{label} ({pause:.0f} ms of designed pauses in both)",
                  f"{lib['real_time']:.1f} ms", f"{raw['real_time']:.1f} ms",
                  lib["real_time"] / raw["real_time"], "shown", None,
                  f"beyond the pauses: {lib['real_time'] - pause:.2f} ms vs "
                  f"{raw['real_time'] - pause:.2f} ms")


def callgrind_rows(out, table):
    path = os.path.join(out, "callgrind.txt")
    if not os.path.exists(path):
        return
    counts = {}
    with open(path) as f:
        for line in f:
            mode, n, ir = line.split()
            counts.setdefault(mode, {})[int(n)] = int(ir)

    def per(mode):
        c = counts.get(mode, {})
        if len(c) < 2:
            return None
        (n1, ir1), (n2, ir2) = sorted(c.items())[:2]
        return (ir2 - ir1) / (n2 - n1)

    for lib, raw, label in (("recv-lib", "recv-raw", "Instructions per received 64 B frame"),
                            ("send-lib", "send-raw", "Instructions per 48 B data call")):
        a, b = per(lib), per(raw)
        if a is None or b is None:
            continue
        table.add(f"{label} (callgrind, all threads)", f"{a:.0f} Ir", f"{b:.0f} Ir", a / b)


def plain_rows(path, table, prefix):
    if not os.path.exists(path):
        table.add(f"{prefix}: not run", "", "", "-")
        return
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            name, lib, raw, pipe, unit = parts
            lib, raw = float(lib), float(raw)
            ratio = lib / raw if raw else 0
            pipe_text, pipe_ratio = "-", "-"
            if pipe != "-":
                pipe = float(pipe)
                pipe_text = f"{si(pipe)} {unit}".replace("  ", " ")
                pipe_ratio = lib / pipe if pipe else 0
            target, met = "", None
            if prefix.startswith("Wine") and name.startswith("round trip") and "median" in name:
                target, met = "≤ 1.5", ratio <= 1.5
            table.add(f"{prefix}: {name}", f"{si(lib)} {unit}".replace("  ", " "),
                      f"{si(raw)} {unit}".replace("  ", " "), ratio, target, met,
                      pipeline=pipe_text, pipeline_ratio=pipe_ratio)


def main():
    out = sys.argv[1]
    paths = [os.path.join(out, "bench.json")]
    paths += sorted(os.path.join(out, p) for p in os.listdir(out) if p.startswith("scale-"))
    runs = load_benchmarks([p for p in paths if os.path.exists(p)])
    table = Table()
    with open(os.path.join(out, "receive.dat"), "w") as dat:
        receive_rows(runs, table, dat)
    send_rows(runs, table)
    roundtrip_rows(runs, table)
    scale_rows(runs, table)
    open_close_rows(runs, table)
    callgrind_rows(out, table)
    wine = Table()
    plain_rows(os.path.join(out, "wine.txt"), wine, "Wine 8, Windows DLL")
    plain_rows(os.path.join(out, "native.txt"), wine, "Linux, same program")

    with open(os.path.join(out, "machine.txt")) as f:
        machine = f.read().strip()
    print("# Benchmark results\n")
    print("Written by `scripts/bench` from one run on this machine; every baseline was")
    print("measured in the same run, on the same kind of socket (loopback TCP). Ratio is")
    print("library / baseline (for times and instruction counts, higher is slower).\n")
    print(machine + "\n")
    print("![Frames per second by frame size](receive.png)\n")
    print("## Linux (release build, Google Benchmark; median of 5 repetitions, run in random order)\n")
    print("The caller of the headline rows waits on the session's eventfd (poll, then read)")
    print("whenever `SimConnect_GetNextDispatch` has nothing, as an event loop does; the")
    print("spinning rows are for reference. Ratios are to the one-thread raw loop and to")
    print("the raw two-thread pipeline, the limit of any design that hands messages from")
    print("one thread to another.\n")
    print(table.markdown() + "\n")
    signals = signal_rows(runs)
    if signals:
        print("### The raw pipeline: one signal per receive against one per frame\n")
        print(signals + "\n")
    messages = message_rows(runs)
    if messages:
        print("### The library beside a raw pipeline with a heap block and a queue node per "
              "message\n")
        print("The raw pipeline of `bench/raw_message_pipeline.h` copies each frame into a")
        print("block of its own length from the C library's allocator, links it in a node")
        print("under the queue's tail lock and signals once per receive; its taker unlinks")
        print("one node at a time under the head lock and frees the block before, as the")
        print("library's caller does with one dispatch call per message.\n")
        print(messages + "\n")
    cxx = cxx_rows(runs)
    if cxx:
        print("### The C++ interface beside the C calls\n")
        print("`bench/cxx_bench.cpp` is the same caller written with `orv::Session`: `next()`")
        print("until it is empty, then `wait_for()` on the session's eventfd. Its messages are")
        print("views of the library's bytes, as the C caller's are.\n")
        print(cxx + "\n")
    cpus = roundtrip_cpu_rows(runs)
    if cpus:
        print("### Round trips by where the caller ran: on the CPU where the peer received "
              "the request, or another\n")
        print(cpus + "\n")
    print("## Windows DLL under Wine 8 (Wine's figures), and the same program on Linux\n")
    print("Google Benchmark is not built for mingw here, so these come from")
    print("`bench/plain_timing.cpp`, a plain timing program built for both.\n")
    print(wine.markdown())
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "analysis.md")
    if os.path.exists(notes):
        with open(notes) as f:
            print("\n" + f.read().strip())


if __name__ == "__main__":
    main()
