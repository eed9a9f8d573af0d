#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The demo without a user, on the X server of $DISPLAY (scripts/demo runs it inside xvfb-run).

    headless_demo.py --program FILE --job DIR --run DIR

Starts the program in DIR/cwd (its output in DIR/program.log), finds its main window by the
job's caption, shoots the screen (DIR/shots/start.png), presses start, opens the settings dialog
and shoots it (settings.png), closes it with its cancel button, waits for the seven parts of the
job's job.ini to match their MD5s under the download folder, waits for the window to show the
finished download (the install button and the completion text), shoots the screen again
(finished.png) and ends the program with SIGTERM. It reads what a user would: the window's title,
the window's pixels, and the files and their digests. Every step has a time limit; the first step
that fails ends the run with a message naming it and exit status 1.
"""
import argparse
import configparser
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "screenshot"))
import xwd_image  # noqa: E402

PART_COUNT = 7
WINDOW_CLASS = "tolvane"
# Window pixels of the main window's controls: the place that start, pause, continue and install
# share (318, 244, 403, 276) and the settings button (318, 10, 343, 35); the settings dialog's
# cancel button (254, 190, 334, 224).
MAIN_BUTTON = (318, 244, 85, 32)
MAIN_BUTTON_CENTRE = (360, 260)
SETTINGS_BUTTON_CENTRE = (330, 22)
CANCEL_CENTRE = (294, 207)
APPEAR_SECONDS = 60
STEP_SECONDS = 20
PARTS_SECONDS = 180
END_SECONDS = 30
# A picture counts as drawn once it has this many colours; a blank one has a single colour.
DRAWN_COLOURS = 2
# The row of the figures beside the button (129, 260, 312, 280): the speed and the progress label
# in grey and the percent in the window's blue while the parts load; the completion text alone, in
# the blue, once the download is finished.
FIGURES_ROW = (129, 260, 183, 20)
# The finished window's install button is green on most of its face (the rest is its label and
# rounded corners); start, pause and continue are blue or grey, and install is grey while disabled.
GREEN_FACE_SHARE = 0.75


def figure_pixels(rgb):
    """(blue, grey) text pixels among the RGB bytes of the figures' row, on the panel's (24, 30, 36).

    The text's edges are blends of its colour with the panel's. Blue (79, 193, 255) keeps blue minus
    red at 60 or more where it covers 30 % of a pixel; grey (114, 130, 145) keeps it at 31 or less
    and adds 60 or more to the panel's sum of channels where it covers 20 %; a blend of the blue that
    adds as much already has blue minus red above 32.
    """
    blue = grey = 0
    for at in range(0, len(rgb), 3):
        r, g, b = rgb[at:at + 3]
        if b - r >= 60:
            blue += 1
        elif b - r <= 32 and r + g + b >= 150:
            grey += 1
    return blue, grey


def green_share(rgb):
    """The share of the RGB bytes' pixels that are clearly green, as the install button's face."""
    pixels = len(rgb) // 3
    green = sum(1 for at in range(0, len(rgb), 3) if rgb[at + 1] - rgb[at] >= 60 and rgb[at + 1] - rgb[at + 2] >= 30)
    return green / pixels if pixels else 0


def shows_finished(picture):
    """Whether the main window's picture shows the finished download as a user sees it: the install
    button enabled where start and pause were, and the completion text in place of the figures."""
    blue, grey = figure_pixels(picture.crop(*FIGURES_ROW))
    return green_share(picture.crop(*MAIN_BUTTON)) >= GREEN_FACE_SHARE and blue > 0 and grey == 0


class DemoFailed(Exception):
    pass


def say(text):
    print(text, flush=True)


def poll(seconds, step, probe):
    """probe() every `step` seconds until it returns something other than None, or None at the end."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found is not None or time.monotonic() >= deadline:
            return found
        time.sleep(step)


def ending(status):
    """How a process ended, from its Popen return code."""
    return "by signal %d" % -status if status < 0 else "with status %d" % status


def read_job(job_dir):
    """(caption, game folder, [(name, md5, size)] of the seven parts) from the job's job.ini."""
    path = os.path.join(job_dir, "job.ini")
    ini = configparser.ConfigParser(interpolation=None)
    try:
        with open(path, encoding="utf-8-sig") as f:
            ini.read_file(f)
        parts = [(ini["Part%d" % i]["Name"], ini["Part%d" % i]["Md5"].lower(), int(ini["Part%d" % i]["Size"]))
                 for i in range(PART_COUNT)]
        return ini["Job"]["Caption"], ini["Job"]["GameFolder"], parts
    except (OSError, KeyError, ValueError, configparser.Error) as e:
        raise DemoFailed("cannot read the job's %s: %s" % (path, e)) from None


def part_digest(path, size):
    """The file's MD5, or None while it is missing or of another size."""
    try:
        if os.path.getsize(path) != size:
            return None
        digest = hashlib.md5()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        return digest.hexdigest()
    except OSError:
        return None


