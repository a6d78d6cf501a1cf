#!/usr/bin/env python3
"""End-to-end scenarios: the real vantrel-speedtest, as built, against
vantrel-sim, each in a network namespace of its own, on an Xvfb display.

  e2e.py --app BIN --sim BIN --instrument ADDRESS SCENARIO [--keep DIR]
         [--wine PREFIX]   (BIN is a Windows build, run under Wine)

Exits 0 when the scenario holds, 1 when it does not, and 77 (skipped) with
the reason when the lab cannot be built here (no namespaces, tools missing)."""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import statistics
from difflib import SequenceMatcher
import struct
import sys
import tempfile
import time
from pathlib import Path

from lab import NOBODY, RTKIT_ACTIONS, Lab, Skip, SKIP_CODE, scheduling, sh, wait_until

ROOT = Path(__file__).resolve().parents[2]
SCHED_RR = 2

TITLE = "Vantrel SPEED TEST"
BOX_TITLE = "Can only run one GUI at a time"
DEMO_SIM_PORT = 37830  # where the demo's simulated instrument listens
# Label rectangles and the wait box's centre, in window pixels.
RUN_TIME, RUN_AVG = (117, 111, 81, 13), (117, 130, 81, 13)
CYCLE_TIME, CYCLE_AVG = (220, 111, 81, 13), (220, 130, 81, 13)
WAIT_BOX = (55, 120)
WAIT_TEXT = (17, 113, 77, 15)
# The first of the two lines drawn above the frames, short of the second
# line, which Tahoma under Qt 6.8 sets close enough to reach into a taller crop.
TEXT_BAND = (0, 0, 313, 12)
FIRST_LINE = "Runs for 100mS then requests counters and timer."

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def gaps_ms(rows, first, then):
    """For each `first` datagram, the time to the next `then` one, in ms."""
    out, start = [], None
    for row in rows:
        if row["dir"] != "rx":
            continue
        if row["what"] == first:
            start = row["t_us"]
        elif row["what"] == then and start is not None:
            out.append((row["t_us"] - start) / 1000)
            start = None
    return out


def xr_intervals_ms(log):
    xr = [r["t_us"] for r in log.received("XR")]
    return [(b - a) / 1000 for a, b in zip(xr, xr[1:])]


def set_wait(lab, window, text):
    lab.click(window, *WAIT_BOX)
    lab.keys(window, "ctrl+a", "BackSpace")
    if text:
        lab.type_text(window, text)


def start(lab, *sim_options):
    sim, log = lab.start_sim(*sim_options)
    app = lab.start_app()
    window = lab.find_window(TITLE)
    return app, window, log


@scenario
def normal_start(lab):
    app, window, log = start(lab, "--run-time", "7")
    # What the window says from the start: the wait in use, above the frames.
    lines = []
    check(wait_until(lambda: lines.append(lab.read_text(lab.screenshot(
        window, lab.workdir / "start.png"), TEXT_BAND, None)) or "100" in lines[-1] and
        SequenceMatcher(None, lines[-1], FIRST_LINE).ratio() > 0.8, 5),
        f"the window's first line reads {lines[-1]!r}")
    check(wait_until(lambda: len(log.received()) >= 4, 10), "the first cycle did not happen")
    rx = log.received()
    check([r["what"] for r in rx[:4]] == ["X", "XR", "C1", "T"],
          f"first datagrams were {[r['what'] for r in rx[:4]]}")
    x_to_xr = (rx[1]["t_us"] - rx[0]["t_us"]) / 1000
    check(95 <= x_to_xr <= 2000, f"XR came {x_to_xr:.1f} ms after X, not about 100 ms")
    xr_to_c1 = (rx[2]["t_us"] - rx[1]["t_us"]) / 1000
    check(99 <= xr_to_c1 <= 2000, f"C1 came {xr_to_c1:.1f} ms after XR, not one wait (100 ms)")
    check(all(r["peer"].endswith(":37829") for r in rx), "a datagram left from another port")

    set_wait(lab, window, "1")
    before = len(log.received("XR"))
    check(wait_until(lambda: len(log.received("XR")) >= before + 100, 60),
          f"only {len(log.received('XR')) - before} cycles in a minute at a wait of 1 ms")
    check(app.poll() is None, "the program ended")


