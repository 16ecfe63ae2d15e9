#!/usr/bin/env python3
"""The GTK/WebKit shell on a real X server, compositor and session bus.

Run inside tests/harness/desktop.sh. Starts the program with a test script
(the shell's TAVRINE_TEST_SCRIPT seam), checks what the script reports and
what the X server, the compositor's screen and the tray's D-Bus menu show,
and that every process the program started is gone when it ends.

  desktop.sh python3 shell_test.py --program PATH --mode probe|app --out DIR

"probe" runs the probe program with its own pages and commands: everything
below. "app" runs the real program: the checks every program on the shell
must pass (common.js, window flags, screenshot, clean stop).
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import functools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE / "scripts"
TOOLS = {
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "xmessage": "x11-utils",
    "openbox": "openbox",
    "xfwm4": "xfwm4",
    "xdotool": "xdotool",
    "import": "imagemagick",
    "convert": "imagemagick",
    "busctl": "systemd",
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def expect_equal(actual, expected, what):
    check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


class CommandFailed(subprocess.CalledProcessError):
    """A failed command, with what it said on stderr."""

    def __str__(self):
        return f"{super().__str__()} It said: {(self.stderr or '').strip()!r}"


def run(*cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    if done.returncode != 0:
        raise CommandFailed(done.returncode, cmd, done.stdout, done.stderr)
    return done.stdout


class Program:
    """One run of the program; its stderr lines are collected as they come."""

    def __init__(self, exe, env, log_path):
        self.log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.PIPE, text=True,
                                     errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        self.descendants = set()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.write(line)
            self.log.flush()
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=30, start=0):
        """The first stderr line from index start on that matches; its match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i])
                    if m:
                        return m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no stderr line matching {pattern!r} within {timeout} s; "
                                  f"last lines: {self.lines[-8:]}")
                self.cond.wait(left)

    def result(self, timeout=60):
        m = self.wait_line(r"^test script: (.*)$", timeout)
        text = m.group(1)
        check(not text.startswith("error: "), f"the test script failed: {text}")
        return json.loads(text)

    def note_descendants(self):
        self.descendants |= descendants(self.proc.pid)

    def wait_exit(self, timeout=20):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {timeout} s")
        self.reader.join(10)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()


def process_table():
    """pid -> (ppid, state) of every process."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry.name)] = (int(fields[1]), fields[0])
    return table


def descendants(pid):
    table = process_table()
    found, frontier = set(), {pid}
    while frontier:
        children = {p for p, (pp, _) in table.items() if pp in frontier and p not in found}
        found |= children
        frontier = children
    return found


def expect_all_gone(pids, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        table = process_table()
        alive = {p for p in pids if p in table and table[p][1] != "Z"}
        if not alive:
            return
        if time.monotonic() > deadline:
            names = {p: Path(f"/proc/{p}/comm").read_text().strip() for p in alive
                     if Path(f"/proc/{p}/comm").exists()}
            raise Failure(f"processes of the program outlived it: {names}")
        time.sleep(0.1)


# --- the X server -----------------------------------------------------------------

def windows_by_role():
    """WM_WINDOW_ROLE -> window id, for the top-level windows."""
    out = {}
    for line in run("xwininfo", "-root", "-children").splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) ", line)
        if not m:
            continue
        wid = m.group(1)
        role = subprocess.run(["xprop", "-id", wid, "WM_WINDOW_ROLE"], capture_output=True,
                              text=True).stdout
        r = re.search(r'= "(.*)"', role)
        if r:
            out[r.group(1)] = wid
    return out


def viewable_toplevels():
    """The ids of the root's children that are mapped and viewable."""
    tree = run("xwininfo", "-root", "-children")
    ids = re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M)
    def viewable(w):
        info = subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True, timeout=20)
        return "Map State: IsViewable" in info.stdout  # gone meanwhile: not viewable
    return {w for w in ids if viewable(w)}


def window_facts(wid):
    info = run("xwininfo", "-id", wid)
    props = run("xprop", "-id", wid)

    def field(name):
        return re.search(rf"{name}:\s+(.*)", info).group(1).strip()

    motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    state = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", props)
    wtype = re.search(r"_NET_WM_WINDOW_TYPE\(ATOM\) = (.*)", props)
    return {
        "x": int(field("Absolute upper-left X")),
        "y": int(field("Absolute upper-left Y")),
        "width": int(field("Width")),
        "height": int(field("Height")),
        "depth": int(field("Depth")),
        "mapped": field("Map State") == "IsViewable",
        "state": set(s.strip() for s in state.group(1).split(",")) if state else set(),
        "type": wtype.group(1).strip() if wtype else "",
        "undecorated": bool(motif) and [v.strip() for v in motif.group(1).split(",")][:3]
        == ["0x2", "0x0", "0x0"],
        "takes_input": "Client accepts input or input focus: False" not in props,
    }


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("cursor", ctypes.c_ulong)]


@functools.cache
def _xlib():
    """Xlib, with the prototypes of the calls made here."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    display, window, c_int, c_uint = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
    protos = {
        "XOpenDisplay": (display, [ctypes.c_char_p]),
        "XCloseDisplay": (c_int, [display]),
        "XDefaultRootWindow": (window, [display]),
        "XInternAtom": (ctypes.c_ulong, [display, ctypes.c_char_p, c_int]),
        "XSendEvent": (c_int, [display, window, c_int, ctypes.c_long, ctypes.POINTER(_Event)]),
        "XFlush": (c_int, [display]),
        "XSync": (c_int, [display, c_int]),
        "XQueryPointer": (c_int, [display, window] + [ctypes.POINTER(window)] * 2 +
                          [ctypes.POINTER(c_int)] * 4 + [ctypes.POINTER(c_uint)]),
        "XCreateWindow": (window, [display, window, c_int, c_int, c_uint, c_uint, c_uint, c_int,
                                   c_uint, ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(_SetWindowAttributes)]),
        "XMapRaised": (c_int, [display, window]),
        "XDestroyWindow": (c_int, [display, window]),
    }
    for name, (restype, argtypes) in protos.items():
        getattr(x11, name).restype = restype
        getattr(x11, name).argtypes = argtypes
    return x11


@contextlib.contextmanager
def _x_display():
    """A connection of the test's own to the X display, with Xlib."""
    x11 = _xlib()
    display = x11.XOpenDisplay(None)
    check(display, "cannot open the X display")
    try:
        yield x11, display
    finally:
        x11.XCloseDisplay(display)


def send_client_message(wid, message_type, data, to_root=False):
    """Sends a client message about window wid: to the window itself, or to the
    root as a request of the window manager's."""
    with _x_display() as (x11, display):
        atom = lambda name: x11.XInternAtom(display, name.encode(), 0)  # noqa: E731
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid, 16)
        event.xclient.message_type = atom(message_type)
        event.xclient.format = 32
        for i, value in enumerate(data):
            event.xclient.data[i] = atom(value) if isinstance(value, str) else value
        if to_root:
            redirect = (1 << 19) | (1 << 20)  # SubstructureNotify and -Redirect
            x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, redirect,
                           ctypes.byref(event))
        else:
            x11.XSendEvent(display, int(wid, 16), 0, 0, ctypes.byref(event))
        x11.XFlush(display)