class Screen:
    """The X server through xdotool and xwd."""

    def __init__(self, scratch):
        self.scratch = scratch

    def xdotool(self, *args):
        """xdotool's output lines, or None when it failed."""
        for _ in range(5):
            done = subprocess.run(["xdotool", *args], capture_output=True, timeout=10)
            if done.returncode == 0:
                return done.stdout.decode("utf-8", "replace").splitlines()
            # A window that went away during a search ends it with BadWindow: ask again.
            if b"BadWindow" not in done.stderr:
                return None
        return None

    def windows(self):
        """The program's visible windows."""
        return self.xdotool("search", "--onlyvisible", "--class", WINDOW_CLASS) or []

    def name(self, window):
        lines = self.xdotool("getwindowname", window)
        return lines[0] if lines else None

    def click(self, window, point):
        if self.xdotool("mousemove", "--window", window, str(point[0]), str(point[1])) is None or \
                self.xdotool("click", "1") is None:
            raise DemoFailed("xdotool could not click at %d,%d in window %s" % (point[0], point[1], window))

    def pointer_away(self):
        """The pointer to the screen's corner, off every control: a button under it shows its hover look."""
        self.xdotool("mousemove", "0", "0")

    def shoot(self, window=None):
        """The picture of `window`, or of the whole screen; None when xwd failed (the window went away)."""
        path = os.path.join(self.scratch, "shot.xwd")
        argv = ["xwd", "-silent", "-out", path] + (["-id", window] if window else ["-root"])
        if subprocess.run(argv, capture_output=True, timeout=30).returncode != 0:
            return None
        with open(path, "rb") as f:
            data = f.read()
        try:
            return xwd_image.read_xwd(data)
        except xwd_image.XwdError as e:
            raise DemoFailed("xwd wrote a picture that cannot be read: %s" % e) from None

    def settled(self, window=None, seconds=STEP_SECONDS):
        """The picture once it is drawn (more than one colour) and two shots a half second apart agree."""
        last = [None]

        def probe():
            picture = self.shoot(window)
            previous, last[0] = last[0], picture
            if picture is None or previous is None or picture.rgb != previous.rgb:
                return None
            return picture if picture.colours(DRAWN_COLOURS) >= DRAWN_COLOURS else None

        return poll(seconds, 0.5, probe)