@scenario
def typed_wait(lab):
    app, window, log = start(lab)
    check(wait_until(lambda: len(log.received("XR")) >= 2, 10), "no cycles")
    set_wait(lab, window, "250")
    time.sleep(0.6)
    mark = len(log.rows())
    check(wait_until(lambda: len(gaps_ms(log.rows()[mark:], "XR", "C1")) >= 4, 10),
          "cycles stopped after the wait was typed")
    gaps = gaps_ms(log.rows()[mark:], "XR", "C1")
    # Never early; late by a tenth of the wait at most, in the median.
    check(min(gaps) >= 249 and statistics.median(gaps) <= 275,
          f"XR to C1 gaps {gaps} do not follow 250")

    set_wait(lab, window, "")  # an empty box: a wait of 0 halts the cycle
    time.sleep(1.0)
    last = log.received()[-1]
    time.sleep(1.5)
    check(log.received()[-1] == last and last["what"] == "XR",
          f"the cycle did not halt on an empty wait box (last: {last['what']})")

    mark = len(log.rows())
    lab.type_text(window, "5")
    check(wait_until(lambda: len(gaps_ms(log.rows()[mark:], "XR", "C1")) >= 10, 10),
          "typing a digit did not resume the cycle")
    check(app.poll() is None, "the program ended")


@scenario
def figures_on_screen(lab, screenshot_to=None):
    app, window, log = start(lab, "--run-time", "4242")
    check(wait_until(lambda: len(log.received("XR")) >= 15, 20), "no cycles")
    image = lab.screenshot(window, lab.workdir / "window.png")
    time.sleep(0.3)  # the simulator writes its log every 100 ms: the cycle shown is in it
    intervals = xr_intervals_ms(log)
    shown = {name: lab.read_text(image, rect) for name, rect in
             (("run", RUN_TIME), ("run avg", RUN_AVG), ("cycle", CYCLE_TIME),
              ("cycle avg", CYCLE_AVG))}
    check(shown["run"] == "4242" and shown["run avg"] == "4242",
          f"run time shown as {shown['run']} / {shown['run avg']}, the simulator said 4242")
    for name in ("cycle", "cycle avg"):
        check(shown[name].isdigit(), f"{name} shown as {shown[name]!r}")
        value = int(shown[name])
        check(min(intervals) - 1 <= value <= max(intervals) + 1,
              f"{name} {value} ms lies outside the simulator's cycles "
              f"({min(intervals):.1f} to {max(intervals):.1f} ms)")
    if screenshot_to:
        lab.screenshot(window, Path(screenshot_to).resolve(), frame=True)


@scenario
def second_copy(lab):
    app, window, log = start(lab)
    check(wait_until(lambda: len(log.received("XR")) >= 3, 10), "no cycles")
    second = lab.start_app("second")
    box = lab.find_window(BOX_TITLE)
    time.sleep(1.0)  # any datagram the refused copy sent would have come by now
    rx = log.received()
    check(len([r for r in rx if r["what"] == "X"]) == 1, "the second copy said X")
    check(all(r["peer"].endswith(":37829") for r in rx),
          "the second copy sent from a port of its own")
    check(second.poll() is None, "the second copy ended before its box was dismissed")
    lab.keys(box, "Return")
    check(wait_until(lambda: second.poll() is not None, 10), "the box did not end the copy")
    check(second.returncode != 0, "a refused copy should end with a failure status")
    check(app.poll() is None and lab.window_exists(window), "the first copy ended")
    intervals = xr_intervals_ms(log)
    check(max(intervals) < 1000, f"the first copy missed cycles (gap {max(intervals):.0f} ms)")
    before = len(log.received("XR"))
    check(wait_until(lambda: len(log.received("XR")) > before + 3, 5),
          "the first copy stopped cycling")


