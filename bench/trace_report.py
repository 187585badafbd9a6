#!/usr/bin/env python3
"""Reads a scheduler and system-call trace of one round-trip benchmark and
prints what happens in a round trip, wake-up by wake-up.

    perf script -F comm,pid,tid,cpu,time,event,trace | trace_report.py

The trace holds sched:sched_switch, sched:sched_waking (recorded on the
waker's CPU, so that a wake-up to another CPU shows as one) and
raw_syscalls:sys_enter/sys_exit of the benchmark process (scripts/bench-trace
records it). A round trip starts when the caller (the process's main thread)
enters the send of its 48-byte request and ends when it enters the next one.
Threads get roles by what they do: the caller; the peer (it receives the
48-byte requests); the library's pool threads (orv-worker); and any other
thread of the process, the raw pipeline's receiving thread.

Printed: how the round trips' sequences of steps are shaped, and for the most
common shape each step with its median time from the step before and the
CPU it ran on, then per round trip the medians of context switches, wake-ups
and wake-ups that crossed to another CPU.
"""
import collections
import re
import statistics
import sys

SYSCALLS = {0: "read", 1: "write", 7: "poll", 44: "sendto", 45: "recvfrom", 202: "futex",
            232: "epoll_wait", 281: "epoll_pwait", 20: "writev", 46: "sendmsg", 47: "recvmsg"}
LINE = re.compile(r"^\s*(?P<comm>.+?)\s+(?P<pid>\d+)/(?P<tid>\d+)\s+\[(?P<cpu>\d+)\]\s+"
                  r"(?P<time>[\d.]+):\s+(?P<event>[\w:]+):\s*(?P<trace>.*)$")
REQUEST_SIZE = 0x30


def parse(lines):
    events = []
    for line in lines:
        m = LINE.match(line)
        if m:
            d = m.groupdict()
            d["pid"], d["tid"], d["cpu"] = int(d["pid"]), int(d["tid"]), int(d["cpu"])
            d["time"] = float(d["time"]) * 1e6
            events.append(d)
    return events