def ask_to_close(wid):
    """Sends WM_DELETE_WINDOW, as a window manager does for the close button."""
    send_client_message(wid, "WM_PROTOCOLS", ["WM_DELETE_WINDOW", 0])  # 0: CurrentTime


def toplevel_under_pointer():
    """The root's child under the pointer (as the input shapes have it), or None."""
    with _x_display() as (x11, display):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        x11.XQueryPointer(display, x11.XDefaultRootWindow(display), ctypes.byref(root),
                          ctypes.byref(child), *[ctypes.byref(i) for i in ints],
                          ctypes.byref(mask))
        return hex(child.value) if child.value else None


@contextlib.contextmanager
def screen_locker():
    """A window over the whole screen that no window manager handles, mapped
    on top, as a screen locker's is; its id while it lasts."""
    with _x_display() as (x11, display):
        attrs = _SetWindowAttributes(override_redirect=1, background_pixel=0x202020)
        cw_back_pixel, cw_override_redirect = 1 << 1, 1 << 9
        wid = x11.XCreateWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1920, 1080, 0,
                                0, 1, None, cw_back_pixel | cw_override_redirect,
                                ctypes.byref(attrs))  # depth and visual: the parent's
        x11.XMapRaised(display, wid)
        x11.XSync(display, 0)
        yield hex(wid)
        x11.XDestroyWindow(display, wid)
        x11.XSync(display, 0)


def toplevel_of(wid):
    """The root's child that holds window wid: its frame, where one frames it."""
    while True:
        tree = run("xwininfo", "-tree", "-id", wid)
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
        if "(the root window)" in tree.split("Parent window id:")[1].splitlines()[0]:
            return wid
        wid = parent


def shown_window(field, pattern, what, timeout=30):
    """The id of the first viewable window whose field (xdotool's --name,
    --classname) matches, once one shows."""
    deadline = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", field, pattern],
                               capture_output=True, text=True).stdout.split()
        if found:
            return hex(int(found[0]))
        check(time.monotonic() < deadline, f"{what} was not shown")
        time.sleep(0.1)


def stacking():
    """The root's children, the top one first."""
    return re.findall(r"^\s+(0x[0-9a-f]+)", run("xwininfo", "-root", "-children"), re.M)


# Window managers to run the program under (the desktop's compositor stays).
WINDOW_MANAGERS = {"openbox": ["openbox", "--sm-disable"],
                   "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"]}