@scenario
def closed_by_person(lab):
    app, window, log = start(lab)
    check(wait_until(lambda: len(log.received("XR")) >= 2, 10), "no cycles")
    closes(lab, app, window)
    check(lab.port_is_free_in_app(), "port 37829 is not free right after the program ended")


@scenario
def lost_reply(lab):
    app, window, log = start(lab, "--drop-every", "10")
    set_wait(lab, window, "5")
    # The tenth cycle loses a reply; nothing times out, so no eleventh "XR".
    check(wait_until(lambda: len(log.received("XR")) >= 10, 20), "cycles did not reach ten")
    time.sleep(2.0)
    count = len(log.received("XR"))
    check(count == 10, f"{count} run commands; the cycle should stop at 10")
    time.sleep(1.0)
    check(len(log.received("XR")) == 10, "the stopped cycle started again")
    check(app.poll() is None and lab.window_exists(window), "the program ended")
    lab.type_text(window, "0")  # still answers keys
    check(app.poll() is None, "the program ended after a key")
    time.sleep(0.5)
    check([r["what"] for r in log.received()[-3:]] == ["XR", "C1", "T"],
          "a new wait restarted the stopped cycle")


@scenario
def foreign_sender(lab):
    app, window, log = start(lab, "--run-time", "4242")
    set_wait(lab, window, "20")
    check(wait_until(lambda: len(log.received("XR")) >= 5, 10), "no cycles")
    far = (lab.ns_far, lab.far_address, lab.app_far_address)
    lab.send(*far, b"T" + struct.pack("<I", 9999) + b"C" + bytes(1025), count=30)
    lab.send(*far, b"C", count=3)  # would stall the parser if let in
    before = len(log.received("XR"))
    check(wait_until(lambda: len(log.received("XR")) >= before + 10, 10),
          "cycles stalled after the foreign datagrams")
    image = lab.screenshot(window, lab.workdir / "window.png")
    shown = (lab.read_text(image, RUN_TIME), lab.read_text(image, RUN_AVG))
    check(shown == ("4242", "4242"), f"run time shown as {shown}: the foreign replies got in")

    # A flood from that host must cost none of the instrument's replies: one
    # lost reply would stop the cycle for good. Only Linux's kernel filter
    # can promise that; on Windows a flood may cost replies (docs/windows.md).
    if lab.wine_prefix:
        return
    sent = lab.send(*far, seconds=4)
    before = len(log.received("XR"))
    check(wait_until(lambda: len(log.received("XR")) >= before + 10, 10),
          f"cycles stopped after a flood of {sent} foreign datagrams")


@scenario
def startup_failure(lab):
    # A namespace with no route to the instrument: "X" cannot be sent.
    lone = "lone"
    lab.net.add(lone)
    app = lab.spawn(lab.app_cmd, "lone.out", netns=lone)
    check(wait_until(lambda: app.poll() is not None, 10), "the program did not end")
    out = lab.app_output("lone").strip().splitlines()
    check(app.returncode != 0, "a failed start ended with status 0")
    check(len(out) == 1 and "cannot send" in out[0], f"expected one line on stderr, got {out}")
    check(not lab.xdotool("search", "--name", TITLE, check=False).stdout.strip(),
          "a window was shown")


