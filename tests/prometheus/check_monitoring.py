#!/usr/bin/env python3
"""The lab's monitoring with the real parts: one recorder measuring two
simulated instruments writes --metrics into a textfile folder; Debian's
node exporter serves it and Debian's Prometheus scrapes that every second
with the shipped alerting rules loaded (their windows and waits shortened).
Checked through Prometheus's HTTP API: each file passes promtool, the p99
from the buckets agrees with the recorder's own, the lost count is the
recorder's, and the paused instrument's down alert fires while the
answering one's does not.

  check_monitoring.py --sim SIM --record RECORDER --rules ALERTS.yml
                      [--screenshot PNG --minutes N]

Everything runs in a network namespace made here (the recorder binds UDP
37829 on every address); nothing leaves loopback, and everything started here ends with it. Exits 77
(skipped) where the packages or the namespaces cannot be had."""
import argparse
import ctypes
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from privnet import end  # noqa: E402

SKIP = 77
INSIDE = "VANTREL_MONITORING_NAMESPACE"
# The ladder of `le` bounds: each under 5 % above the one before.
BUCKET_RATIO = 10 ** (1 / 48)
# The shipped rules' windows and waits, shortened for a run of a minute;
# the expressions stay those shipped.
SHORTER = {"[5m]": "[15s]", "[10m]": "[15s]", "for: 1m": "for: 3s"}
A, B = "127.0.0.1", "127.0.0.2"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(cmd, **kw):
    print("+ " + " ".join(map(str, cmd)), file=sys.stderr, flush=True)
    return subprocess.Popen([str(c) for c in cmd], preexec_fn=die_with_parent, **kw)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def namespace_command():
    """How to enter a network namespace of our own: as root, or as an
    ordinary user inside a user namespace where it is root."""
    for cmd in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run(cmd + ["true"], capture_output=True).returncode == 0:
            return cmd
    return None


def start_sim(sim, address, port, *faults):
    process = start([sim, "--address", address, "--port", port, "--runs-take-time",
                     "--seconds", "3600", *faults], stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, text=True)
    line = process.stderr.readline()
    if "listening" not in line:
        end(process)
        raise SystemExit(f"the simulator at {address} did not start: {line}")
    return process