class Demo:
    def __init__(self, args):
        self.program_path = args.program
        self.run_dir = args.run
        self.shots = os.path.join(args.run, "shots")
        self.caption, game_folder, self.parts = read_job(args.job)
        self.save_dir = os.path.join(args.run, "downloads", game_folder)
        self.scratch = tempfile.mkdtemp(prefix="headless-demo-")
        self.screen = Screen(self.scratch)
        self.program = None
        self.log_path = os.path.join(args.run, "program.log")

    def check_running(self, during):
        status = self.program.poll()
        if status is not None:
            raise DemoFailed("the program ended %s %s; its output (%s):\n%s" % (
                ending(status), during, self.log_path, self.log_tail()))

    def log_tail(self, count=20):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            lines = []
        return "\n".join("  " + line for line in lines[-count:])

    def save(self, picture, name):
        """The picture as shots/<name>.png; one of a single colour is saved and fails the run."""
        path = os.path.join(self.shots, name + ".png")
        with open(path, "wb") as f:
            f.write(xwd_image.png_bytes(picture))
        colours = picture.colours(256)
        if colours < DRAWN_COLOURS:
            raise DemoFailed("the screenshot %s is blank: all its pixels are one colour" % path)
        say("== screenshot %s: %dx%d, %s colours" % (path, picture.width, picture.height,
                                                       "256 or more" if colours >= 256 else colours))

    def start_program(self):
        log = open(self.log_path, "wb")
        try:
            self.program = subprocess.Popen([self.program_path], cwd=os.path.join(self.run_dir, "cwd"),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        except OSError as e:
            raise DemoFailed("cannot start the program %s: %s" % (self.program_path, e.strerror)) from None
        finally:
            log.close()

    def main_window(self):
        def probe():
            self.check_running("before its window appeared")
            found = [w for w in self.screen.windows() if self.screen.name(w) == self.caption]
            return found[0] if len(found) == 1 else None

        window = poll(APPEAR_SECONDS, 0.2, probe)
        if window is None:
            raise DemoFailed("no window titled %r appeared within %d s" % (self.caption, APPEAR_SECONDS))
        say("== the window %s is up: %r" % (window, self.caption))
        return window

    def button_look(self, window):
        picture = self.screen.shoot(window)
        return picture.crop(*MAIN_BUTTON) if picture else None

    def press_start(self, window):
        picture = self.screen.settled(window)
        if picture is None:
            raise DemoFailed("the main window was not drawn within %d s" % STEP_SECONDS)
        start_look = picture.crop(*MAIN_BUTTON)
        self.screen.click(window, MAIN_BUTTON_CENTRE)
        self.screen.pointer_away()

        # The start button gives way to pause, or to install once the parts are complete.
        def probe():
            self.check_running("after start was pressed")
            look = self.button_look(window)
            return True if look and look != start_look else None

        if poll(STEP_SECONDS, 0.2, probe) is None:
            raise DemoFailed("start was clicked, but the window still shows the start button after %d s" %
                             STEP_SECONDS)
        say("== start pressed: the window's start button gave way")

    def shoot_settings_dialog(self, window):
        self.screen.click(window, SETTINGS_BUTTON_CENTRE)
        dialog = poll(STEP_SECONDS, 0.2, lambda: next((w for w in self.screen.windows() if w != window), None))
        if dialog is None:
            raise DemoFailed("the settings dialog did not open within %d s of a click on the settings button" %
                             STEP_SECONDS)
        say("== the settings dialog %s is open: %r" % (dialog, self.screen.name(dialog)))
        self.screen.pointer_away()
        picture = self.screen.settled(dialog)
        if picture is None:
            raise DemoFailed("the settings dialog %s was not drawn within %d s" % (dialog, STEP_SECONDS))
        self.save(picture, "settings")
        self.screen.click(dialog, CANCEL_CENTRE)
        self.screen.pointer_away()
        if poll(STEP_SECONDS, 0.2, lambda: True if dialog not in self.screen.windows() else None) is None:
            raise DemoFailed("the settings dialog stayed open %d s after its cancel button was clicked" %
                             STEP_SECONDS)

    def wait_parts(self, pressed_at):
        def probe():
            self.check_running("before the parts were complete")
            digests = [part_digest(os.path.join(self.save_dir, name), size) for name, _, size in self.parts]
            return digests if all(d == md5 for d, (_, md5, _) in zip(digests, self.parts)) else None

        left = PARTS_SECONDS - (time.monotonic() - pressed_at)
        if poll(max(left, 0), 1, probe) is None:
            wrong = [name for name, md5, size in self.parts
                     if part_digest(os.path.join(self.save_dir, name), size) != md5]
            raise DemoFailed("%d of the %d parts did not match their MD5 within %d s of start: %s (in %s)" % (
                len(wrong), PART_COUNT, PARTS_SECONDS, ", ".join(wrong), self.save_dir))
        for i, (name, md5, _) in enumerate(self.parts):
            say("== part %d %s: MD5 %s matches" % (i, name, md5))

    def wait_finished_look(self, window):
        def probe():
            self.check_running("before its window showed the finished download")
            picture = self.screen.shoot(window)
            return True if picture and shows_finished(picture) else None

        if poll(STEP_SECONDS, 0.2, probe) is None:
            raise DemoFailed("the parts match their MD5s, but the window did not show the finished download "
                             "(the install button and the completion text) within %d s" % STEP_SECONDS)
        say("== the window shows the finished download: the install button and the completion text")

    def end_program(self):
        self.program.send_signal(signal.SIGTERM)
        try:
            status = self.program.wait(END_SECONDS)
        except subprocess.TimeoutExpired:
            raise DemoFailed("the program did not end within %d s of SIGTERM" % END_SECONDS) from None
        if status != 0:
            raise DemoFailed("the program ended %s on SIGTERM; its output (%s):\n%s" % (
                ending(status), self.log_path, self.log_tail()))

    def run(self):
        os.makedirs(self.shots, exist_ok=True)
        self.start_program()
        window = self.main_window()
        self.screen.pointer_away()
        screen = self.screen.settled()
        if screen is None:
            raise DemoFailed("the screen did not settle within %d s of the window's appearance" % STEP_SECONDS)
        self.save(screen, "start")
        pressed_at = time.monotonic()
        self.press_start(window)
        self.shoot_settings_dialog(window)
        self.wait_parts(pressed_at)
        self.wait_finished_look(window)
        screen = self.screen.settled()
        if screen is None:
            raise DemoFailed("the screen did not settle within %d s of the parts' completion" % STEP_SECONDS)
        self.save(screen, "finished")
        self.end_program()

    def close(self):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        for name in os.listdir(self.scratch):
            os.unlink(os.path.join(self.scratch, name))
        os.rmdir(self.scratch)


def main():
    p = argparse.ArgumentParser(description="Runs the demo in the program's window without a user.")
    p.add_argument("--program", required=True, help="the program to start")
    p.add_argument("--job", required=True, help="the job folder compiled into the program (its job.ini)")
    p.add_argument("--run", required=True, help="folder of the run: cwd/, downloads/, shots/, program.log")
    args = p.parse_args()
    demo = None
    try:
        demo = Demo(args)
        demo.run()
    except DemoFailed as e:
        say("headless demo: %s" % e)
        return 1
    finally:
        if demo is not None:
            demo.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