# As an ordinary user, the program's thread is left as the first way that
# works leaves it: (what, what polkit lets it ask rtkit for or None for no
# system bus, its RLIMIT_NICE, (policy, real-time priority, nice level); a
# nice level of None is the one it started with).
REALTIME_WAYS = (
    ("rtkit grants real-time: round-robin at 10", RTKIT_ACTIONS, 0, (SCHED_RR, 10, None)),
    ("rtkit refuses real-time: nice -11 through rtkit", RTKIT_ACTIONS[1:], 0, (0, 0, -11)),
    ("no rtkit, and RLIMIT_NICE lets it: nice -11 by itself", None, 31, (0, 0, -11)),
)
NO_BUS = "unix:path=/nonexistent/system_bus_socket"
# Bounds far above a loaded machine's times, and short of the 25 s that
# libdbus waits for a bus that never answers: a program that waited for it
# before its window or in its cycle goes over them.
BUS_WAIT_S = 20


@scenario
def realtime_rtkit(lab):
    """REALTIME_WAYS, one program after another, on a desktop with rtkit,
    and the cycle goes on."""
    lab.start_system_bus()
    sim, log = lab.start_sim("--run-time", "7")
    for what, grants, rlimit_nice, (policy, priority, nice) in REALTIME_WAYS:
        # Raising a hard limit takes CAP_SYS_RESOURCE, which the root of a
        # container may lack.
        if sh("prlimit", f"--nice={rlimit_nice}", "true", check=False).returncode != 0:
            print(f"skipped: {what}: this root may not raise RLIMIT_NICE to {rlimit_nice}")
            continue
        lab.as_ordinary_user(rtprio=0, nice=rlimit_nice)
        lab.app_env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        if grants is None:
            lab.app_env["DBUS_SYSTEM_BUS_ADDRESS"] = NO_BUS
        else:
            lab.grant_rtkit(*grants)
        opens_measures_closes(lab, log, what, (
            policy, priority, os.getpriority(os.PRIO_PROCESS, 0) if nice is None else nice))


@scenario
def no_bus(lab):
    """As an ordinary user with no system bus, and with one that never
    answers, the program opens, measures and closes as it would without
    asking for real-time scheduling."""
    # Limits that let it raise nothing by itself, whatever the machine's are.
    lab.as_ordinary_user(rtprio=0, nice=0)
    sim, log = lab.start_sim("--run-time", "7")
    hung = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    hung.bind(str(lab.workdir / "hung-bus"))
    hung.listen(16)  # and accepts nothing
    (lab.workdir / "hung-bus").chmod(0o777)
    as_started = (0, 0, os.getpriority(os.PRIO_PROCESS, 0))
    for address in (NO_BUS, f"unix:path={lab.workdir / 'hung-bus'}"):
        lab.app_env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        opens_measures_closes(lab, log, f"with the bus at {address}", as_started)


def opens_measures_closes(lab, log, what, scheduled):
    """The program, as an ordinary user, opens its window, runs ten cycles
    with its thread scheduled so (policy, real-time priority, nice level)
    and closes."""
    app = lab.start_app()
    try:
        window = lab.find_window(TITLE, timeout=BUS_WAIT_S)
    except AssertionError as why:
        raise AssertionError(f"{what}: {why} within {BUS_WAIT_S} s")
    check(os.geteuid() != 0 or Path(f"/proc/{app.pid}").stat().st_uid == NOBODY,
          "the program did not run as nobody")
    check(wait_until(lambda: scheduling(app.pid) == scheduled, BUS_WAIT_S),
          f"{what}: policy, priority and nice {scheduling(app.pid)}, not {scheduled}")
    cycling(lab, log)
    check(scheduling(app.pid) == scheduled, f"{what}: the thread went to {scheduling(app.pid)}")
    closes(lab, app, window)


def cycling(lab, log, cycles=10):
    before = len(log.received("XR"))
    check(wait_until(lambda: len(log.received("XR")) >= before + cycles, BUS_WAIT_S),
          f"only {len(log.received('XR')) - before} cycles in {BUS_WAIT_S} s")


def closes(lab, app, window):
    lab.keys(window, "alt+F4")
    check(wait_until(lambda: app.poll() is not None, BUS_WAIT_S),
          f"the program did not end within {BUS_WAIT_S} s")
    check(app.returncode == 0, f"the program ended with status {app.returncode}")


