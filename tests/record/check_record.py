#!/usr/bin/env python3
"""vantrel-record against vantrel-sim on loopback, from outside, as a lab
engineer's script runs it: the rows, the summary and the exit status.

  check_record.py --sim BIN --record CMD...   (CMD: the recorder, or wine and its .exe)

Every datagram goes to 127.0.0.1. Exits 77 (skipped) where the recorder's
port, 37829, is held by something else on this machine."""
import argparse
import bisect
import csv
import datetime
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from privnet import end  # noqa: E402

RECORDER_PORT = 37829
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(args, port, log, *faults):
    """An instrument whose runs last as long as it says they do."""
    sim = subprocess.Popen([args.sim, "--address", "127.0.0.1", "--port", str(port), "--log",
                            str(log), "--seconds", "300", "--runs-take-time", *faults],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = sim.stderr.readline()
    if "listening" not in line:
        end(sim)
        raise SystemExit(f"the simulator did not start: {line}")
    return sim


def record(args, port, *options, timeout=120):
    return subprocess.run([*args.record, "--address", "127.0.0.1", "--port", str(port), *options],
                          capture_output=True, text=True, timeout=timeout)


def rows(path):
    """A CSV's rows: the recorder's record, or the simulator's log."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def nearest_rank(values, p):
    ordered = sorted(values)
    return ordered[max(1, math.ceil(p / 100 * len(ordered) - 1e-9)) - 1]


def summary_row(out, name):
    """count, min, p50, p90, p99, p99.9, max, mean of one row of the table."""
    match = re.search(rf"^{name}\s+(.*)$", out, re.M)
    return [float(v) for v in match.group(1).split() if v != "-"] if match else []


def faults_and_percentiles(args, tmp):
    port = free_port()
    sim = start_sim(args, port, tmp / "sim.csv", "--run-time", "1-40", "--split", "0.3",
                    "--glue", "0.25", "--reorder", "0.3", "--junk", "0.2", "--seed", "7")
    try:
        done = record(args, port, "--wait", "1", "--cycles", "300", "--csv", str(tmp / "a.csv"))
    finally:
        end(sim)
    check(done.returncode == 0, f"a run of 300 cycles through faults ends with 0 ({done.returncode}: {done.stderr.strip()})")
    got = rows(tmp / "a.csv")
    check([int(r["cycle"]) for r in got] == list(range(1, 301)), "300 rows, numbered 1 to 300")
    check(all(r["lost"] == "0" for r in got), "none lost")
    sent = [int(r["timer_ms"]) for r in rows(tmp / "sim.csv") if r["timer_ms"]]
    check([float(r["run_ms"]) for r in got] == sent[:300] and len(sent) == 300,
          "the run times recorded are the simulator's, in order")
    print(done.stdout)
    cycle = summary_row(done.stdout, "cycle time")
    run = summary_row(done.stdout, "run time")
    check(cycle[:1] == [300] and run[:1] == [300], "the summary counts 300 cycles and 300 run times")
    check(run[1:7] == [min(sent)] + [nearest_rank(sent, p) for p in (50, 90, 99, 99.9)] + [max(sent)],
          "the run time's figures are those of the simulator's replies")
    times = [float(r["cycle_ms"]) for r in got]
    expected = [min(times)] + [nearest_rank(times, p) for p in (50, 90, 99, 99.9)] + [max(times)]
    # Buckets of 1 µs, or under 0.1 %; the rows are rounded to the microsecond.
    check(len(cycle) == 8 and all(abs(c - e) <= max(0.001, e * 0.001) + 0.0015
                                  for c, e in zip(cycle[1:7], expected)),
          f"the cycle time's percentiles {cycle[1:7]} agree with the rows' {expected}")


def lost_replies(args, tmp):
    """At a wait of 0, the instrument's own pace."""
    port = free_port()
    sim = start_sim(args, port, tmp / "sim-drop.csv", "--drop-every", "7")
    try:
        done = record(args, port, "--wait", "0", "--cycles", "30", "--reply-timeout", "150",
                      "--csv", str(tmp / "b.csv"), "--quiet")
    finally:
        end(sim)
    got = rows(tmp / "b.csv")
    lost = [int(r["cycle"]) for r in got if r["lost"] == "1"]
    check(done.returncode == 0 and len(got) == 30, f"a run with dropped replies goes on to its 30 cycles ({done.returncode}, {len(got)} rows)")
    check(lost == [7, 14, 21, 28], f"exactly the cycles whose reply was dropped are lost: {lost}")
    check(done.stdout == "", "--quiet prints nothing")
    check(all(0 <= float(r["wait_error_ms"]) < 5 for r in got),
          "a wait of 0 asks at once: \"C1\" follows \"XR\" within the wait error")


def late_and_cut_replies(args, tmp):
    """Replies that come after their cycle is lost, or cut short, at a wait
    of 0, where the next cycle asks at once: what enters the figures is the
    cycles whose replies all came, each with its own replies."""
    for name, faults, options, expect in (
            # Every answer later than the time-out: no cycle is good.
            ("late", ["--delay", "1200"], ["--cycles", "4"], lambda n: set()),
            # One slow cycle among fast ones, within twice the time-out.
            ("slow", ["--slow", "5:450"], ["--cycles", "20", "--reply-timeout", "300"],
             lambda n: set(range(1, 21)) - {5}),
            # One counters reply cut short among counters of every byte value.
            ("cut", ["--cut", "3"], ["--cycles", "20", "--reply-timeout", "300"],
             lambda n: set(range(1, 21)) - {3})):
        port = free_port()
        sim = start_sim(args, port, tmp / f"sim-{name}.csv", "--run-time", "cycle", "--seed", "3",
                        *faults)
        try:
            done = record(args, port, "--wait", "0", "--csv", str(tmp / f"{name}.csv"), *options)
        finally:
            end(sim)
        got = rows(tmp / f"{name}.csv")
        good = {int(r["cycle"]) for r in got if r["lost"] == "0"}
        # The simulator reports each cycle's number as its run time, and its
        # runs take that long: a row holds its own cycle's number, and no
        # cycle is shorter than the run it reports.
        check(good == expect(len(got)) and
              all(float(r["run_ms"]) == int(r["cycle"]) <= float(r["cycle_ms"])
                  for r in got if r["lost"] == "0"),
              f"{name}: the good cycles {sorted(good)} each carry their own run time")
        late = re.search(r"(\d+) late", done.stdout)
        check(late and int(late.group(1)) >= (2 if name == "slow" else 0) and
              summary_row(done.stdout, "cycle time")[:1] == [len(good)],
              f"{name}: late replies counted apart and only good cycles in the figures: "
              f"{done.stdout.splitlines()[:1]}")
        check(done.returncode == (0 if good else 1),
              f"{name}: ends with {0 if good else 1} ({done.returncode}: {done.stderr.strip()})")


def port_taken(args, tmp):
    port = free_port()
    sim = start_sim(args, port, tmp / "sim-taken.csv")
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        holder.bind(("0.0.0.0", RECORDER_PORT))
        done = record(args, port, "--cycles", "5", timeout=60)
    finally:
        holder.close()
        end(sim)
    check(done.returncode == 1 and "37829 is in use" in done.stderr,
          f"with its port taken it says so and ends with 1 ({done.returncode}: {done.stderr.strip()})")
    check(not [r for r in rows(tmp / "sim-taken.csv") if r["dir"] == "rx"],
          "with its port taken it sends nothing")


def silent_and_bad(args, tmp):
    done = record(args, free_port(), "--reply-timeout", "100", timeout=60)
    check(done.returncode == 1 and "no reply from 127.0.0.1" in done.stderr,
          f"an instrument that never answers: a line and 1 ({done.returncode}: {done.stderr.strip()})")
    for options, named in ((["--wait", "65536"], "--wait"), (["--cycles", "0"], "--cycles"),
                           (["--csv", str(tmp / "no" / "x.csv")], "--csv"),
                           (["--port", "0"], "--port"), (["--interval", "0"], "--interval"),
                           (["--warmup", "-1"], "--warmup"),
                           (["--json", str(tmp / "no" / "x.json")], "--json"),
                           (["--metrics", str(tmp / "m.txt")], "--metrics"),
                           (["--address", "127.0.0.1:9"], "--address"),
                           (["--address", "127.0.0.2:0"], "--address")):
        done = record(args, 9, *options, timeout=60)
        # Its own lines: Wine may add some of its own.
        said = [line for line in done.stderr.splitlines() if line.startswith("vantrel-record:")]
        check(done.returncode == 2 and len(said) == 1 and named in said[0],
              f"{' '.join(options)}: one line naming {named}, and 2 ({done.returncode}: {done.stderr.strip()})")


def interrupted(args, tmp):
    port = free_port()
    sim = start_sim(args, port, tmp / "sim-int.csv", "--run-time", "5")
    try:
        rec = subprocess.Popen([*args.record, "--address", "127.0.0.1", "--port", str(port),
                                "--wait", "5", "--csv", str(tmp / "c.csv"),
                                "--metrics", str(tmp / "c.prom"), "--interval", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (len((tmp / "c.csv").read_text().splitlines()
                                                   if (tmp / "c.csv").exists() else []) < 20
                                               or not (tmp / "c.prom").exists()):
            time.sleep(0.1)
        written = (tmp / "c.prom").read_text() if (tmp / "c.prom").exists() else ""
        rec.send_signal(signal.SIGINT)
        out, _ = rec.communicate(timeout=30)
    finally:
        end(rec)
        end(sim)
    got = rows(tmp / "c.csv")
    check(rec.returncode == 0 and summary_row(out, "cycle time")[:1] == [len(got)] and len(got) >= 20,
          f"Ctrl+C ends it with the summary of every row written ({rec.returncode}, {len(got)} rows)")
    # --metrics: written while it runs, and at the end with the last cycle.
    last = re.findall(r'^vantrel_cycles_total\{instrument="127.0.0.1"\} (\d+)$',
                      (tmp / "c.prom").read_text(), re.M)
    check("vantrel_cycles_total" in written and last == [str(len(got))],
          f"--metrics written as it runs, and at the end with every cycle: {last}, {len(got)} rows")


# The record never lies: what a run leaves on disk and its exit status.

def on_wine(args):
    return Path(args.record[0]).name.startswith("wine")


def said(done):
    """The recorder's own lines on stderr: Wine may add some of its own."""
    return [line for line in done.stderr.splitlines() if line.startswith("vantrel-record:")]


def received(log, what="XR"):
    return sum(1 for r in rows(log) if r["dir"] == "rx" and r["what"] == what)


def refused_runs_keep_files(args, tmp):
    """A refused run leaves every existing file byte for byte, and sends nothing."""
    port = free_port()
    log = tmp / "sim-refused.csv"
    sim = start_sim(args, port, log)
    old = {tmp / "kept.csv": b"cycle,start_us\n1,0\n", tmp / "kept.png": bytes(range(256)) * 4,
           tmp / "kept.prom": b"vantrel_cycles_total 7\n"}
    for path, data in old.items():
        path.write_bytes(data)
    files = ["--csv", str(tmp / "kept.csv"), "--plot", str(tmp / "kept.png"),
             "--metrics", str(tmp / "kept.prom")]
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    cases = [("the port taken", ["--address", "127.0.0.1", *files], 1),
             ("a bad option", ["--address", "127.0.0.1", "--wait", "65536", *files], 2),
             ("the same file twice", ["--address", "127.0.0.1", "--csv", str(tmp / "kept.csv"),
                                      "--plot", str(tmp / "." / "kept.csv")], 2),
             ("the plot and the JSON record one file", ["--address", "127.0.0.1", *files,
                                                        "--json", str(tmp / "kept.png")], 2),
             ("the metrics over the record", ["--address", "127.0.0.1", "--csv",
                                              str(tmp / "kept.prom"), "--metrics",
                                              str(tmp / "kept.prom")], 2),
             ("a leading zero, once read as 127.0.0.1", ["--address", "127.0.0.01", *files], 2),
             ("an address in three parts, once read as 127.0.0.1", ["--address", "127.1", *files], 2)]
    if not on_wine(args):  # a folder where nothing can be made
        cases.append(("a plot nothing can be written to",
                      ["--address", "127.0.0.1", "--csv", str(tmp / "kept.csv"), "--plot",
                       "/proc/vantrel.png"], 1))
        cases.append(("a JSON record nothing can be written to",
                      ["--address", "127.0.0.1", *files, "--json", "/proc/vantrel.json"], 1))
        cases.append(("metrics nothing can be written to",
                      ["--address", "127.0.0.1", *files[:4], "--metrics", "/proc/vantrel.prom"], 1))
    try:
        for what, options, status in cases:
            if what == "the port taken":
                holder.bind(("0.0.0.0", RECORDER_PORT))
            done = subprocess.run([*args.record, "--port", str(port), "--cycles", "3", *options],
                                  capture_output=True, text=True, timeout=60)
            holder.close()
            kept = all(path.read_bytes() == data for path, data in old.items())
            check(done.returncode == status and len(said(done)) == 1 and kept,
                  f"refused for {what}: one line, {status}, the record, plot and metrics untouched "
                  f"({done.returncode}, kept {kept}: {done.stderr.strip()})")
    finally:
        holder.close()
        end(sim)
    check(received(log, "X") == 0 and received(log) == 0, "a refused run sends nothing")


def record_cannot_be_written(args, tmp):
    """A full disk ends the run at once: 1, the reason, the whole rows kept (Linux, as root)."""
    done = record(args, free_port(), "--csv", "/dev/full", timeout=60)
    check(done.returncode == 1 and any("No space left on device" in line and "0 cycles" in line
                                       for line in said(done)),
          f"--csv /dev/full: the reason, 0 cycles and 1 ({done.returncode}: {done.stderr.strip()})")
    port = free_port()
    sim = start_sim(args, port, tmp / "sim-full.csv", "--run-time", "1")
    small, copy = tmp / "small", tmp / "filled.csv"
    small.mkdir()
    # A 64 KiB file system of the run's own, in a mount namespace of its own;
    # --duration ends a recorder that never finds it full, which a time-out
    # here would not (it ends only unshare).
    script = ('mount -t tmpfs -o size=64k vantrel "$1" || exit 99; d=$1; shift; "$@"; rc=$?; '
              'cp "$d/r.csv" "$0"; exit $rc')
    try:
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                               str(copy), str(small), *args.record, "--address",
                               "127.0.0.1", "--port", str(port), "--wait", "0",
                               "--csv", str(small / "r.csv"), "--duration", "60"],
                              capture_output=True, text=True, timeout=120)
    finally:
        end(sim)
    if done.returncode == 99 or not copy.exists():
        print(f"skip a file system that fills: no mount namespace here ({done.stderr.strip()})")
        return
    text = copy.read_text()
    got = rows(copy)
    held = [m.group(1) for line in said(done) for m in [re.search(r"holds (\d+) cycles", line)] if m]
    check(done.returncode == 1 and "No space left on device" in done.stderr and held == [str(len(got))],
          f"a disk that fills: 1, the reason and the {len(got)} cycles it holds "
          f"({done.returncode}: {done.stderr.strip()})")
    check(text.endswith("\n") and len(got) > 500 and [int(r["cycle"]) for r in got] == list(range(1, len(got) + 1))
          and all(len(r) == 7 and r["lost"] in ("0", "1") for r in got),
          f"the filled record holds whole rows only, numbered 1 to {len(got)}")
    check(summary_row(done.stdout, "cycle time")[:1] >= [len(got) - 1],
          "the run that filled the disk ends with its summary")


def deadline_in_silence(args, tmp):
    start = time.monotonic()
    record(args, 9, "--version", timeout=60)
    starting = time.monotonic() - start  # Wine's, mostly
    start = time.monotonic()
    done = record(args, free_port(), "--duration", "1", "--reply-timeout", "3000", timeout=60)
    took = time.monotonic() - start - starting
    check(done.returncode == 1 and took < 2.5 and any("no reply" in line for line in said(done)),
          f"--duration 1 ends a silent run inside its 3 s time-out: {took:.1f} s after starting, 1 ({done.returncode})")


def echo_instrument(args, tmp):
    """Datagrams come back, but no valid reply: no success."""
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    echo.settimeout(0.2)
    stop = threading.Event()

    def answer():
        while not stop.is_set():
            try:
                data, peer = echo.recvfrom(65536)
                echo.sendto(data, peer)
            except OSError:
                pass
    thread = threading.Thread(target=answer)
    thread.start()
    try:
        done = record(args, echo.getsockname()[1], "--cycles", "20", "--reply-timeout", "100",
                      timeout=60)
    finally:
        stop.set()
        thread.join()
        echo.close()
    check(done.returncode == 1 and any("no reply" in line for line in said(done)),
          f"an instrument that echoes what it gets is no instrument: 1 ({done.returncode}: {done.stderr.strip()})")


def is_png(path):
    return path.exists() and path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def wait_for_rows(path, count):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (len(path.read_text().splitlines()) if path.exists() else 0) <= count:
        time.sleep(0.05)


def endings_keep_the_run(args, tmp):
    """SIGHUP, a closed standard output and SIGKILL, against one instrument."""
    port = free_port()
    log = tmp / "sim-endings.csv"
    sim = start_sim(args, port, log, "--run-time", "2")
    rec = None
    try:
        def run(name, *options, stdout=subprocess.PIPE):
            return subprocess.Popen([*args.record, "--address", "127.0.0.1", "--port", str(port),
                                     "--wait", "2", "--csv", str(tmp / f"{name}.csv"),
                                     "--plot", str(tmp / f"{name}.png"), *options],
                                    stdout=stdout, stderr=subprocess.PIPE, text=True,
                                    env=no_desktop)
        # With no desktop session, where Qt has a warning of its own to give.
        no_desktop = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        rec = run("hup")
        wait_for_rows(tmp / "hup.csv", 20)
        rec.send_signal(signal.SIGHUP)
        out, err = rec.communicate(timeout=30)
        got = rows(tmp / "hup.csv")
        check(rec.returncode == 0 and summary_row(out, "cycle time")[:1] == [len(got)]
              and is_png(tmp / "hup.png"),
              f"SIGHUP ends it with the record, the plot and the summary ({rec.returncode}: {err.strip()})")

        rec = run("closed", "--cycles", "50")
        rec.stdout.close()  # as `| true` does
        _, err = rec.communicate(timeout=30)
        check(rec.returncode == 0 and len(rows(tmp / "closed.csv")) == 50 and is_png(tmp / "closed.png"),
              f"a closed standard output costs neither the record nor the plot ({rec.returncode}: {err.strip()})")
        check(err == "", f"a plot drawn with no desktop: nothing on stderr but the recorder's own ({err.strip()})")

        before = received(log)
        rec = run("killed", stdout=subprocess.DEVNULL)
        wait_for_rows(tmp / "killed.csv", 100)
        time.sleep(0.6)
        rec.kill()
        rec.wait()
        ran = received(log) - before
    finally:
        if rec:
            end(rec)
        end(sim)
    text = (tmp / "killed.csv").read_text()
    got = rows(tmp / "killed.csv")
    # Written out four times a second: a quarter second of rows may be lost.
    pace = len(got) / max(1e-6, int(got[-1]["start_us"]) / 1e6) if got else 0
    check(text.endswith("\n") and [int(r["cycle"]) for r in got] == list(range(1, len(got) + 1))
          and 0 <= ran - len(got) <= pace * 0.5 + 2,
          f"killed, it keeps whole rows 1 to {len(got)} of the {ran} cycles it began")
    check(not (tmp / "killed.png").exists(), "killed, it leaves no plot, half-written or empty")


def run_record(path):
    with open(path) as f:
        return json.load(f)


def said_with(stderr, word):
    """The recorder's own lines on stderr that hold `word`."""
    return [line for line in stderr.splitlines()
            if line.startswith("vantrel-record:") and word in line]


def outage_warmup_and_record(args, tmp):
    """An instrument silent for 2 s: one outage said as it starts and as it
    ends, kept in the record with its length; the warm-up counted nowhere;
    the record's figures and buckets those of the rows."""
    port = free_port()
    sim = start_sim(args, port, tmp / "sim-pause.csv", "--run-time", "4", "--pause", "1.5:2")
    try:
        done = record(args, port, "--wait", "1", "--duration", "6", "--reply-timeout", "100",
                      "--interval", "1", "--warmup", "10", "--json", str(tmp / "p.json"),
                      "--csv", str(tmp / "p.csv"), "--plot", str(tmp / "p.png"))
    finally:
        end(sim)
    check(done.returncode == 0, f"a run through a pause ends with 0 ({done.returncode}: {done.stderr.strip()})")
    got = rows(tmp / "p.csv")
    whole = run_record(tmp / "p.json")
    check(whole["format"] == 1 and whole["program"] == "vantrel-record"
          and len(whole["instruments"]) == 1, "the record says its format, 1, and one instrument")
    rec = whole["instruments"][0]
    outages = rec["outages"]
    check(len(outages) == 1 and 1.6 <= outages[0]["duration_s"] <= 2.6
          and outages[0]["cycles_lost"] >= 3 and not outages[0]["open"],
          f"one outage of about the pause's 2 s: {outages}")
    starts, ends = said_with(done.stderr, "outage from"), said_with(done.stderr, "outage over")
    iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
    check(len(starts) == 1 and len(ends) == 1 and len(said_with(done.stderr, "outage")) == 2
          and all(re.search(iso, line) for line in starts + ends),
          f"two lines on stderr, as it starts and as it ends, with the time: {done.stderr.strip()}")
    lost_rows = [r for r in got if r["lost"] == "1"]
    check(rec["counts"]["cycles"] == len(got) and rec["counts"]["lost"] == len(lost_rows)
          and rec["counts"]["good"] == len(got) - len(lost_rows),
          f"the record counts the rows: {rec['counts']}, {len(got)} rows")

    # The wall clock: the record's start plus start_us places a row.
    start = datetime.datetime.fromisoformat(whole["start"])
    first_lost = datetime.datetime.fromisoformat(outages[0]["start"])
    # The outage's first row: the lost one nearest its start_s (rounded apart
    # by a microsecond at most).
    first_row = min(lost_rows, key=lambda r: abs(int(r["start_us"]) - outages[0]["start_s"] * 1e6),
                    default=None)
    placed = (start + datetime.timedelta(microseconds=int(first_row["start_us"]))
              if first_row and abs(int(first_row["start_us"]) - outages[0]["start_s"] * 1e6) <= 2
              else None)
    check(placed is not None and abs((placed - first_lost).total_seconds()) < 0.002
          and start.utcoffset() is not None,
          f"start + start_us of the outage's first row is its start on the wall clock ({placed}, {first_lost})")

    intervals = rec["intervals"]
    check(len(intervals) >= 5 and sum(i["cycles"] for i in intervals) == len(got)
          and sum(i["lost"] for i in intervals) == len(lost_rows)
          and [i["start_s"] for i in intervals] == list(range(len(intervals))),
          f"an entry a second, holding every cycle: {[(i['start_s'], i['cycles'], i['lost']) for i in intervals]}")

    # The warm-up: run, and counted nowhere.
    requests = [r for r in rows(tmp / "sim-pause.csv") if r["dir"] == "rx" and r["what"] == "C1"]
    # The deadline may end a cycle under way, whose request went out.
    check(len(got) + 10 <= len(requests) <= len(got) + 11 and rec["warmup_cycles"] == 10
          and whole["options"]["warmup_cycles"] == 10 and "10 cycles of warm-up" in done.stdout
          and "reply time-out 100 ms, scheduling: " in done.stdout
          and summary_row(done.stdout, "cycle time")[:1] == [len(got) - len(lost_rows)],
          f"10 warm-up cycles run ({len(requests)} requests, {len(got)} rows), said, counted nowhere")

    # The figures and buckets are those of the rows.
    for name, column in (("cycle_time", "cycle_ms"), ("run_time", "run_ms")):
        values = [round(float(r[column]) * 1000) for r in got if r["lost"] == "0"]
        figure = rec[name]
        buckets = figure["buckets"]
        lows = [b["low_us"] for b in buckets]
        counts = [0] * len(buckets)
        for v in values:
            i = bisect.bisect_right(lows, v) - 1
            if i >= 0 and v < buckets[i]["high_us"]:
                counts[i] += 1
        check(counts == [b["count"] for b in buckets] and figure["count"] == len(values),
              f"{name}: every row in its bucket, and the buckets' counts those of the rows")
        expected = [nearest_rank(values, p) / 1000 for p in (50, 90, 99, 99.9)]
        got_p = [figure[k] for k in ("p50_ms", "p90_ms", "p99_ms", "p99_9_ms")]
        check(all(abs(g - e) <= max(0.001, e * 0.001) + 0.0015 for g, e in zip(got_p, expected))
              and abs(figure["min_ms"] - min(values) / 1000) <= 0.001
              and abs(figure["max_ms"] - max(values) / 1000) <= 0.001,
              f"{name}: percentiles {got_p} agree with the rows' {expected}")
    png = (tmp / "p.png").read_bytes() if (tmp / "p.png").exists() else b""
    check(png.startswith(b"\x89PNG"), "the plot is drawn")


def png_height(path):
    data = path.read_bytes() if path.exists() else b""
    return int.from_bytes(data[20:24], "big") if data.startswith(b"\x89PNG") else 0


def several_instruments(args, tmp):
    """Three instruments on one socket: one healthy, one dropping every fifth
    reply, one silent. Each keeps its own rows, counts and figures; the
    silent one fails the run, by name, and touches neither of the others."""
    ports = [free_port() for _ in range(3)]
    sims = [start_sim(args, ports[0], tmp / "sim-one.csv", "--run-time", "3"),
            start_sim(args, ports[1], tmp / "sim-two.csv", "--run-time", "7", "--drop-every", "5")]
    names = [f"127.0.0.1:{port}" for port in ports]
    try:
        done = subprocess.run([*args.record, *(a for n in names for a in ("--address", n)),
                               "--wait", "1", "--cycles", "40", "--reply-timeout", "150",
                               "--csv", str(tmp / "many.csv"), "--json", str(tmp / "many.json"),
                               "--plot", str(tmp / "many.png"), "--metrics", str(tmp / "many.prom")],
                              capture_output=True, text=True, timeout=120)
    finally:
        for sim in sims:
            end(sim)
    print(done.stdout)
    got = rows(tmp / "many.csv")
    mine = {n: [r for r in got if r["instrument"] == n] for n in names}
    check([len(mine[n]) for n in names] == [40, 40, 40] and len(got) == 120
          and all([int(r["cycle"]) for r in mine[n]] == list(range(1, 41)) for n in names),
          f"40 rows for each instrument, each numbered 1 to 40: {[len(mine[n]) for n in names]}")
    check(all(r["lost"] == "0" and r["run_ms"] == "3.000" for r in mine[names[0]]),
          "the healthy instrument: every row its own run time, none lost")
    lost = [int(r["cycle"]) for r in mine[names[1]] if r["lost"] == "1"]
    check(lost == list(range(5, 41, 5)) and all(r["run_ms"] == "7.000" for r in mine[names[1]]
                                                if r["lost"] == "0"),
          f"the dropping instrument: its fifth cycles lost, the others its own run time: {lost}")
    check(all(r["lost"] == "1" for r in mine[names[2]]), "the silent instrument: every row lost")
    failed = said_with(done.stderr, "")
    check(done.returncode == 1 and len(failed) == 1 and f"no reply from 127.0.0.1 port {ports[2]}"
          in failed[0], f"the silent one named on one line, and 1 ({done.returncode}: {done.stderr.strip()})")
    titles = re.findall(r"^127\.0\.0\.1 port (\d+), wait 1 ms: 40 cycles .* (\d+) lost", done.stdout, re.M)
    check(titles == [(str(ports[0]), "0"), (str(ports[1]), "8"), (str(ports[2]), "40")]
          and len(re.findall(r"^run time\s+(\d+)", done.stdout, re.M)) == 3,
          f"a block for each instrument in the summary: {titles}")
    entries = run_record(tmp / "many.json")["instruments"]
    check([(e["port"], e["counts"]["lost"], e["run_time"]["p50_ms"]) for e in entries]
          == [(ports[0], 0, 3.0), (ports[1], 8, 7.0), (ports[2], 40, None)],
          f"an entry for each instrument in the record: {[(e['port'], e['counts']) for e in entries]}")
    # Sharing an address, the instruments' series are told apart by port.
    totals = re.findall(r'^vantrel_cycles_lost_total\{instrument="([^"]+)"\} (\d+)$',
                        (tmp / "many.prom").read_text() if (tmp / "many.prom").exists() else "", re.M)
    check(totals == [(names[0], "0"), (names[1], "8"), (names[2], "40")],
          f"the metrics: every instrument's series, by ADDRESS:PORT where they share an address: {totals}")
    check(png_height(tmp / "many.png") == 3 * png_height(tmp / "p.png") > 0,
          "the plot: a panel for each instrument, stacked")


def comparisons(args, tmp):
    """Two runs of one instrument are the same; answers 2 ms later differ;
    a record it cannot read gives 2 and one line."""
    def one_run(name, *faults):
        port = free_port()
        sim = start_sim(args, port, tmp / f"sim-{name}.csv", "--run-time", "10", *faults)
        try:
            done = record(args, port, "--wait", "1", "--duration", "3", "--quiet",
                          "--json", str(tmp / f"{name}.json"))
        finally:
            end(sim)
        check(done.returncode == 0, f"run {name} ends with 0 ({done.returncode}: {done.stderr.strip()})")
        return tmp / f"{name}.json"

    a, b, late = one_run("a"), one_run("b"), one_run("late", "--delay", "2")
    same = subprocess.run([*args.record, "compare", str(a), str(b)], capture_output=True,
                          text=True, timeout=60)
    print(same.stdout)
    # Under Wine its timers' own spread moves from one run to the next by
    # more than the least shift that matters: two such runs do differ.
    check(on_wine(args) or same.returncode == 0 and same.stdout.count("verdict: same") == 3,
          f"two runs of the same instrument compare as the same, 0 ({same.returncode})")
    differs = subprocess.run([*args.record, "compare", str(a), str(late)], capture_output=True,
                             text=True, timeout=60)
    print(differs.stdout)
    verdict = re.search(r"^cycle time.*?^verdict: (\w+)", differs.stdout, re.M | re.S)
    check(differs.returncode == 1 and verdict and verdict.group(1) == "differs",
          f"answers 2 ms later differ in the cycle time, 1 ({differs.returncode})")
    # Instrument by instrument: a record against itself, every pair the
    # same; against a run of other instruments, each said and a difference.
    many = tmp / "many.json"
    itself = subprocess.run([*args.record, "compare", str(many), str(many)], capture_output=True,
                            text=True, timeout=60)
    check(itself.returncode == 0 and itself.stdout.count("verdict: same") == 6
          and itself.stdout.count("==") == 6,
          f"a record of three instruments against itself: three blocks, the same, 0 ({itself.returncode})")
    apart = subprocess.run([*args.record, "compare", str(a), str(many)], capture_output=True,
                           text=True, timeout=60)
    check(apart.returncode == 1 and apart.stdout.count("only in B:") == 3
          and apart.stdout.count("only in A:") == 1 and "verdict: same" not in apart.stdout,
          f"no instrument in common: each said, and 1 ({apart.returncode}: {apart.stdout[-300:]})")
    other = run_record(a)
    other["format"] = 2
    (tmp / "format2.json").write_text(json.dumps(other))
    del other["instruments"][0]["run_time"]["buckets"]
    other["format"] = 1
    (tmp / "nobuckets.json").write_text(json.dumps(other))
    for bad, why in ((tmp / "format2.json", "format 2"), (tmp / "p.csv", "not a run's record"),
                     (tmp / "nobuckets.json", "run_time.buckets"), (tmp / "none.json", "cannot read")):
        done = subprocess.run([*args.record, "compare", str(a), str(bad)], capture_output=True,
                              text=True, timeout=60)
        lines = said_with(done.stderr, "")
        check(done.returncode == 2 and len(lines) == 1 and why in lines[0],
              f"compare with {bad.name}: one line saying {why!r}, and 2 ({done.returncode}: {done.stderr.strip()})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--no-signals", action="store_true", help="skip Ctrl+C (Wine)")
    parser.add_argument("record", nargs="+")
    args = parser.parse_args()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("0.0.0.0", RECORDER_PORT))
        except OSError:
            print(f"SKIP: UDP port {RECORDER_PORT} is taken on this machine")
            return 77
    with tempfile.TemporaryDirectory() as tmp:
        for scenario in (faults_and_percentiles, lost_replies, late_and_cut_replies, port_taken,
                         silent_and_bad, refused_runs_keep_files, deadline_in_silence,
                         echo_instrument, outage_warmup_and_record, several_instruments,
                         comparisons,
                         *(() if args.no_signals else (interrupted, endings_keep_the_run)),
                         *(() if on_wine(args) else (record_cannot_be_written,))):
            scenario(args, Path(tmp))
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