def main():
    events = parse(sys.stdin)
    # The benchmark process: the one whose main thread sends the requests.
    main_pid = None
    for e in events:
        if e["event"] == "raw_syscalls:sys_enter" and e["trace"].startswith("NR 44 ") \
                and e["pid"] == e["tid"] and e["comm"].startswith("orv_bench"):
            args = e["trace"].split("(")[1].split(",")
            if int(args[2], 16) == REQUEST_SIZE:
                main_pid = e["pid"]
                break
    if main_pid is None:
        sys.exit("no round trip in the trace")
    ours = set()
    comms = {}
    peer = set()
    for e in events:
        if e["pid"] == main_pid:
            ours.add(e["tid"])
            comms[e["tid"]] = e["comm"]
            if e["event"] == "raw_syscalls:sys_enter" and e["trace"].startswith("NR 45 "):
                args = e["trace"].split("(")[1].split(",")
                if int(args[2], 16) == REQUEST_SIZE and e["tid"] != main_pid:
                    peer.add(e["tid"])
    workers = sorted(t for t in ours if comms.get(t, "").startswith("orv-worker"))

    def role(tid):
        if tid == main_pid:
            return "caller"
        if tid in peer:
            return "peer"
        if tid in workers:
            return f"worker{workers.index(tid) + 1}"
        return "receiver" if tid in ours else None

    # Steps of our threads, in time order.
    steps = []
    pending = {}  # tid -> syscall name entered
    for e in events:
        ev, tr = e["event"], e["trace"]
        if ev == "raw_syscalls:sys_enter" and e["tid"] in ours:
            nr = int(tr.split()[1])
            name = SYSCALLS.get(nr, f"sys{nr}")
            pending[e["tid"]] = name
            if name == "futex":
                op = int(tr.split("(")[1].split(",")[1], 16) & 0x7F
                name = "futex wake" if op == 1 else "futex wait" if op in (0, 9) else name
                pending[e["tid"]] = name
            steps.append((e["time"], e["cpu"], f"{role(e['tid'])} enters {name}", e["tid"], tr))
        elif ev == "raw_syscalls:sys_exit" and e["tid"] in ours:
            name = pending.pop(e["tid"], "?")
            steps.append((e["time"], e["cpu"], f"{role(e['tid'])} returns from {name}", e["tid"], tr))
        elif ev == "sched:sched_waking":
            m = re.search(r"pid=(\d+) .*target_cpu=(\d+)", tr)
            wakee, target = int(m.group(1)), int(m.group(2))
            if wakee in ours:
                waker = role(e["tid"]) if e["tid"] in ours else "another process"
                where = "same CPU" if target == e["cpu"] else f"to CPU {target}"
                steps.append((e["time"], e["cpu"], f"{waker} wakes {role(wakee)} ({where})",
                              e["tid"], "cross" if target != e["cpu"] else "same"))
        elif ev == "sched:sched_switch":
            m = re.search(r"prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=.* next_pid=(\d+)", tr)
            prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(3))
            if prev in ours or nxt in ours:
                a = role(prev) if prev in ours else "idle" if prev == 0 else "other"
                b = role(nxt) if nxt in ours else "idle" if nxt == 0 else "other"
                how = "sleeps" if state.startswith(("S", "D")) else "is preempted"
                steps.append((e["time"], e["cpu"], f"switch: {a} {how}, {b} runs", prev, "switch"))

    # Cut into round trips at the caller's request sends.
    starts = [i for i, s in enumerate(steps)
              if s[2] == "caller enters sendto" and
              int(s[4].split("(")[1].split(",")[2], 16) == REQUEST_SIZE]
    trips = [steps[a:b] for a, b in zip(starts, starts[1:])]
    if len(trips) < 10:
        sys.exit("too few round trips in the trace")
    trips = trips[len(trips) // 10:]  # past the start-up
    shapes = collections.Counter(tuple(s[2] for s in t) for t in trips)
    shape, count = shapes.most_common(1)[0]
    print(f"{len(trips)} round trips traced; {len(shapes)} shapes; the most common "
          f"({count}, {100 * count / len(trips):.0f} %):\n")
    same = [t for t in trips if tuple(s[2] for s in t) == shape]
    print("| Step | CPU | µs since the step before (median) |")
    print("|---|---|---|")
    for i, label in enumerate(shape):
        gaps = [t[i][0] - t[i - 1][0] for t in same] if i else [0.0]
        cpus = collections.Counter(t[i][1] for t in same).most_common(1)[0][0]
        print(f"| {label} | {cpus} | {statistics.median(gaps):.1f} |")
    total = [t[-1][0] - t[0][0] for t in same]
    print(f"\nFirst to last step of this shape, median: {statistics.median(total):.1f} µs")
    whole = [trips[i + 1][0][0] - trips[i][0][0] for i in range(len(trips) - 1)]
    print(f"Send to next send over all round trips, median: {statistics.median(whole):.1f} µs")

    def per_trip(pred):
        return statistics.median(sum(1 for s in t if pred(s)) for t in trips)
    print(f"Per round trip (median over all): "
          f"{per_trip(lambda s: s[4] == 'switch'):.0f} context switches on our threads' CPUs, "
          f"{per_trip(lambda s: ' wakes ' in s[2]):.0f} wake-ups of our threads, "
          f"{per_trip(lambda s: s[4] == 'cross'):.0f} of them to another CPU; "
          f"CPUs used: {sorted(collections.Counter(s[1] for t in trips for s in t))}")
    spread = collections.Counter(len({s[1] for s in t}) for t in trips)
    print("Round trips by the number of CPUs their steps ran on: " +
          ", ".join(f"{n}: {100 * c / len(trips):.0f} %" for n, c in sorted(spread.items())))
    print("\nWake-ups and switches per round trip (mean over all):\n")
    print("| Event | Per round trip |")
    print("|---|---|")
    tally = collections.Counter()
    for t in trips:
        for s in t:
            if " wakes " in s[2] or s[2].startswith("switch:"):
                tally[re.sub(r" \((same CPU|to CPU \d+)\)", f" ({s[4]})"
                             if s[4] in ("same", "cross") else "", s[2])] += 1
    for label, c in tally.most_common():
        if c / len(trips) >= 0.05:
            print(f"| {label} | {c / len(trips):.2f} |")


if __name__ == "__main__":
    main()