@scenario
def demo(lab):
    """The demo as a person starts it, against the simulated instrument it
    brings: on Linux tools/demo.py as ./build.sh run starts it, as an
    ordinary user (nobody when the lab runs as root); with --wine the demo's
    .exe from the zip. The figures on screen change and nothing leaves the
    machine; ended by closing its window, or outright, as a closed terminal
    or a crash would, it leaves nothing running."""
    start = wine_demo if lab.wine_prefix else linux_demo
    with contextlib.ExitStack() as cleanup:
        demo, window, stays_inside, left, _ = start(lab, "demo", cleanup)
        # Figures, read now and then: four readings of both, and not all alike.
        # OCR may misread a digit now and then; such a reading is not counted.
        shown = []
        for _ in range(8):
            time.sleep(0.5)
            image = lab.screenshot(window, lab.workdir / "demo.png")
            shown.append(tuple(lab.read_text(image, rect) for rect in (RUN_TIME, CYCLE_TIME)))
        read = [figures for figures in shown if all(f.isdigit() for f in figures)]
        check(len(read) >= 4 and len(set(read)) > 1, f"the figures shown were {shown}")
        stays_inside()
        if lab.wine_prefix:
            # Its simulator listened before "X": nothing met a closed port.
            check(closed_port_hits(lab) == 0, "a datagram met a closed port in the demo's "
                  "namespace: \"X\" went before its simulator listened")

        if lab.wine_prefix:
            # A second demo, and the program beside it, are refused as a second
            # copy of the program is, and start nothing.
            running = left()
            for name in ("vantrel-speedtest-demo.exe", "vantrel-speedtest.exe"):
                copy = lab.spawn(["wine", str(Path(lab.app_bin).with_name(name))], f"{name}.out",
                                 netns=lab.ns_app)
                lab.keys(lab.find_window(BOX_TITLE), "Return")
                check(wait_until(lambda: copy.poll() is not None, 10),
                      f"the box did not end {name}")
                check(copy.returncode != 0, f"the refused {name} ended with status 0")
                check(wait_until(lambda: left() == running, 5),
                      f"{name}, refused beside the demo, left {left()} running, not {running}")
            check(demo.poll() is None and lab.window_exists(window), "the demo ended")

        lab.keys(window, "alt+F4")
        check(wait_until(lambda: demo.poll() is not None, 10),
              "the demo did not end with its window")
        check(demo.returncode == 0, f"the demo ended with status {demo.returncode}")
        check(wait_until(lambda: not left(), 10), f"left running after the demo: {left()}")
        if lab.wine_prefix:
            demo_cannot_start(lab, left)
            stays_inside()  # also while the refused copies ran and the demo closed

        _, _, _, left, kill = start(lab, "killed", cleanup)
        check(wait_until(lambda: len(left()) >= 2, 10), f"the demo runs as {left()}")
        kill()
        check(wait_until(lambda: not left(), 10),
              f"left running after the demo was killed: {left()}")
    if not lab.wine_prefix:
        linux_demo_cannot_start(lab)


# Simulators that cannot start: one that says why and ends, one that never
# says it listens (and so waits out the demo's deadline), and what the demo
# says for each.
BROKEN_SIMS = (
    ("echo 'vantrel-sim: cannot bind 192.0.2.1 port 37829: Address already in use' >&2; exit 1",
     "the simulated instrument did not start: vantrel-sim: cannot bind"),
    ("exec sleep 987654", "the simulated instrument did not say it listens within"),
)