@contextlib.contextmanager
def window_manager_running(name):
    wm = subprocess.Popen(WINDOW_MANAGERS[name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in run("xprop", "-root"):
            check(time.monotonic() < deadline, f"{name} did not start")
            time.sleep(0.1)
        yield
    finally:
        wm.terminate()
        wm.wait(10)
        # The next one finds the root free of this one's claims.
        deadline = time.monotonic() + 10
        while "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run("xprop", "-root"):
            if time.monotonic() > deadline:
                run("xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK")
                break
            time.sleep(0.1)


def pixel(png, x, y):
    text = run("convert", str(png), "-format", f"%[pixel:p{{{x},{y}}}]", "info:")
    m = re.search(r"\((\d+),(\d+),(\d+)", text)
    check(m, f"cannot read the pixel at {x},{y}: {text}")
    return tuple(int(v) for v in m.groups())


def near(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


# --- the HUD's bars -------------------------------------------------------------

# Each bar's peak height (px) and animation delay (ms); `dance` runs 900 ms,
# ease-in-out between its keyframes: 0.45 x peak at opacity 0.75 at either end,
# the peak at opacity 1 half-way.
DANCE_BARS = [(10, -80), (16, -240), (24, -400), (18, -160), (12, -320), (8, -480),
              (12, -560), (18, -80), (24, -640), (16, -200), (10, -360)]
HUD_FRAME_TIMES = [0, 130, 260, 450, 520, 700, 860]
CHARCOAL_RED, CORAL_RED = 0x1E, 0xFF


def ease_in_out(x):
    # cubic-bezier(0.42, 0, 0.58, 1): solve for the curve's parameter by bisection.
    def bez(u, p1, p2):
        return 3 * (1 - u) ** 2 * u * p1 + 3 * (1 - u) * u ** 2 * p2 + u ** 3
    lo, hi = 0.0, 1.0
    for _ in range(60):
        mid = (lo + hi) / 2
        if bez(mid, 0.42, 0.58) < x:
            lo = mid
        else:
            hi = mid
    return bez((lo + hi) / 2, 0.0, 1.0)


def dance_at(peak, delay, t, period=900):
    """(height in px, opacity) of a bar at animation time t."""
    phase = ((t - delay) % period) / period
    rise = ease_in_out(phase * 2) if phase < 0.5 else 1 - ease_in_out(phase * 2 - 1)
    return peak * (0.45 + 0.55 * rise), 0.75 + 0.25 * rise


def red_channel(png):
    """The red channel of an image as rows of ints."""
    raw = subprocess.run(["convert", str(png), "-depth", "8", "-channel", "R", "-separate",
                          "gray:-"], check=True, capture_output=True, timeout=20).stdout
    width = int(run("identify", "-format", "%w", str(png)))
    return [raw[i:i + width] for i in range(0, len(raw), width)]


def painted_bar(png, bar, wave):
    """(height, opacity) of a coral bar over the charcoal pill, from its most
    covered column: opacity from its fullest pixel, height from its summed
    coverage (the antialiased ends count by their part)."""
    rows = red_channel(png)
    best = (0.0, 0.0)
    for x in range(int(bar["left"]), int(bar["right"]) + 1):
        column = [rows[y][x] - CHARCOAL_RED for y in range(int(wave["top"]), int(wave["bottom"]) + 1)]
        top = max(column)
        if top <= 0:
            continue
        opacity = top / (CORAL_RED - CHARCOAL_RED)
        height = sum(max(v, 0) for v in column) / top
        best = max(best, (opacity, height))
    return best[1], best[0]


# --- the tray menu on the session bus ---------------------------------------------

def bus(*args):
    return run("busctl", f"--address={os.environ['DBUS_SESSION_BUS_ADDRESS']}", *args)


def tray_menu(pid):
    """(bus name, [(item id, label, enabled)]) of the program's exported tray menu."""
    deadline = time.monotonic() + 10
    while True:
        for line in bus("list").splitlines()[1:]:
            cols = line.split()
            if len(cols) < 2 or cols[1] != str(pid):
                continue
            try:
                layout = json.loads(bus("--json=short", "--timeout=2", "call", cols[0],
                                        "/org/ayatana/NotificationItem/tray/Menu",
                                        "com.canonical.dbusmenu", "GetLayout", "iias", "--",
                                        "0", "-1", "0"))
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                continue  # another connection of the same process
            items = []
            for child in layout["data"][1][2]:
                item_id, props, _ = child["data"]
                label = props.get("label", {}).get("data", "")
                enabled = props.get("enabled", {}).get("data", True)
                items.append((item_id, label, enabled))
            return cols[0], items
        if time.monotonic() > deadline:
            raise Failure("the tray menu is not on the session bus")
        time.sleep(0.2)


def click_tray_item(name, item_id):
    bus("call", name, "/org/ayatana/NotificationItem/tray/Menu", "com.canonical.dbusmenu",
        "Event", "isvu", "--", str(item_id), "clicked", "s", "", "0")


def tray_icon_file(name):
    """The image file that the program's tray item asks the panel to draw."""
    reply = json.loads(bus("--json=short", "get-property", name, "/org/ayatana/NotificationItem/tray",
                           "org.kde.StatusNotifierItem", "IconName"))
    path = Path(reply["data"])
    check(path.is_file(), f"the tray item names {path}, which is no file")
    return path


def raw_pixels(png, *ops, kind="rgb"):
    """(width, height, bytes) of a PNG after ImageMagick operations, 8 bits a channel."""
    size = run("convert", str(png), *ops, "-format", "%w %h", "info:").split()
    data = subprocess.run(["convert", str(png), *ops, "-depth", "8", f"{kind}:-"], check=True,
                          capture_output=True, timeout=20).stdout
    return int(size[0]), int(size[1]), data


def luminance(rgb):
    def lin(v):
        s = v / 255
        return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


# Panels of both kinds: GNOME's black top bar, a dark grey one, a light grey
# one, white.
PANELS = {"black": (0, 0, 0), "dark grey": (0x30, 0x30, 0x30),
          "light grey": (0xF6, 0xF5, 0xF4), "white": (0xFF, 0xFF, 0xFF)}


def check_tray_icon_contrast(icon, out):
    """The icon drawn on dark and light panels, as it is and scaled to a 22-pixel
    panel: a good part of what it covers stands out from the panel by 3:1 (the
    least contrast for graphics that must be made out), over all its extent."""
    for size in ([], ["-resize", "x22"]):
        w, h, alpha = raw_pixels(icon, *size, "-alpha", "extract", kind="gray")
        covered = [i for i, a in enumerate(alpha) if a >= 128]
        check(covered, f"the tray icon {icon} covers nothing")

        def extent(indices):
            xs, ys = [i % w for i in indices], [i // w for i in indices]
            return min(xs), min(ys), max(xs), max(ys)

        for panel, colour in PANELS.items():
            hex_colour = "#%02x%02x%02x" % colour
            shot = out / f"tray-icon-{panel.replace(' ', '-')}-{h}px.png"
            run("convert", str(icon), *size, "-background", hex_colour, "-flatten", str(shot))
            _, _, rgb = raw_pixels(shot)
            seen = [i for i in range(w * h)
                    if contrast(rgb[3 * i:3 * i + 3], colour) >= 3.0]
            where = f"the tray icon on a {panel} panel at {h} px high ({shot})"
            check(len(seen) * 4 >= len(covered),
                  f"{where}: {len(seen)} of {len(covered)} pixels stand out")
            # Less an outline's width at each side, about 1/16 of the height.
            a, b, slack = extent(seen), extent(covered), max(2, round(h / 16))
            check(all(abs(p - q) <= slack for p, q in zip(a, b)),
                  f"{where}: what stands out spans {a}, the icon {b}")


# --- the runs ---------------------------------------------------------------------

class Suite:
    def __init__(self, program, mode, out):
        self.program = program
        self.mode = mode
        self.out = out
        self.home = out / "home"
        self.gates = out / "gates"
        self.fake_log = out / "opened.txt"
        self.fake_env = out / "opened-env.txt"

    def env(self, script_parts, **extra):
        script = self.out / f"{script_parts[-2]}.js"
        script.write_text("\n".join((SCRIPTS / f"{p}.js").read_text() for p in script_parts))
        runtime = self.out / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        for sub in ("config", "data", "cache"):
            (self.home / sub).mkdir(parents=True, exist_ok=True)
        # The engine variables the program sets are its own: none from outside.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("JSC_", "WEBKIT_"))}
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_CACHE_HOME": str(self.home / "cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            "TAVRINE_TEST_SCRIPT": str(script),
            "TAVRINE_PROBE_GATES": str(self.gates),
            "TAVRINE_FAKE_LOG": str(self.fake_log),
            "TAVRINE_FAKE_ENV": str(self.fake_env),
            "PATH": f"{self.out / 'fakebin'}:{os.environ.get('PATH', '')}",
        })
        env.update(extra)
        return env

    def tell(self, word):
        """Tells a running test script a word, through config.json's device_id
        (which no page reads): written whole, so the program never reads half."""
        config = self.home / "config" / "com.tavrine.app" / "config.json"
        record = json.loads(config.read_text())
        record["device_id"] = word
        fresh = config.with_name("config.json.test")
        fresh.write_text(json.dumps(record, indent=2))
        fresh.replace(config)

    def start(self, name, script_parts, **extra):
        return Program(self.program, self.env(script_parts, **extra), self.out / f"{name}.log")

    def make_fakes(self):
        # Stand-ins for the desktop's handlers: they record their arguments and
        # take a moment to end, as a launcher does.
        fakebin = self.out / "fakebin"
        fakebin.mkdir(exist_ok=True)
        for name in ("xdg-open", "gnome-control-center"):
            fake = fakebin / name
            fake.write_text('#!/bin/sh\n'
                            '{ printf "%s\\037" "$(basename "$0")" "$@"; echo; } >> "$TAVRINE_FAKE_LOG"\n'
                            'env | grep -E "^(JSC|WEBKIT)_" >> "$TAVRINE_FAKE_ENV"\n'
                            "sleep 1\n")
            fake.chmod(0o755)

    def main_run(self):
        parts = ["prelude", "common"] + (["probe"] if self.mode == "probe" else []) + ["finish"]
        p = self.start("main-run", parts)
        try:
            if self.mode == "probe":
                p.wait_line(r"^probe: setup done", 30)
            roles = self.wait_windows(["hud", "mic"])
            p.note_descendants()
            self.check_start_windows(roles)
            if self.mode == "probe":
                p.wait_line(r"^probe: ready for the desktop checks$", 60)
                p.note_descendants()
                self.check_desktop(p)
                (self.gates / "desktop-checked").touch()
                p.wait_line(r"^probe: ready for the drag$", 30)
                self.drag_button(p)
                (self.gates / "dragged").touch()
            results = p.result(90)
            (self.out / "results.json").write_text(json.dumps(results, indent=2))
            self.check_common(results)
            if self.mode == "probe":
                self.check_probe(results, p)
                name, items = tray_menu(p.proc.pid)
                quit_id = [i for i, label, _ in items if label == "Quit Tavrine"][0]
                click_tray_item(name, quit_id)
                expect_equal(p.wait_exit(), 0, "exit code after the tray's quit")
            else:
                run("import", "-window", "root", str(self.out / "screenshot.png"))
                self.check_app_start(roles)
                name, items = tray_menu(p.proc.pid)
                check_tray_icon_contrast(tray_icon_file(name), self.out)
                quit_id = [i for i, label, _ in items if label == "Quit Tavrine"][0]
                click_tray_item(name, quit_id)
                expect_equal(p.wait_exit(), 0, "exit code after the tray's quit")
            check(not list((self.out / "runtime").glob("tavrine-tray-*")),
                  "the tray icon's folder outlived the program")
            expect_all_gone(p.descendants)
        finally:
            p.stop()

    def check_app_start(self, roles):
        # The first start writes the settings with the running version.
        config = json.loads((self.home / "config" / "com.tavrine.app" / "config.json").read_text())
        expect_equal(config["last_run_version"], "0.1.39", "last_run_version after the first start")
        mic = window_facts(roles["mic"])
        expect_equal((mic["x"], mic["y"], mic["width"], mic["height"]), (1840, 1000, 56, 56),
                     "button window in the work area's corner")
        check(not mic["takes_input"], "the button window declines the input focus")
        hud = window_facts(roles["hud"])
        check(not hud["takes_input"], "the HUD window declines the input focus")
        # The test desktop has neither a StatusNotifier host nor a system tray.
        log = (self.home / "config" / "com.tavrine.app" / "debug.log").read_text()
        check(" no tray host on this desktop: the settings and quit are reached through the tray "
              "icon, which needs a StatusNotifier host" in log, "no line about the missing tray host")
        # A right press on the button opens no menu of the web view's own (a
        # tooltip of the page may show meanwhile).
        before = viewable_toplevels()
        run("xdotool", "mousemove", "1868", "1028", "click", "3")
        time.sleep(1.0)

        def kind(w):
            props = subprocess.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"],
                                   capture_output=True, text=True, timeout=20).stdout
            return props.split("=")[-1].strip()
        menus = {w: kind(w) for w in viewable_toplevels() - before}
        menus = {w: k for w, k in menus.items() if "MENU" in k}
        check(not menus, f"a right click on the button opened menus {menus}")
        run("xdotool", "key", "Escape")

    def hud_run(self):
        # WebKit, painting on the CPU, keeps a transparent page's old pixels
        # where it paints nothing new: neither the pill nor the button's disc,
        # which shrinks when listening ends, may leave a trace.
        p = self.start("hud-run", ["prelude", "hud_clear", "finish"])
        try:
            self.wait_windows(["hud", "mic"])
            log = self.home / "config" / "com.tavrine.app" / "debug.log"

            def rgb(png, pt):
                # The bare screen can be grey, which ImageMagick names gray(n).
                x, y = pt
                text = run("convert", str(png), "-format",
                           f"%[fx:round(255*p{{{x},{y}}}.r)],%[fx:round(255*p{{{x},{y}}}.g)],"
                           f"%[fx:round(255*p{{{x},{y}}}.b)]", "info:")
                return tuple(int(v) for v in text.split(","))

            # The window spans (750, 992) to (1170, 1056); "low" lies inside the
            # two-line error pill only. The button's window spans (1840, 1000)
            # to (1896, 1056): "ring" lies inside the listening disc (46 px
            # across), outside the idle one (22 px).
            centre, low, left, ring = (960, 1024), (800, 1048), (800, 1010), (1884, 1028)
            idle = {}
            steps = [("idle", {ring: False}), ("listening", {centre: True, ring: True}),
                     ("error", {low: True, ring: False}),
                     ("shorter", {centre: True, low: False, ring: True}),
                     ("hidden", {centre: False, low: False, left: False, ring: False}),
                     ("again", {centre: True, low: False, ring: True})]
            for step, expected in steps:
                deadline = time.monotonic() + 60
                while f"hud-clear {step}" not in (log.read_text() if log.exists() else ""):
                    check(time.monotonic() < deadline, f"the HUD script never reached {step}")
                    time.sleep(0.05)
                # The page paints in its own time: the look is polled, and the
                # script holds the step until the test says it has seen it.
                shot = self.out / f"hud-{step}.png"
                deadline = time.monotonic() + 30
                while True:
                    run("import", "-window", "root", str(shot))
                    if step == "idle":
                        idle = {pt: rgb(shot, pt) for pt in (centre, low, left, ring)}
                    seen = {pt: not near(rgb(shot, pt), idle[pt]) for pt in expected}
                    if seen == expected or time.monotonic() > deadline:
                        break
                expect_equal(seen, expected,
                             f"pixels showing the pill and the button's disc at step {step}")
                self.tell(f"hud-clear {step} seen")
            p.result(60)
        finally:
            p.stop()

    def wm_click_through_run(self):
        # Under a window manager (openbox, with the compositor), a click inside
        # the idle HUD's rectangle reaches what lies below from the first moment on.
        with window_manager_running("openbox"):
            p = self.start("wm-run", ["prelude", "finish"])
            try:
                p.result(60)
                # Found by its title, whoever holds it.
                shown_window("--name", "^Tavrine HUD$", "the HUD under openbox")
                time.sleep(1.0)
                root = re.search(r"Window id: (0x[0-9a-f]+)", run("xwininfo", "-root")).group(1)
                for x, y in [(960, 1024), (760, 1000)]:
                    where = run("xdotool", "mousemove", str(x), str(y), "getmouselocation",
                                "--shell")
                    under = int(re.search(r"WINDOW=(\d+)", where).group(1))
                    expect_equal(hex(under), root, f"the window under the pointer at {x},{y}")
            finally:
                p.stop()

    def raise_run(self):
        # Without a window manager nothing keeps the HUD above a window opened
        # after it: the HUD puts itself back on top. A screen locker's window
        # (unmanaged, over everything) stays above the HUD and the button,
        # also when the HUD is shown for a dictation: it must not show the
        # HUD's text.
        p = self.start("raise-run", ["prelude", "raise", "finish"])
        cover = None
        try:
            roles = self.wait_windows(["hud", "mic"])
            cover = subprocess.Popen(["xmessage", "-geometry", "700x200+600+900", "cover"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while "xmessage" not in run("xwininfo", "-root", "-children"):
                check(time.monotonic() < deadline, "the covering window did not show")
                time.sleep(0.1)
            cover_id = re.search(r"^\s+(0x[0-9a-f]+) \"xmessage\"", run(
                "xwininfo", "-root", "-children"), re.M).group(1)
            deadline = time.monotonic() + 10
            while (order := stacking()).index(roles["hud"]) > order.index(cover_id):
                check(time.monotonic() < deadline,
                      "the HUD stays below the window opened after it")
                time.sleep(0.1)
            with screen_locker() as locker:
                self.tell("covered")  # the script shows the HUD now
                p.result(60)
                order = stacking()
                for role in ("hud", "mic"):
                    check(order.index(locker) < order.index(roles[role]),
                          f"the {role} window went over the screen locker")
                check(order.index(roles["hud"]) < order.index(cover_id),
                      "the HUD shown again is below the window opened after it")
        finally:
            if cover:
                cover.terminate()
                cover.wait(10)
            p.stop()

    def fullscreen_run(self):
        for wm in WINDOW_MANAGERS:
            self.fullscreen_under(wm)

    def fullscreen_under(self, wm):
        # openbox puts a focused fullscreen program over every window it
        # manages, keep-above or not: the HUD, its error included, and the
        # button stay above it, take the button's clicks, and the button still
        # goes where it is dragged, under openbox as under xfwm4.
        log = self.home / "config" / "com.tavrine.app" / "debug.log"
        if (self.home / "config" / "com.tavrine.app" / "config.json").exists():
            self.tell("")  # the word of an earlier run is no word for this one
        log_start = log.stat().st_size if log.exists() else 0
        with window_manager_running(wm):
            # Run in the button's page: once it runs, that page listens to the mouse.
            p = self.start(f"fullscreen-run-{wm}", ["prelude", "fullscreen", "finish"],
                           TAVRINE_TEST_WINDOW="mic")
            cover = None
            try:
                # Found by their titles, whoever holds them; compared as the root's children.
                ours = {role: toplevel_of(shown_window("--name", f"^{title}$", f"the {role} window"))
                        for role, title in (("hud", "Tavrine HUD"), ("mic", "Tavrine Mic"))}
                cover = subprocess.Popen(["xmessage", "-name", "fullscreen-program", "program"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                client = shown_window("--classname", "^fullscreen-program$",
                                      "the program to go fullscreen")
                send_client_message(client, "_NET_WM_STATE", [1, "_NET_WM_STATE_FULLSCREEN", 0, 1],
                                    to_root=True)  # 1: add; 1: asked by a program
                deadline = time.monotonic() + 30
                while "_NET_WM_STATE_FULLSCREEN" not in run("xprop", "-id", client,
                                                             "_NET_WM_STATE"):
                    check(time.monotonic() < deadline, "the program did not go fullscreen")
                    time.sleep(0.1)
                run("xdotool", "mousemove", "400", "300", "click", "1")  # focused, so on top
                frame = toplevel_of(client)

                def check_above(what):
                    # A window manager may raise its own first: the look is polled.
                    deadline = time.monotonic() + 10
                    while True:
                        order = stacking()
                        below = [r for r in ("hud", "mic")
                                 if order.index(ours[r]) > order.index(frame)]
                        run("xdotool", "mousemove", str(mic_x + 28), str(mic_y + 28))
                        under = toplevel_under_pointer()
                        if (not below and under == ours["mic"]) or time.monotonic() > deadline:
                            break
                        time.sleep(0.1)
                    check(not below, f"{wm}, {what}: {below} below the fullscreen program")
                    expect_equal(under, ours["mic"], f"{wm}, {what}: the window at the button's place")
                mic_start = window_facts(ours["mic"])
                mic_x, mic_y = mic_start["x"], mic_start["y"]
                check_above("idle")
                self.tell("fullscreen")
                deadline = time.monotonic() + 30
                while "fullscreen: error shown" not in log.read_bytes()[log_start:].decode():
                    check(time.monotonic() < deadline, "the HUD's error was never shown")
                    time.sleep(0.05)
                check_above("error shown")
                # The button follows the pointer without a window manager's help.
                run("xdotool", "mousemove", str(mic_x + 28), str(mic_y + 28), "mousedown", "1")
                for step in range(1, 21):
                    run("xdotool", "mousemove", str(mic_x + 28 - 10 * step),
                        str(mic_y + 28 - 5 * step))
                    time.sleep(0.03)
                time.sleep(0.3)
                run("xdotool", "mouseup", "1")
                # The page stores the place the button came to rest at in
                # config.json, which also carries the word: told before that
                # write, the word would be written over with the old one.
                config = self.home / "config" / "com.tavrine.app" / "config.json"
                deadline = time.monotonic() + 30
                while True:
                    rest = window_facts(ours["mic"])
                    if json.loads(config.read_text()).get("mic_button_pos") == [rest["x"], rest["y"]]:
                        break
                    check(time.monotonic() < deadline,
                          f"{wm}: the button's place {rest['x']},{rest['y']} was never stored")
                    time.sleep(0.1)
                self.tell("seen")
                r = p.result(60)
                mic = window_facts(ours["mic"])
                # The drag starts a few pixels into the travel, which the window does not make up.
                check(mic_x - 200 <= mic["x"] <= mic_x - 160 and mic_y - 100 <= mic["y"] <= mic_y - 80,
                      f"the button window followed the drag under {wm}: at {mic['x']},{mic['y']}")
                expect_equal(r["mic_position"], {"x": mic["x"], "y": mic["y"]},
                             "the button's place as the page reads it")
            finally:
                if cover:
                    cover.terminate()
                    cover.wait(10)
                p.stop()

    def dpi_run(self):
        # A font DPI other than 96 (Xft.dpi, a desktop's large text) leaves
        # each page laid out at its window's own size.
        try:
            for dpi in (120, 192):
                run("sh", "-c", f"echo 'Xft.dpi: {dpi}' | xrdb -merge")
                for label, size in (("hud", [420, 64]), ("mic", [56, 56])):
                    p = self.start(f"dpi-{dpi}-{label}", ["prelude", "viewport", "finish"],
                                   TAVRINE_TEST_WINDOW=label)
                    try:
                        r = p.result(60)
                        expect_equal(r["viewport"], size, f"{label} page viewport at {dpi} dpi")
                        expect_equal(r["ratio"], 1, f"{label} device pixel ratio at {dpi} dpi")
                    finally:
                        p.stop()
        finally:
            run("sh", "-c", "echo 'Xft.dpi: 96' | xrdb -merge")

    def hud_frames_run(self):
        # The listening bars held at points of their cycle: each bar's painted
        # height and opacity on the composited screen against its keyframes.
        p = self.start("hud-frames-run", ["prelude", "hud_frames", "finish"],
                       TAVRINE_TEST_WINDOW="hud")
        try:
            self.wait_windows(["hud"])
            log = self.home / "config" / "com.tavrine.app" / "debug.log"
            shots = {}
            for t in HUD_FRAME_TIMES:
                deadline = time.monotonic() + 60
                while f"hud-frames {t}\n" not in (log.read_text() if log.exists() else ""):
                    check(time.monotonic() < deadline, f"the HUD script never held {t} ms")
                    time.sleep(0.05)
                time.sleep(0.3)
                shots[t] = self.out / f"hud-frames-{t}.png"
                run("import", "-window", "root", "-crop", "420x64+750+992", "+repage",
                    str(shots[t]))
            r = p.result(60)
            expect_equal(r["times"], HUD_FRAME_TIMES, "held times")
            wrong = []
            for t, shot in shots.items():
                for n, (bar, (peak, delay)) in enumerate(zip(r["bars"], DANCE_BARS), 1):
                    height, opacity = painted_bar(shot, bar, r["wave"])
                    want_h, want_o = dance_at(peak, delay, t)
                    # A scaled bar's ends land on whole pixels, evenly about
                    # its centre: up to a pixel of play, and the antialiased
                    # ends a little more.
                    if abs(height - want_h) > 1.25 or abs(opacity - want_o) > 0.04:
                        wrong.append(f"{t} ms bar {n}: {height:.2f} px at {opacity:.2f}, "
                                     f"keyframes say {want_h:.2f} px at {want_o:.2f}")
            check(not wrong, "listening bars off their keyframes:\n  " + "\n  ".join(wrong))
        finally:
            p.stop()

    def hud_lines_run(self):
        # Every text the pill can show, as the real engine lays it out with the
        # fonts the page ships, at GDK_SCALE 1 and 2: the line on one line,
        # clear of the close button, and the pill with its second line wholly
        # inside the window.
        for scale in ("1", "2"):
            self.hud_lines_at(scale)

    def hud_lines_at(self, scale):
        p = self.start(f"hud-lines-run-{scale}", ["prelude", "hud_lines", "finish"],
                       TAVRINE_TEST_WINDOW="hud", GDK_SCALE=scale)
        try:
            self.wait_windows(["hud"])
            log = self.home / "config" / "com.tavrine.app" / "debug.log"
            start = len(log.read_text()) if log.exists() else 0
            shots = []
            deadline = time.monotonic() + 90
            while "done-long" not in shots and time.monotonic() < deadline:
                text = log.read_text()[start:] if log.exists() else ""
                marks = re.findall(r"hud-lines (\S+)\n", text)
                if len(marks) == len(shots):
                    time.sleep(0.05)
                    continue
                shots.append(marks[len(shots)])
                if scale == "1":
                    time.sleep(0.2)
                    run("import", "-window", "root", "-crop", "420x64+750+992", "+repage",
                        str(self.out / f"hud-lines-{shots[-1]}.png"))
            r = p.result(60)
            wrong = []
            for c in r["cases"]:
                where = f"{c['name']} ({c['line_text']!r}) at scale {scale}"
                boxes = c["line"]
                check(boxes, f"{where}: the line shows nothing")
                if max(b["top"] for b in boxes) >= min(b["bottom"] for b in boxes):
                    wrong.append(f"{where}: the line takes more than one line: {boxes}")
                left, right = min(b["left"] for b in boxes), max(b["right"] for b in boxes)
                if left < c["content"]["left"] - 0.5 or right > c["content"]["right"] + 0.5:
                    wrong.append(f"{where}: the line spans {left:.1f}..{right:.1f}, the pill "
                                 f"holds {c['content']['left']:.1f}..{c['content']['right']:.1f}")
                if c["close"] and right > c["close"]["left"]:
                    wrong.append(f"{where}: the line runs to {right:.1f}, under the close "
                                 f"button from {c['close']['left']:.1f}")
                width, height = c["window"]
                for what in ("second", "pill"):
                    b = c[what]
                    if b and (b["left"] < 0 or b["top"] < 0 or b["right"] > width
                              or b["bottom"] > height):
                        wrong.append(f"{where}: the {what} {b} leaves the {width} x {height} "
                                     "window")
            expect_equal(len(r["cases"]), 12, "texts laid out")
            check(not wrong, "HUD texts that do not read whole:\n  " + "\n  ".join(wrong))
        finally:
            p.stop()

    def mic_off_run(self):
        config = self.home / "config" / "com.tavrine.app" / "config.json"
        record = json.loads(config.read_text())
        record["mic_button"] = False
        config.write_text(json.dumps(record))
        p = self.start("mic-off-run", ["prelude", "finish"])
        try:
            self.wait_windows(["hud"])
            time.sleep(2.0)
            roles = windows_by_role()
            check("mic" not in roles or not window_facts(roles["mic"])["mapped"],
                  "the button window is shown although mic_button is off")
            p.proc.send_signal(signal.SIGTERM)
            expect_equal(p.wait_exit(), 128 + signal.SIGTERM, "exit code after SIGTERM")
        finally:
            p.stop()
            # The runs after this one show the button again.
            record["mic_button"] = True
            config.write_text(json.dumps(record))

    def tooltip_run(self):
        # The button's tooltip must leave the button to be seen: the user is
        # about to click it. At the screen's foot it goes above the button, at
        # its top below it; both inside the screen.
        config = self.home / "config" / "com.tavrine.app" / "config.json"
        for where, pos in (("in the corner", None), ("at the top", [0, 0])):
            record = json.loads(config.read_text()) if config.exists() else {}
            record.pop("mic_button_pos", None)
            if pos:
                record["mic_button_pos"] = pos
            config.parent.mkdir(parents=True, exist_ok=True)
            config.write_text(json.dumps(record))
            p = self.start("tooltip-run", ["prelude", "finish"])
            try:
                tip, mic = self.hover_tooltip()
                overlap_w = min(tip["x"] + tip["width"], mic["x"] + mic["width"]) - max(tip["x"], mic["x"])
                overlap_h = min(tip["y"] + tip["height"], mic["y"] + mic["height"]) - max(tip["y"], mic["y"])
                shape = (f"the tooltip {tip['x']},{tip['y']} {tip['width']}x{tip['height']}, the button "
                         f"window {mic['x']},{mic['y']} {mic['width']}x{mic['height']}")
                check(overlap_w <= 0 or overlap_h <= 0, f"{where}: {shape}: the tooltip covers the button")
                check(tip["x"] >= 0 and tip["x"] + tip["width"] <= 1920 and tip["y"] >= 0
                      and tip["y"] + tip["height"] <= 1080, f"{where}: {shape}: it leaves the screen")
                p.proc.send_signal(signal.SIGTERM)
                expect_equal(p.wait_exit(), 128 + signal.SIGTERM, "exit code after SIGTERM")
            finally:
                p.stop()
        record.pop("mic_button_pos", None)
        config.write_text(json.dumps(record))

    def hover_tooltip(self):
        """The pointer onto the shown button until its tooltip shows: the
        tooltip's and the button's facts."""
        roles = self.wait_windows(["hud", "mic"])
        mic = window_facts(roles["mic"])
        cx, cy = mic["x"] + mic["width"] // 2, mic["y"] + mic["height"] // 2
        away = (cx + 300, cy + 300) if cx < 960 else (cx - 300, cy - 300)
        before = viewable_toplevels()
        deadline = time.monotonic() + 30
        while True:
            check(time.monotonic() < deadline, "no tooltip shown over the button")
            # From outside onto the disc, then still: a move inside the disc
            # can leave the tooltip's area in the page, which hides it.
            run("xdotool", "mousemove", str(away[0]), str(away[1]))
            time.sleep(0.3)
            run("xdotool", "mousemove", str(cx), str(cy))
            until = time.monotonic() + 4
            while time.monotonic() < until:
                for w in viewable_toplevels() - before:
                    facts = window_facts(w)
                    if "TOOLTIP" in facts["type"]:
                        run("xdotool", "mousemove", str(away[0]), str(away[1]))
                        return facts, mic
                time.sleep(0.1)

    def wait_windows(self, roles, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            found = windows_by_role()
            if all(r in found and window_facts(found[r])["mapped"] for r in roles):
                return found
            check(time.monotonic() < deadline, f"windows {roles} not shown; found {found}")
            time.sleep(0.1)

    def check_start_windows(self, roles):
        hud = window_facts(roles["hud"])
        expect_equal((hud["x"], hud["y"], hud["width"], hud["height"]), (750, 992, 420, 64),
                     "HUD geometry")
        expect_equal(hud["depth"], 32, "HUD visual depth (transparent needs 32)")
        check({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
               "_NET_WM_STATE_SKIP_PAGER"} <= hud["state"], f"HUD window state {hud['state']}")
        check(hud["undecorated"], "the HUD asks for no decorations")
        if self.mode == "probe":
            mic = window_facts(roles["mic"])
            expect_equal((mic["width"], mic["height"], mic["depth"]), (56, 56, 32), "button window")
            check(not mic["takes_input"], "the button window declines the input focus")
            expect_equal(mic["type"], "_NET_WM_WINDOW_TYPE_UTILITY", "button window type")
            check({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"} <= mic["state"],
                  f"button window state {mic['state']}")
            check(mic["undecorated"], "the button window asks for no decorations")
            # Hidden windows are never realized, so the server has none for them.
            check("main" not in roles and "settings" not in roles,
                  f"main and settings are hidden at start: {sorted(roles)}")

    def check_desktop(self, p):
        roles = windows_by_role()
        # Click-through: a click on the HUD lands on the main window below it.
        for x, y in [(730, 900), (960, 1024), (752, 994)]:
            run("xdotool", "mousemove", str(x), str(y), "click", "1")
            time.sleep(0.1)
        main = window_facts(roles["main"])
        check(main["mapped"] and not main["undecorated"], "main shown, with decorations")
        check("_NET_WM_STATE_ABOVE" not in main["state"], "main is not kept above")

        time.sleep(1.0)
        shot = self.out / "screenshot.png"
        run("import", "-window", "root", str(shot))
        blue, coral = (0x20, 0x40, 0xC0), (0xFF, 0x6B, 0x4A)
        expect_equal(pixel(shot, 730, 900), blue, "main window's page, beside the HUD")
        # Where the HUD page paints nothing, the main window shows through.
        expect_equal(pixel(shot, 752, 994), blue, "the HUD's unpainted corner")
        check(near(pixel(shot, 960, 1024), coral), "the HUD's pill is painted")

        name, items = tray_menu(p.proc.pid)
        expect_equal([(label, enabled) for _, label, enabled in items],
                     [("Tavrine \u2014 idle", False), ("Settings\u2026", True),
                      ("Quit Tavrine", True)], "tray menu")
        mark = len(p.lines)
        click_tray_item(name, items[0][0])  # disabled: nothing happens
        click_tray_item(name, items[1][0])
        p.wait_line(r"^probe: tray settings$", 10, start=mark)
        check(not any("probe: tray status" in line for line in p.lines[mark:]),
              "the disabled status item sent an event")
        roles = self.wait_windows(["settings"])

        # A close request of the settings window, kept by its handler: hidden, not gone.
        mark = len(p.lines)
        ask_to_close(roles["settings"])
        p.wait_line(r"^probe: settings close prevented$", 10, start=mark)
        deadline = time.monotonic() + 10
        while window_facts(roles["settings"])["mapped"]:
            check(time.monotonic() < deadline, "the settings window stayed shown after its close")
            time.sleep(0.1)

        # The opener: argument vectors intact, children reaped.
        time.sleep(1.5)
        recorded = sorted(line.split("\x1f")[:-1] for line in self.fake_log.read_text().splitlines())
        expect_equal(recorded, [["gnome-control-center", "sound"],
                                ["xdg-open", "https://example.com/a b?x=1&y=$(id);`id`"]],
                     "opened programs and their arguments")
        # The web engine's tuning reaches its processes, not the user's programs.
        engine = [pid for pid in p.descendants
                  if Path(f"/proc/{pid}/comm").exists()
                  and Path(f"/proc/{pid}/comm").read_text().strip() == "WebKitWebProces"]
        check(engine, "no web process among the program's children")
        environ = Path(f"/proc/{engine[0]}/environ").read_bytes().split(b"\0")
        check(b"JSC_useDFGJIT=0" in environ, "the web process runs its optimising compiler")
        expect_equal(self.fake_env.read_text() if self.fake_env.exists() else "", "",
                     "engine variables in the opened programs' environment")
        table = process_table()
        zombies = [pid for pid, (ppid, st) in table.items() if ppid == p.proc.pid and st == "Z"]
        expect_equal(zombies, [], "unreaped children of the program")

    def drag_button(self, p):
        mark = len(p.lines)
        run("xdotool", "mousemove", "1728", "928")
        time.sleep(0.2)
        run("xdotool", "mousedown", "1")
        for step in range(1, 21):
            run("xdotool", "mousemove", str(1728 + 4 * step), str(928 + 2 * step))
            time.sleep(0.03)
        time.sleep(0.3)
        run("xdotool", "mouseup", "1")
        p.wait_line(r"^probe: drag: ", 10, start=mark)
        time.sleep(0.3)

    def check_common(self, r):
        expect_equal(r["label"], "main", "the page's window label")
        expect_equal(r["version"], {"ok": "0.1.39"}, "plugin:app|version")
        expect_equal(r["name"], {"ok": "Tavrine"}, "plugin:app|name")
        expect_equal(r["identifier"], {"ok": "com.tavrine.app"}, "plugin:app|identifier")
        for key, cmd in [("exit", "plugin:process|exit"), ("close", "plugin:window|close"),
                         ("shortcut", "plugin:global-shortcut|register"),
                         ("show_capital", "plugin:window|Show"),
                         ("core_prefix", "plugin:core:window|show")]:
            expect_equal(r["refused"][key], {"err": f"Command {cmd} not allowed by ACL"}, cmd)
        expect_equal(r["not_found"], {"err": "Command no_such_command not found"}, "unknown command")
        expect_equal(r["not_served"],
                     {"err": "Command plugin:menu|new is not available in this shell"},
                     "granted but not served")
        expect_equal(r["bad_event"], {"err": "invalid args `event` for command `listen`: event "
                                             "names hold only letters, digits, `-`, `/`, `:` and `_`"},
                     "bad event name")
        expect_equal(r["bad_target"], {"err": "invalid args `target` for command `listen`: an event "
                                              "target of kind `Window` needs a `label` text"},
                     "bad target")
        expect_equal(r["bad_position"], {"err": "invalid args `value` for command `set_position`: "
                                                "a physical position needs whole numbers that fit "
                                                "32 bits"}, "bad position")
        expect_equal(r["unknown_window"], {"err": "no window with the label `nowhere`"},
                     "unknown window")
        expect_equal(r["malformed"], {"err": "invalid page call: not a JSON text"}, "malformed call")
        expect_equal(r["load_config"], "object", "load_config answers an object")
        expect_equal(r["order"], list(range(30)), "emissions in order")
        expect_equal(r["delivery"], {"event": "tavrine://order", "id_is_listener": True},
                     "a delivery's event and id")
        expect_equal(r["after_unlisten"], 30, "no delivery after unlisten")
        expect_equal(r["served"], {"status": 200, "type": "text/html",
                                   "origin_header": "tavrine://localhost"}, "/hud served")
        expect_equal(r["module_type"], "text/javascript", "a script module's type")
        expect_equal(r["frame"], "about:blank", "a frame's navigation off the origin")
        expect_equal(r["windows"], sorted(["main", "hud", "settings", "mic"]), "all windows")
        expect_equal(r["visible"]["main"], False, "main hidden")
        expect_equal(r["visible"]["hud"], True, "HUD shown")
        expect_equal(r["visible"]["settings"], False, "settings hidden")
        expect_equal(r["hud_size"], {"width": 420, "height": 64}, "HUD size")
        expect_equal(r["hud_position"], {"x": 750, "y": 992}, "HUD position")
        expect_equal(r["scale"], 1.0, "scale factor")
        primary = r["primary"]
        expect_equal((primary["size"], primary["scaleFactor"]),
                     ({"width": 1920, "height": 1080}, 1.0), "primary monitor")
        expect_equal(r["settings_moved"], {"x": 300, "y": 200}, "settings moved event")
        expect_equal(r["settings_position"], {"x": 300, "y": 200}, "settings position")
        expect_equal(r["settings_focus"], True, "settings focus event")
        expect_equal(r["settings_focused"], True, "settings focused")
        expect_equal(r["settings_blur"], False, "settings blur event on hide")

    def check_probe(self, r, p):
        expect_equal(r["echoes"], [{"a": [1, 2]}, "second", None], "answers from worker threads")
        expect_equal(r["dropped"], {"err": "Command probe_drop ended without an answer"},
                     "a dropped reply")
        expect_equal(r["core_events"], list(range(50)), "core emissions in order")
        expect_equal(r["aimed"], ["any", "mic"], "emit_to")
        expect_equal(r["opened"], [{"ok": None}, {"ok": None}], "opener answers")
        expect_equal(r["main_clicks"], [[730, 900], [960, 1024], [752, 994]],
                     "clicks beside and through the HUD reach the main window")
        check(any(line == "probe: drag: started" for line in p.lines),
              f"the drag did not start: {[l for l in p.lines if 'drag' in l]}")
        pos = r["mic_position"]
        check(pos["x"] >= 1700 + 40 and pos["y"] >= 900 + 20,
              f"the button window followed the drag: at {pos}")
        expect_equal(r["mic_last_move"], pos, "the last moved event names the new place")
        roles = windows_by_role()
        mic = window_facts(roles["mic"])
        expect_equal({"x": mic["x"], "y": mic["y"]}, pos, "the server's view of the button")

    def exit_run(self):
        p = self.start("exit-run", ["prelude", "exit", "finish"])
        try:
            p.wait_line(r"^probe: setup done", 30)
            p.note_descendants()
            expect_equal(p.wait_exit(30), 7, "exit code asked for from a worker thread")
            expect_all_gone(p.descendants)
        finally:
            p.stop()

    def restart_run(self):
        p = self.start("restart-run", ["prelude", "restart", "finish"])
        try:
            first = int(p.wait_line(r"^probe: setup done, pid (\d+), generation 0$", 30).group(1))
            p.note_descendants()
            second = int(p.wait_line(r"^probe: setup done, pid (\d+), generation 1$", 60).group(1))
            check(second != first, "the restart started a new process")
            expect_equal(p.wait_exit(30), 0, "exit code of the restarted process")
            result = p.result(60)
            expect_equal(result, {"generation": 1}, "the new process's test script")
            p.descendants |= descendants(second) | {second}
            os.kill(second, signal.SIGTERM)
            deadline = time.monotonic() + 20
            while second in process_table() and process_table()[second][1] != "Z":
                check(time.monotonic() < deadline, "the restarted process did not stop")
                time.sleep(0.1)
            expect_all_gone(p.descendants)
        finally:
            p.stop()

    def failed_setup_run(self):
        p = self.start("setup-run", ["prelude", "restart", "finish"], TAVRINE_PROBE_FAIL_SETUP="1")
        try:
            expect_equal(p.wait_exit(30), 1, "exit code after a failed setup")
            p.wait_line(r"^application setup failed: probe setup refused$", 5)
        finally:
            p.stop()

    def scaled_run(self):
        p = self.start("scaled-run", ["prelude", "scaled", "finish"], GDK_SCALE="2")
        try:
            p.wait_line(r"^probe: ready for the scaled checks$", 60)
            roles = windows_by_role()
            hud = window_facts(roles["hud"])
            expect_equal((hud["x"], hud["y"], hud["width"], hud["height"]), (750, 992, 840, 128),
                         "HUD geometry on the server at scale 2")
            settings = window_facts(roles["settings"])
            expect_equal((settings["x"], settings["y"]), (300, 200), "settings placed at logical 150,100")
            (self.gates / "scaled-checked").touch()
            r = p.result(30)
            expect_equal(r["scale"], 2.0, "scale factor")
            expect_equal(r["hud_size"], {"width": 840, "height": 128}, "HUD size, physical")
            expect_equal(r["hud_position"], {"x": 750, "y": 992}, "HUD position, physical")
            expect_equal((r["primary"]["size"], r["primary"]["scaleFactor"]),
                         ({"width": 1920, "height": 1080}, 2.0), "primary monitor, physical")
            expect_equal(r["settings_moved"], {"x": 300, "y": 200}, "moved event, physical")
            p.proc.send_signal(signal.SIGTERM)
            expect_equal(p.wait_exit(), 128 + signal.SIGTERM, "exit code after SIGTERM")
        finally:
            p.stop()

    def run_all(self, only=()):
        steps = [("main run", self.main_run)]
        if self.mode == "app":
            steps += [("button off", self.mic_off_run), ("button tooltip", self.tooltip_run),
                      ("hud clear", self.hud_run),
                      ("hud frames", self.hud_frames_run), ("hud lines", self.hud_lines_run),
                      ("font dpi", self.dpi_run), ("raise", self.raise_run),
                      ("wm click-through", self.wm_click_through_run),
                      ("wm fullscreen", self.fullscreen_run)]
        if self.mode == "probe":
            steps += [("scaled run", self.scaled_run), ("exit run", self.exit_run),
                      ("restart run", self.restart_run),
                      ("failed setup", self.failed_setup_run)]
        for name, step in steps:
            if only and name not in only:
                continue
            print(f"--- {name}", flush=True)
            step()
            print(f"ok  {name}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--mode", choices=["probe", "app"], default="probe")
    ap.add_argument("--out", required=True)
    ap.add_argument("--step", action="append", default=[],
                    help="run only this step (may be given more than once)")
    args = ap.parse_args()

    missing = [f"{tool} (Debian package {pkg})" for tool, pkg in TOOLS.items()
               if not shutil.which(tool)]
    for var in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        if not os.environ.get(var):
            missing.append(f"{var} (run this under tests/harness/desktop.sh)")
    if not os.access(args.program, os.X_OK):
        missing.append(f"the program {args.program} (build it first)")
    if missing:
        print("FAIL: missing prerequisite(s): " + "; ".join(missing), file=sys.stderr)
        return 1

    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    (out / "gates").mkdir(parents=True)
    suite = Suite(args.program, args.mode, out)
    suite.make_fakes()
    try:
        suite.run_all(args.step)
    except Failure as failure:
        print(f"FAIL: {failure}\n(logs and screenshot in {out})", file=sys.stderr)
        return 1
    print(f"all shell checks passed (logs and screenshot in {out})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
