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
# are under "Targets met only narrowly, and targets not met" in analysis.md.
MISSED = {
    "receive64": "every frame is a heap block and a queue node handed to the caller's thread, "
                 "where the raw loop copies into one buffer; see below",
    "receive4096": "the same hand-over per frame; see below",
    "scale": "two thread wake-ups per message (pool thread, then caller) against one; see below",
    "flat": "the raw loop is not flat either: a lone wake-up costs more; see below",
    "roundtrip": "one wake-up more than the ping-pong; see below",
}


def missed(met, key):
    return MISSED[key] if met is False else ""


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, library, baseline, ratio, target="", met=None, note=""):
        self.rows.append((figure, library, baseline, ratio, target, met, note))

    def markdown(self):
        out = ["| Figure | Library | Baseline | Ratio | Target | Met |",
               "|---|---|---|---|---|---|"]
        for figure, library, baseline, ratio, target, met, note in self.rows:
            mark = "" if met is None else ("yes" if met else "**no**")
            if note:
                mark = f"{mark} ({note})" if mark else note
            ratio_text = ratio if isinstance(ratio, str) else f"{ratio:.2f}"
            out.append(f"| {figure} | {library} | {baseline} | {ratio_text} | {target} | {mark} |")
        return "\n".join(out)


def receive_rows(runs, table, dat):
    dat.write("# size library library_eventfd raw (frames/s)\n")
    for size in (16, 64, 256, 1024, 4096, 41088):
        raw = find(runs, f"receive/raw/{size}/")
        values = []
        for variant, label in (("library", "no event"), ("library_eventfd", "eventfd")):
            lib = find(runs, f"receive/{variant}/{size}/")
            if not lib or not raw or "error" in lib or "error" in raw:
                table.add(f"Receive {size} B, {label}", "error", "", "-")
                values.append(0)
                continue
            ratio = lib["frames_per_s"] / raw["frames_per_s"]
            target, met, note = "", None, ""
            if size == 64 and variant == "library":
                target, met = "frames/s ≥ 0.25", ratio >= 0.25
                note = missed(met, "receive64")
            if size == 4096 and variant == "library":
                target, met = "MB/s ≥ 0.6", ratio >= 0.6
                note = missed(met, "receive4096")
            table.add(f"Receive {size} B frames, {label}",
                      f"{si(lib['frames_per_s'])} frames/s, {lib['bytes_per_second'] / 1e6:.0f} MB/s",
                      f"{si(raw['frames_per_s'])} frames/s, {raw['bytes_per_second'] / 1e6:.0f} MB/s",
                      ratio, target, met, note)
            values.append(lib["frames_per_s"])
        dat.write(f"{size} {values[0]:.0f} {values[1]:.0f} "
                  f"{raw['frames_per_s'] if raw and 'error' not in raw else 0:.0f}\n")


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
        target, met = ("≥ 0.5", ratio >= 0.5) if arg == 0 else ("", None)
        table.add(f"Send {label}", f"{si(lib['calls_per_s'])} calls/s",
                  f"{si(raw['calls_per_s'])} calls/s", ratio, target, met)


def roundtrip_rows(runs, table):
    for size in (64, 4096):
        lib, raw = find(runs, f"roundtrip/library/{size}/"), find(runs, f"roundtrip/raw/{size}/")
        if not lib or not raw or "error" in lib or "error" in raw:
            table.add(f"Round trip, {size} B reply", "error", "", "-")
            continue
        for key, label in (("median_us", "median"), ("p99_us", "99th percentile")):
            ratio = lib[key] / raw[key]
            target, met = ("≤ 2", ratio <= 2) if key == "median_us" else ("", None)
            table.add(f"Round trip 48 B request / {size} B reply, {label}",
                      f"{lib[key]:.1f} µs", f"{raw[key]:.1f} µs", ratio, target, met,
                      missed(met, "roundtrip"))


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
                  f"{lib_cpu[n]:.1f} µs", f"{raw_cpu[n]:.1f} µs", ratio, "≤ 2", ratio <= 2,
                  missed(ratio <= 2, "scale"))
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
            if len(parts) != 4:
                continue
            name, lib, raw, unit = parts
            lib, raw = float(lib), float(raw)
            ratio = lib / raw if raw else 0
            table.add(f"{prefix}: {name}", f"{si(lib)} {unit}".replace("  ", " "),
                      f"{si(raw)} {unit}".replace("  ", " "), ratio)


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
    print(table.markdown() + "\n")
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