def linux_demo_cannot_start(lab):
    """The demo ends with one line saying why, a status that is not 0 and
    nothing left running, where its simulator cannot start."""
    home = lab.workdir / "demo-broken"
    shutil.copytree(lab.workdir / "demo", home)
    runtime = lab.as_ordinary_user()
    env = dict(lab.env(), XDG_RUNTIME_DIR=str(runtime), HOME=str(runtime))
    for number, (script, said) in enumerate(BROKEN_SIMS):
        sim = home / "build" / "sim" / "vantrel-sim"
        sim.write_text(f"#!/bin/sh\n{script}\n")
        sim.chmod(0o755)
        out = f"demo-broken-{number}"
        demo = lab.spawn(lab.app_user + ["python3", str(home / "tools" / "demo.py"), "--build",
                                         str(home / "build")], f"{out}.out", env=env)
        check(wait_until(lambda: demo.poll() is not None, 30), f"the demo waits on: {script}")
        lines = lab.app_output(out).splitlines()
        check(len(lines) == 1 and lines[0].startswith(f"demo: {said}"),
              f"with a simulator that runs {script!r} the demo said {lines}")
        check(demo.returncode != 0, f"the demo ended with status 0: {lines}")
        left = [p for p in pids() if "987654" in (read_or_none(f"/proc/{p}/cmdline") or "")]
        check(not left, f"the simulator that never listened is left running: {left}")


DEMO_BOX_TITLE = "Vantrel Speed Test Demo"


def demo_cannot_start(lab, left):
    """The Windows demo that cannot start says why in a box, which ends it
    when dismissed, and leaves nothing running: with its simulator's port
    taken by another program, with the simulator missing from its folder,
    and with one that never says it listens (the program in its place, held
    by the refusal box of a second copy)."""
    holder = lab.spawn(["python3", "-c", "import socket,sys,time\n"
                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        f"s.bind(('127.0.0.1',{DEMO_SIM_PORT}))\n"
                        "print('bound',flush=True)\ntime.sleep(600)\n"],
                       "holder.out", netns=lab.ns_app)
    check(wait_until(lambda: "bound" in lab.app_output("holder"), 10), "the port was not taken")
    unpacked = Path(lab.app_bin).parent
    for name, sim, says in (("taken", "vantrel-sim.exe", [str(DEMO_SIM_PORT), "in use"]),
                            # Its path, long, OCR reads with or without the dot.
                            ("missing", None, ["vantrel-sim", "missing"]),
                            ("silent", "vantrel-speedtest.exe", ["listening within 10 s"])):
        folder = lab.workdir / name  # the demo's folder as unpacked, but its simulator
        folder.mkdir()
        for entry in unpacked.iterdir():
            if entry.name != "vantrel-sim.exe":
                (folder / entry.name).symlink_to(entry)
        if sim:
            (folder / "vantrel-sim.exe").symlink_to(unpacked / sim)
        demo = lab.spawn(["wine", str(folder / Path(lab.app_bin).name)], f"{name}.out",
                         netns=lab.ns_app)
        box = lab.find_window(DEMO_BOX_TITLE, timeout=30)
        text = []  # read again until painted; OCR may run words together
        check(wait_until(lambda: all(word.replace(" ", "") in (
            text.append(box_text(lab, box, name)) or text[-1].replace(" ", ""))
            for word in ["demo cannot start", *says]), 10, 0.5),
              f"the box of a demo whose simulator is {name} says {text[-1]!r}")
        print(f"a demo whose simulator is {name} says: {text[-1]}")
        lab.keys(box, "Return")
        check(wait_until(lambda: demo.poll() is not None, 10), f"the box did not end the {name} demo")
        check(demo.returncode != 0, f"the {name} demo ended with status 0")
        check(wait_until(lambda: not left(), 10), f"the {name} demo left {left()} running")
    holder.kill()


def box_text(lab, box, name):
    """What a box says, read by OCR from all of its client area."""
    image = lab.screenshot(box, lab.workdir / f"{name}.png")
    larger = lab.workdir / f"{name}-ocr.png"
    sh("convert", str(image), "-colorspace", "gray", "-resize", "300%", str(larger))
    return " ".join(sh("tesseract", str(larger), "-", "--psm", "6").stdout.split())


