"""Runs the built `vantrel` on a scenario of tests/cli/data, with a transfer log and a cue directory
of its own (the standard library only, beside Debian's python3-pytest)."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

DATA = os.path.join(os.path.dirname(__file__), "data")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def wait_until(check, what, timeout=30, step=0.02):
    """Polls `check` until it returns something true; that value."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(step)


class Board:
    """One scenario; each run starts the program on a fresh board."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="cli_board_")
        self.log = os.path.join(self.dir, "transfers.txt")
        self.cues = os.path.join(self.dir, "cues")
        os.mkdir(self.cues)
        self.env = dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, scenario), VANTREL_VBOARD_LOG=self.log,
                        VANTREL_VBOARD_CUES=self.cues)

    def start(self, *args):
        if os.path.exists(self.log):
            os.remove(self.log)
        return subprocess.Popen([os.environ["VANTREL_CLI"], *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def run(self, *args, timeout=120):
        proc = self.start(*args)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err

    def transfers(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def writes(self):
        return [t for t in self.transfers() if not t.startswith(("R ", "A "))]

    def cue(self, name):
        with open(os.path.join(self.cues, name), "w") as f:
            f.write("\n")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def board_of():
    boards = []

    def make(scenario):
        boards.append(Board(scenario))
        return boards[-1]

    yield make
    for b in boards:
        b.close()
