#!/usr/bin/env python3
"""The Windows build, for the test suite: made with MinGW-w64 and run under
Wine.

  wine.py build BUILD_WIN         cross-build, make the zip, unpack it into
                                  BUILD_WIN/unzipped, make a Wine prefix
  wine.py msi BUILD_WIN --sim BIN --instrument ADDRESS
                                  install the MSI silently into a prefix of
                                  its own, start the installed program in
                                  the end-to-end lab, upgrade it, remove it
  wine.py record BUILD_WIN --sim BIN
                                  the recorder from the zip, under Wine,
                                  against the simulator on loopback
  wine.py unit BUILD_WIN NAME [--windows 11]
                                  run one unit test program under Wine, on
                                  an Xvfb display of its own; with 11, Wine
                                  reports Windows 11 (build 22000), so Qt 6.7
                                  and later choose their windows11 style

Exits with the unit's status, or 77 (skipped) with the reason where the
cross compilers, Wine or the Windows build are missing."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from lab import SKIP_CODE as SKIP, Skip, start_xvfb, stop_wineserver  # noqa: E402


FONTS_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts"


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def wine_env(build, dll_dirs=()):
    env = dict(os.environ, WINEPREFIX=str(build / "wineprefix"), WINEDEBUG="-all")
    env["WINEPATH"] = ";".join(windows_path(d) for d in dll_dirs)
    return env


def boot(prefix, env, attempts=3):
    """Makes the prefix. Wine's first start in a new prefix has been seen to
    fail once where it passed before and after (exit 53: the low byte of a
    status such as STATUS_DLL_NOT_FOUND); each failure is told with what
    Wine printed, and the prefix made again from nothing."""
    for attempt in range(1, attempts + 1):
        shutil.rmtree(prefix, ignore_errors=True)  # one left unfinished
        done = subprocess.run(["wineboot", "-i"], env=dict(env, WINEDEBUG="fixme-all"),
                              capture_output=True, text=True, errors="replace", timeout=300)
        if done.returncode == 0:
            return
        print(f"wineboot -i, attempt {attempt} of {attempts}, exited with {done.returncode}; "
              f"Wine printed:\n{done.stdout}{done.stderr}", flush=True)
        stop_wineserver(env)
    raise RuntimeError(f"no Wine prefix could be made in {prefix}")


def make_prefix(prefix):
    """A Wine prefix, with no server left running, and Tahoma in it as on
    every Windows: in its Fonts folder and registered there. GDI finds a
    font by the folder, DirectWrite (Qt 6.8 and later) only by the registry."""
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    stop_wineserver(env)  # one of an earlier run, perhaps another user's
    if not (prefix / "system.reg").exists():
        boot(prefix, env)
    fonts = prefix / "drive_c" / "windows" / "Fonts"
    for font, name in (("tahoma.ttf", "Tahoma"), ("tahomabd.ttf", "Tahoma Bold")):
        if not (Path("/usr/share/wine/fonts") / font).exists():
            raise Skip("Wine's Tahoma is missing (fonts-wine; ./build.sh installs it)")
        shutil.copy(Path("/usr/share/wine/fonts") / font, fonts)
        subprocess.run(["wine", "reg", "add", FONTS_KEY, "/v", f"{name} (TrueType)", "/t",
                        "REG_SZ", "/d", font, "/f"], env=env, check=True, capture_output=True)
    stop_wineserver(env)


def build(args):
    for tool in ("wine", "wineserver", "x86_64-w64-mingw32-g++-posix"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (./build.sh installs it)")
    subprocess.run([ROOT / "tools" / "cross-build-windows.sh", args.build], check=True)
    unzipped = args.build / "unzipped"
    shutil.rmtree(unzipped, ignore_errors=True)
    with zipfile.ZipFile(next(args.build.glob("vantrel-speedtest-*-win64.zip"))) as z:
        z.extractall(unzipped)
    try:
        make_prefix(args.build / "wineprefix")
    except Skip as why:
        skip(str(why))
    print(f"Windows build in {args.build}, unpacked from its zip into {unzipped}")


def qt_windows(build):
    cache = (build / "CMakeCache.txt").read_text().splitlines()
    return Path(next(line.split("=", 1)[1] for line in cache
                     if line.startswith("VANTREL_QT_WINDOWS:")))


def dll_dirs(build):
    """Where a unit finds Qt's and MinGW's DLLs: they are not deployed beside it."""
    return [qt_windows(build) / "bin"] + [
        Path(subprocess.run(["x86_64-w64-mingw32-g++-posix", f"-print-file-name={dll}"],
                            capture_output=True, text=True, check=True).stdout.strip()).parent
        for dll in ("libstdc++-6.dll", "libwinpthread-1.dll")]


def wine_version(env, action, *value):
    subprocess.run(["wine", "reg", action, r"HKCU\Software\Wine", "/v", "Version", *value,
                    "/f"], env=env, check=True, capture_output=True)


def unit(args):
    exe = args.build / "tests" / f"{args.name}.exe"
    if not exe.exists():
        skip(f"{exe} was not built (the windows_build test makes it)")
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed (./build.sh installs it)")
    env = wine_env(args.build, dll_dirs(args.build))
    windows11 = args.windows == "11"
    styles = qt_windows(args.build) / "plugins" / "styles"
    if windows11 and not (styles / "qmodernwindowsstyle.dll").exists():
        skip("this Qt for Windows has no windows11 style (Qt 6.7 and later have it)")
    xvfb = []
    try:
        if windows11:  # for this run only: the prefix serves the other tests as Windows 10
            wine_version(env, "add", "/d", "win11")
        # Offscreen, Qt on Windows has no fonts: the Windows platform on a
        # display shows what a person would see. Wine passes no QT_ variable,
        # so the platform cannot be chosen that way anyway.
        def spawn(cmd):
            xvfb.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            return xvfb[-1]
        env["DISPLAY"] = start_xvfb(spawn, first=200)
        with tempfile.TemporaryDirectory() as tmp:
            # Wine sends a test's standard output to its own console.
            out = Path(tmp) / "out.txt"
            status = subprocess.run(["wine", exe, "-o", f"{windows_path(out)},txt"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    timeout=300).returncode
            output = out.read_text(errors="replace") if out.exists() else "no test output"
            print(output)
        if windows11 and "style: windows11" not in output:
            print("FAIL: Qt did not choose its windows11 style on Windows 11")
            status = status or 1
    except Skip as why:
        skip(str(why))
    finally:
        if windows11:
            wine_version(env, "delete")
        stop_wineserver(env)
        for process in xvfb:
            process.terminate()
            process.wait()
    return status


def record(args):
    exe = args.build / "unzipped" / f"vantrel-speedtest-{args.version}-win64" / "vantrel-record.exe"
    if not exe.exists():
        skip(f"{exe} was not built (the windows_build test makes it)")
    env = wine_env(args.build)
    try:
        # Ctrl+C is a console's event, which a signal to Wine does not make.
        return subprocess.run([sys.executable, ROOT / "tests" / "record" / "check_record.py",
                               "--sim", args.sim, "--no-signals", "wine", str(exe)],
                              env=env, timeout=600).returncode
    finally:
        stop_wineserver(env)


UNINSTALL = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
PRODUCTS = "Software\\\\Classes\\\\Installer\\\\Products\\\\"


def installed_products(prefix, env):
    """The entries under Apps named Vantrel Speed Test, each as its values
    and with the product's icon, from the registry as Wine's server writes
    it out when it stops."""
    stop_wineserver(env)
    entries, icons = [], []
    for section in (prefix / "system.reg").read_text(errors="replace").split("\n\n["):
        values = dict(re.findall(r'^"(\w+)"="([^"]*)"', section, re.M))
        if section.startswith(UNINSTALL) and values.get("DisplayName") == "Vantrel Speed Test":
            entries.append(values)
        if section.startswith(PRODUCTS) and values.get("ProductName") == "Vantrel Speed Test":
            icons.append(values.get("ProductIcon", "").replace("\\\\", "/"))
    return [dict(e, icon=i) for e, i in zip(entries, icons)] if len(entries) == len(icons) \
        else entries


def version_strings(exe):
    """The strings of a Windows program's version resource: each key in
    UTF-16, then NULs to a 32-bit boundary, then its value."""
    data, found = Path(exe).read_bytes(), {}
    for start in (0, 1):
        text = data[start:].decode("utf-16-le", errors="replace")
        found.update(re.findall(r"(Comments|CompanyName|FileDescription|FileVersion|LegalCopyright|"
                                r"ProductName|ProductVersion)\x00+([^\x00]+)\x00", text))
    return found


def shortcut_comment(lnk):
    """The comment a shortcut's Properties show: the description string of
    the .lnk, after its header, target ID list and link info, when its flags
    say it has one."""
    data = Path(lnk).read_bytes()
    flags = int.from_bytes(data[20:24], "little")
    at = 76  # the header
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + int.from_bytes(data[at:at + 2], "little")
    if flags & 0x2:  # HasLinkInfo
        at += int.from_bytes(data[at:at + 4], "little")
    if not flags & 0x4:  # HasName
        return None
    count, unicode = int.from_bytes(data[at:at + 2], "little"), flags & 0x80
    text = data[at + 2:at + 2 + count * (2 if unicode else 1)]
    # Wine counts a terminating NUL in; Windows stores none.
    return text.decode("utf-16-le" if unicode else "cp1252").rstrip("\x00")


def msi(args):
    found = sorted(args.build.glob("vantrel-speedtest-*-win64.msi"))
    if not found or not shutil.which("wine"):
        skip("no MSI was built (wixl is missing?) or wine is not installed")
    version = re.search(r"speedtest-(.*)-win64", found[0].name).group(1)
    zipped = {(i.filename.split("/", 1)[1], i.file_size) for i in zipfile.ZipFile(next(
        args.build.glob("vantrel-speedtest-*-win64.zip"))).infolist() if not i.is_dir()}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        prefix = tmp / "prefix"
        make_prefix(prefix)
        env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
        folder = prefix / "drive_c" / "Program Files" / "Vantrel Speed Test"

        def shortcuts():  # Wine puts even an all-users shortcut in the user's menu
            return {f.name: f for f in (prefix / "drive_c").glob(
                "*/**/Start Menu/Programs/Vantrel Speed Test*.lnk")}

        def targets(shortcut):  # the program a shortcut starts, named in it in either encoding
            data = shortcut.read_bytes()
            return [exe for exe in ("vantrel-speedtest.exe", "vantrel-speedtest-demo.exe")
                    if exe.encode() in data or exe.encode("utf-16-le") in data]

        def msiexec(action, package):
            return subprocess.run(["wine", "msiexec", action, windows_path(package), "/qn"],
                                  env=env, capture_output=True).returncode

        def check(condition, message):
            if not condition:
                print(f"FAIL: {message}")
                sys.exit(1)

        check(msiexec("/i", found[0]) == 0, "msiexec /i failed")
        installed = {(str(f.relative_to(folder)), f.stat().st_size) for f in folder.rglob("*")
                     if f.is_file()}
        check(installed == zipped, f"installed {sorted(installed ^ zipped)} unlike the zip")
        check({"vantrel-speedtest-demo.exe", "vantrel-sim.exe", "windows-guide.txt",
               "vantrel-record-alerts.yml"} <= {f for f, _ in installed},
              "the demo, its simulated instrument, the guide or the alerting rules was not "
              "installed")
        # The address each program was built for, where the window does not
        # show it; the recorder named as the window is, for the firewall's prompt.
        def resource(description, comments):
            return {"Comments": comments, "CompanyName": "Vantrel Speed Test developers",
                    "FileDescription": description, "FileVersion": version,
                    "LegalCopyright": "Copyright (C) 2026 Vantrel Speed Test developers",
                    "ProductName": "Vantrel Speed Test", "ProductVersion": version}

        strings = version_strings(folder / "vantrel-speedtest.exe")
        check(strings == resource("Vantrel Speed Test",
                                  f"Built for the instrument at {args.instrument}"),
              f"the program's version resource holds {strings}")
        demo_comments = version_strings(folder / "vantrel-speedtest-demo.exe").get("Comments")
        check(demo_comments == "Built for its simulated instrument at 127.0.0.1, on this computer",
              f"the demo's version resource comments are {demo_comments!r}")
        recorder = version_strings(folder / "vantrel-record.exe")
        check(recorder == resource("Vantrel Speed Test Recorder",
                                   "Records every cycle of the counter instrument named on "
                                   "its command line"),
              f"the recorder's version resource holds {recorder}")
        started = {name: (targets(f), shortcut_comment(f)) for name, f in shortcuts().items()}
        check(started == {
            "Vantrel Speed Test.lnk": (["vantrel-speedtest.exe"], "Measures how fast the "
                                       f"counter instrument at {args.instrument} completes its cycle"),
            "Vantrel Speed Test Demo.lnk": (["vantrel-speedtest-demo.exe"], "Tries Vantrel Speed "
                                            "Test on a simulated instrument at 127.0.0.1, on this "
                                            "computer only")},
              f"the Start-menu shortcuts, what they start and their comments: {started}")
        entries = installed_products(prefix, env)
        check(len(entries) == 1 and entries[0].get("DisplayVersion") == version and
              entries[0].get("Publisher") and entries[0].get("icon", "").endswith("vantrel.ico")
              and (prefix / "drive_c" / entries[0]["icon"][3:]).exists(),
              f"the Apps entries are {entries}")
        print(f"installed {len(installed)} files as the zip holds them, the shortcuts "
              f"{started}, and an Apps entry: {entries[0]['DisplayVersion']} by "
              f"{entries[0]['Publisher']}, icon {entries[0]['icon']}; the program's version resource: {strings}")

        status = subprocess.run([sys.executable, ROOT / "tests" / "e2e" / "e2e.py", "--app",
                                 folder / "vantrel-speedtest.exe", "--wine", prefix, "--sim",
                                 args.sim, "--instrument", args.instrument, "normal_start"])
        check(status.returncode == 0, "the installed program failed its normal start")

        def make_msi(made_version):
            return subprocess.run([ROOT / "tools" / "make-msi.sh", args.build, made_version, tmp],
                                  capture_output=True, text=True, check=True).stdout.strip()

        # A rebuild of the same version, then a newer one, each replaces what is there.
        newer_version = ".".join(version.split(".")[:2] + [str(int(version.split(".")[2]) + 1)])
        for made_version in (version, newer_version):
            rebuilt = make_msi(made_version)
            check(msiexec("/i", rebuilt) == 0, f"the rebuilt {made_version} MSI did not install")
            entries = installed_products(prefix, env)
            check([e.get("DisplayVersion") for e in entries] == [made_version],
                  f"after installing a rebuilt {made_version} the Apps entries are {entries}")
        check(msiexec("/i", found[0]) != 0, "the older MSI installed over the newer one")
        check(msiexec("/x", rebuilt) == 0, "msiexec /x failed")
        left = [str(f) for f in folder.rglob("*")] if folder.exists() else []
        check(not left and not shortcuts() and not installed_products(prefix, env),
              f"left after removal: {left}, {shortcuts()}")
        print(f"replaced by a rebuilt {version}, upgraded to {newer_version} in place, "
              f"refused {version} over it, removed all")
        stop_wineserver(env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build")
    b.add_argument("build", type=Path)
    m = sub.add_parser("msi")
    m.add_argument("build", type=Path)
    m.add_argument("--sim", required=True)
    m.add_argument("--instrument", required=True)
    r = sub.add_parser("record")
    r.add_argument("build", type=Path)
    r.add_argument("--sim", required=True)
    r.add_argument("--version", required=True)
    u = sub.add_parser("unit")
    u.add_argument("build", type=Path)
    u.add_argument("name")
    u.add_argument("--windows", choices=("10", "11"), default="10")
    args = parser.parse_args()
    args.build = args.build.resolve()
    return {"build": build, "msi": msi, "record": record, "unit": unit}[args.command](args)


if __name__ == "__main__":
    sys.exit(main() or 0)