def linux_demo(lab, out, cleanup):
    home = lab.workdir / "demo"
    if not home.exists():
        build = Path(lab.app_bin).resolve().parents[1]
        for source, to in ((ROOT / "tools" / "demo.py", "tools"),
                           (ROOT / "tools" / "privnet.py", "tools"), (lab.app_bin, "build/app"),
                           (lab.sim_bin, "build/sim"), (build / "CMakeCache.txt", "build")):
            (home / to).mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, home / to)
        if os.geteuid() == 0:
            for path in [lab.workdir, *lab.workdir.rglob("*")]:
                path.chmod(path.stat().st_mode | 0o005)
    runtime = lab.as_ordinary_user()
    # A home of its own, as a person has: there libdbus can start a session
    # bus through X11 (dbus-launch), which the demo must keep from outliving it.
    env = dict(lab.env(), XDG_RUNTIME_DIR=str(runtime), HOME=str(runtime))
    env.pop("DBUS_SESSION_BUS_ADDRESS")
    as_user = lab.app_user
    demo = lab.spawn(as_user + ["python3", str(home / "tools" / "demo.py"), "--build",
                                str(home / "build")], f"{out}.out", env=env)
    window = lab.find_window(TITLE)
    check("For a real instrument: CMAKE_ARGS=-DVANTREL_INSTRUMENT_ADDRESS=" in
          lab.app_output(out).splitlines()[0], f"the demo's first line: {lab.app_output(out)}")
    pid = int(lab.xdotool("getwindowpid", window).stdout)
    net = os.readlink(f"/proc/{pid}/ns/net")
    # Its namespaces, held open here until the end: a namespace made
    # meanwhile could take the number of one that went.
    held = {name: os.open(path, os.O_RDONLY)
            for name, path in dict(namespaces_under(demo.pid)).items()}
    cleanup.callback(lambda: [os.close(fd) for fd in held.values()])
    cleanup.callback(lambda: [os.kill(p, signal.SIGKILL) for p, _ in holders(held)])
    check(len(held) >= 2, f"the demo's program and simulator run in {list(held)}, not "
                          "namespaces of their own")

    def stays_inside():
        """The program's namespace is not this machine's, and has one route,
        on its link to the simulator."""
        check(net != os.readlink("/proc/self/ns/net"), "the program runs in this machine's network")
        enter = ["nsenter", f"--target={pid}", "--net"] + (
            [] if as_user else ["--user", "--preserve-credentials"])
        routes = sh(*enter, "ip", "-4", "route", "show", "table", "all").stdout.split("\n")
        outward = [r for r in routes if r.startswith("default")
                   or r and " dev lo " not in r and " dev demo-app " not in r]
        check(not outward, f"the program's namespace has routes out: {outward}")

    def kill():
        demo.kill()
        demo.wait()
    return demo, window, stays_inside, lambda: holders(held), kill


def wine_demo(lab, out, cleanup):
    """The demo's .exe under Wine in the lab's program namespace, given a
    default route out through the lab's link, so that a datagram to any
    address but loopback would leave, and be counted."""
    # IPv6's own chatter on the links would be counted too.
    lab.run("sh", "-c", "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6", ns=lab.ns_app)
    lab.run("ip", "route", "replace", "default", "dev", lab.links[0], ns=lab.ns_app)
    before = sent_out(lab)
    demo = lab.start_app(out)
    window = lab.find_window(TITLE)

    def stays_inside():
        now = sent_out(lab)
        check(now == before, f"packets sent out of the demo's namespace: {before} before, "
              f"{now} now")
        print(f"packets sent by the namespace's links: {now}, as before the demo started")

    net = os.readlink(f"/proc/{lab.net.pid(lab.ns_app)}/ns/net")

    def left():
        """The demo's and the simulator's processes in the namespace, by
        Windows program."""
        found = []
        for proc in Path("/proc").iterdir():
            try:
                if readlink_or_none(proc / "ns" / "net") != net:
                    continue
                command = (proc / "cmdline").read_bytes().split(b"\0")[0].decode()
            except OSError:
                continue
            if "vantrel-s" in command and command.endswith(".exe"):
                found.append(command.replace("\\", "/").rsplit("/", 1)[-1])
        return sorted(found)

    def kill():
        os.kill(int(lab.xdotool("getwindowpid", window).stdout), signal.SIGKILL)
    return demo, window, stays_inside, left, kill


