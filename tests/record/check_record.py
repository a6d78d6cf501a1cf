#!/usr/bin/env python3
"""vantrel-record against vantrel-sim on loopback, from outside, as a lab
engineer's script runs it: the rows, the summary and the exit status.

  check_record.py --sim BIN --record CMD...   (CMD: the recorder, or wine and its .exe)

Every datagram goes to 127.0.0.1. Exits 77 (skipped) where the recorder's
port, 37829, is held by something else on this machine."""
import argparse
import csv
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
                           (["--port", "0"], "--port"),
                           (["--metrics", str(tmp / "m.txt")], "--metrics"),
                           (["--interval", "0"], "--interval")):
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
             ("the metrics over the record", ["--address", "127.0.0.1", "--csv",
                                              str(tmp / "kept.prom"), "--metrics",
                                              str(tmp / "kept.prom")], 2),
             ("a leading zero, once read as 127.0.0.1", ["--address", "127.0.0.01", *files], 2),
             ("an address in three parts, once read as 127.0.0.1", ["--address", "127.1", *files], 2)]
    if not on_wine(args):  # a folder where nothing can be made
        cases.append(("a plot nothing can be written to",
                      ["--address", "127.0.0.1", "--csv", str(tmp / "kept.csv"), "--plot",
                       "/proc/vantrel.png"], 1))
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
          and all(len(r) == 6 and r["lost"] in ("0", "1") for r in got),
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
                         echo_instrument,
                         *(() if args.no_signals else (interrupted, endings_keep_the_run)),
                         *(() if on_wine(args) else (record_cannot_be_written,))):
            scenario(args, Path(tmp))
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