def start_recorder(args, instruments, metrics):
    return start([args.record, *(a for i in instruments for a in ("--address", i)), "--wait", "5",
                  "--reply-timeout", "200", "--interval", "1", "--metrics", metrics],
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def get(port, path, **query):
    url = f"http://127.0.0.1:{port}{path}"
    if query:
        url += "?" + urllib.parse.urlencode(query)
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read()


def query(port, expr):
    """An instant query's samples: {instrument: value}."""
    data = json.loads(get(port, "/api/v1/query", query=expr))["data"]["result"]
    return {r["metric"].get("instrument", ""): float(r["value"][1]) for r in data}


def alerts(port, name):
    """The instruments an alert is firing for, and those it is pending for."""
    got = json.loads(get(port, "/api/v1/alerts"))["data"]["alerts"]
    mine = [a for a in got if a["labels"]["alertname"] == name]
    return ({a["labels"].get("instrument") for a in mine if a["state"] == "firing"},
            {a["labels"].get("instrument") for a in mine if a["state"] == "pending"})


def wait_for(what, test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if test():
                return True
        except OSError:  # not listening yet
            pass
        time.sleep(0.5)
    print(f"waited {seconds} s for {what}", flush=True)
    return False


def summary_row(out, name):
    match = re.search(rf"^{name}\s+(.*)$", out, re.M)
    return [float(v) for v in match.group(1).split() if v != "-"] if match else []


def monitoring(args, tmp):
    loopback_up()
    textfiles = tmp / "textfile"
    textfiles.mkdir()
    rules = tmp / "alerts.yml"
    text = Path(args.rules).read_text()
    for shipped, shorter in SHORTER.items():
        check(shipped in text, f"the shipped rules hold {shipped}, shortened to {shorter}")
        text = text.replace(shipped, shorter)
    rules.write_text(text)
    # The lab's thresholds: A's p99 is above its own, B's below.
    thresholds = tmp / "thresholds.yml"
    thresholds.write_text(f"""groups:
  - name: vantrel-thresholds
    rules:
      - record: vantrel_cycle_time_p99_threshold_seconds
        expr: vector(0.001)
        labels: {{instrument: "{A}"}}
      - record: vantrel_cycle_time_p99_threshold_seconds
        expr: vector(10)
        labels: {{instrument: "{B}"}}
""")
    exporter_port, prometheus_port = free_port(), free_port()
    (tmp / "prometheus.yml").write_text(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ["{rules}", "{thresholds}"]
scrape_configs:
  - job_name: vantrel
    static_configs:
      - targets: ["127.0.0.1:{exporter_port}"]
""")
    processes = []
    try:
        exporter = start(["prometheus-node-exporter", "--collector.disable-defaults",
                          "--collector.textfile", f"--collector.textfile.directory={textfiles}",
                          f"--web.listen-address=127.0.0.1:{exporter_port}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(exporter)
        prometheus = start(["prometheus", f"--config.file={tmp / 'prometheus.yml'}",
                            f"--storage.tsdb.path={tmp / 'data'}",
                            f"--web.listen-address=127.0.0.1:{prometheus_port}"],
                           stdout=subprocess.DEVNULL, stderr=open(tmp / "prometheus.log", "w"))
        processes.append(prometheus)

        # Both instruments on the one socket of one recorder.
        sim_port = free_port(socket.SOCK_DGRAM)
        sim_a = start_sim(args.sim, A, sim_port, "--run-time", "5-15", "--drop-every", "50",
                          "--seed", "1")
        processes.append(sim_a)
        sim_b = start_sim(args.sim, B, sim_port, "--run-time", "20-40", "--seed", "2")
        processes.append(sim_b)
        recorder = start_recorder(args, [f"{A}:{sim_port}", f"{B}:{sim_port}"],
                                  textfiles / "lab.prom")
        processes.append(recorder)

        check(wait_for("Prometheus to be ready", lambda: get(prometheus_port, "/-/ready"), 60),
              "Prometheus is ready")
        check(wait_for("both instruments in Prometheus",
                       lambda: set(query(prometheus_port, "vantrel_instrument_up")) == {A, B}, 30),
              "both instruments reach Prometheus through the textfile collector")
        time.sleep(args.minutes * 60)
        for name in ("lab.prom",):
            lint = subprocess.run(["promtool", "check", "metrics"],
                                  stdin=open(textfiles / name), capture_output=True, text=True)
            check(lint.returncode == 0, f"promtool check metrics {name}: "
                                        f"{(lint.stdout + lint.stderr).strip() or 'clean'}")

        os.kill(sim_b.pid, signal.SIGSTOP)  # B stops answering
        try:
            check(wait_for("B's down alert", lambda: B in alerts(prometheus_port,
                                                                 "VantrelInstrumentDown")[0], 60),
                  f"the paused instrument's VantrelInstrumentDown fires")
            firing, pending = alerts(prometheus_port, "VantrelInstrumentDown")
            check(A not in firing | pending, f"the answering one's does not ({firing}, {pending})")
            check(query(prometheus_port, "vantrel_instrument_up") == {A: 1, B: 0},
                  "vantrel_instrument_up: 1 for the answering instrument, 0 for the paused")
            lost = alerts(prometheus_port, "VantrelCyclesLost")[0]
            check(A in lost, f"VantrelCyclesLost fires for the one losing 2 % ({lost})")
            high = alerts(prometheus_port, "VantrelCycleTimeHigh")[0]
            check(high == {A}, f"VantrelCycleTimeHigh fires for the one over its threshold "
                               f"only ({high})")
            if args.screenshot:
                screenshot(args, prometheus_port, tmp)
        finally:
            os.kill(sim_b.pid, signal.SIGCONT)

        # The run ends; its last figures are written and scraped. A's block
        # comes first in the summary.
        recorder.send_signal(signal.SIGINT)
        out, err = recorder.communicate(timeout=30)
        print(out, flush=True)
        check(recorder.returncode == 0, f"the recorder ends with 0 ({recorder.returncode}: {err})")
        cycles, lost = (int(n) for n in re.search(r": (\d+) cycles.*?(\d+) lost", out).groups())
        own_p99 = summary_row(out, "cycle time")[4] / 1000
        check(wait_for("A's last figures", lambda: query(
            prometheus_port, f'vantrel_cycles_total{{instrument="{A}"}}') == {A: cycles}, 20),
              f"vantrel_cycles_total is the recorder's {cycles}")
        got = query(prometheus_port, f'vantrel_cycles_lost_total{{instrument="{A}"}}')
        check(lost > 0 and got == {A: lost}, f"vantrel_cycles_lost_total {got} is the recorder's {lost}")
        got = query(prometheus_port, "histogram_quantile(0.99, sum by (instrument, le) "
                                     f'(vantrel_cycle_time_seconds_bucket{{instrument="{A}"}}))')
        check(A in got and abs(got[A] / own_p99 - 1) <= BUCKET_RATIO - 1,
              f"histogram_quantile(0.99) {got.get(A)} s is within a bucket of the recorder's "
              f"p99 {own_p99} s")
    finally:
        for process in reversed(processes):
            end(process)


def screenshot(args, port, tmp):
    expr = ("histogram_quantile(0.99, sum by (instrument, le) "
            "(rate(vantrel_cycle_time_seconds_bucket[30s])))")
    url = f"http://127.0.0.1:{port}/graph?" + urllib.parse.urlencode(
        {"g0.expr": expr, "g0.tab": "0", "g0.range_input": f"{max(1, round(args.minutes))}m"})
    Path(args.screenshot).parent.mkdir(parents=True, exist_ok=True)
    browser = start(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={tmp / 'chromium'}", f"--screenshot={args.screenshot}",
                     "--window-size=1400,900", "--virtual-time-budget=10000", url],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        browser.wait(120)
    finally:
        # Its helpers too: they share its session.
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()
    check(Path(args.screenshot).exists(), f"the graph page drawn into {args.screenshot}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--rules", help="the shipped alerting rules")
    parser.add_argument("--screenshot", help="a PNG of Prometheus's graph of the p99s")
    parser.add_argument("--minutes", type=float, default=0.3,
                        help="how long both run before B is paused")
    args = parser.parse_args()

    if not args.rules:
        parser.error("--rules is required")
    needed = ["prometheus", "prometheus-node-exporter", "promtool", "ip", "unshare"]
    if args.screenshot:
        needed.append("chromium")
    missing = [n for n in needed if not shutil.which(n)]
    if missing:
        print(f"SKIP: not installed: {', '.join(missing)} (Debian packages prometheus, "
              "prometheus-node-exporter, iproute2, util-linux, chromium)")
        return SKIP
    args.namespace = namespace_command()
    if not args.namespace:
        print("SKIP: no network namespace can be made here (unshare -n, unshare -r -n)")
        return SKIP
    if not os.environ.get(INSIDE):
        # Again, in a network namespace of its own.
        return subprocess.run([*args.namespace, sys.executable, __file__, *sys.argv[1:]],
                              env={**os.environ, INSIDE: "1"}).returncode
    with tempfile.TemporaryDirectory() as tmp:
        monitoring(args, Path(tmp))
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