def sent_out(lab):
    """Packets sent by each of the program's namespace's links but loopback."""
    links = json.loads(lab.run("ip", "-j", "-s", "link", "show", ns=lab.ns_app).stdout)
    return {link["ifname"]: link["stats64"]["tx"]["packets"] for link in links
            if link["ifname"] != "lo"}


def closed_port_hits(lab):
    """UDP datagrams delivered in the program's namespace to a port that
    nothing listened on (the kernel's NoPorts count)."""
    rows = [line.split() for line in lab.run("cat", "/proc/net/snmp", ns=lab.ns_app).stdout
            .splitlines() if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("NoPorts")])


def pids():
    return [int(p.name) for p in Path("/proc").iterdir() if p.name.isdigit()]


def namespaces_under(pid):
    """(name, path) of the network and user namespaces of `pid` and every
    process under it that are not this process's own."""
    parents = {}
    for p in pids():
        try:
            parents[p] = int(Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except OSError:  # gone meanwhile
            pass
    found, more = set(), {pid}
    while more:
        found |= more
        more = {p for p, parent in parents.items() if parent in more}
    own = {os.readlink(f"/proc/self/ns/{kind}") for kind in ("net", "user")}
    return {(name, f"/proc/{p}/ns/{kind}") for p in found for kind in ("net", "user")
            if (name := readlink_or_none(f"/proc/{p}/ns/{kind}")) not in own | {None}}


def holders(namespaces):
    """(pid, name) of the processes, but this one, that hold one of
    `namespaces`: by running in it, or by an open file of it. A namespace
    goes, and a network namespace's veth links with it, once nothing holds
    it."""
    found = []
    for p in pids():
        if p == os.getpid():
            continue
        try:
            fds = list(Path(f"/proc/{p}/fd").iterdir())
        except OSError:  # gone meanwhile, or another user's
            fds = []
        links = [f"/proc/{p}/ns/net", f"/proc/{p}/ns/user", *fds]
        if {readlink_or_none(link) for link in links} & set(namespaces):
            found.append((p, read_or_none(f"/proc/{p}/comm")))
    return found


def readlink_or_none(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def read_or_none(path):
    try:
        return Path(path).read_text().strip()
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--instrument", required=True)
    parser.add_argument("--wine", metavar="PREFIX",
                        help="--app is a Windows build: run it under Wine in this prefix")
    parser.add_argument("--keep", help="keep logs and screenshots in this folder")
    parser.add_argument("--screenshot", help="figures_on_screen: save the window here")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()

    if not Path(args.app).exists():
        print(f"SKIP: {args.app} was not built")
        return SKIP_CODE
    with tempfile.TemporaryDirectory(prefix="vantrel-e2e-") as tmp:
        workdir = Path(args.keep or tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        try:
            with Lab(args.app, args.sim, args.instrument, workdir, args.wine) as lab:
                kwargs = {"screenshot_to": args.screenshot} if args.screenshot else {}
                SCENARIOS[args.scenario](lab, **kwargs)
        except Skip as why:
            print(f"SKIP: {why}")
            return SKIP_CODE
        except Exception as failure:  # a failed check or a failed lab command
            detail = getattr(failure, "stderr", "") or ""
            print(f"FAIL: {args.scenario}: {failure} {detail}".rstrip())
            for name in sorted(workdir.glob("*.out")):
                print(f"--- {name.name}:\n{name.read_text(errors='replace')[-2000:]}")
            return 1
    print(f"PASS: {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
