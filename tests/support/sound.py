"""What the programs under test would play, as samples: ALSA's "default" device made a file sink
through a private ALSA_CONFIG_PATH, and the test soundtracks made by tests/support/make_sounds.sh.

A program given `sink.env()` plays into the sink instead of a sound card. `FileSink` writes
everything it is handed to a file at once (the device does not pace the player: a whole
soundtrack goes in within milliseconds). `PacedSink` stands for a device that plays in real
time: the samples go into a FIFO of 4 KiB that a thread of the test drains at the soundtrack's
rate, and what it drains is what was heard, in order; `stall()` and `go_on()` stop and restart
the device. Samples are interleaved signed 16-bit stereo, as the programs hand them over.
`NoDevice` names a sound card that is not there. `RealTimeDevice` is the tests' own ALSA device
(tests/support/paced_sink.cpp, in RIV_PACED_SINK): a card that plays in real time and reports
its delay as a card does; `BusyDevice` is that card while another program holds it.
"""

import fcntl
import os
import shutil
import subprocess
import threading
import time

from harness import SOURCE_DIR, scratch_folder

RATE = 48000
FRAME_BYTES = 4


def make_sounds(folder, seconds=4):
    """The test soundtracks in `folder`: click.wav / .flac / .ogg (a 120 bpm click track over a
    sweep, 48 kHz stereo 16-bit), mono.wav, eight.wav, ninety-six.flac, six.wav, click.aiff."""
    subprocess.run(["bash", os.path.join(SOURCE_DIR, "tests/support/make_sounds.sh"), folder,
                    str(seconds)], check=True, timeout=120)


def class_sounds(test_class, seconds=4):
    """make_sounds() into a folder of its own for a test class, removed when its tests are done."""
    folder = scratch_folder(prefix="riv-sounds-")
    test_class.addClassCleanup(shutil.rmtree, folder, True)
    make_sounds(folder, seconds)
    return folder


def open_device(kind, test):
    """A device of `kind` (NoDevice, BusyDevice, ...) in a scratch folder of the test, let go of
    when the test ends."""
    device = kind(scratch_folder(test))
    if hasattr(device, "stop"):
        test.addCleanup(device.stop)
    return device


def decoded(path):
    """A lossless file's samples as the bytes a 48 kHz stereo 16-bit device is handed."""
    return subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "2", "-"],
                          check=True, capture_output=True, timeout=60).stdout


def _write_config(folder, device):
    config = os.path.join(folder, "asound.conf")
    with open(config, "w") as f:
        f.write(device)
    return config


def _write_file_sink_config(folder, path):
    """ALSA's file plugin as the default device: what is played goes to `path`, raw."""
    return _write_config(folder, f'pcm.!default {{ type file slave.pcm "null" file "{path}" '
                                 f'format "raw" }}\npcm.null {{ type null }}\n')


class FileSink:
    def __init__(self, folder):
        self.path = os.path.join(folder, "heard.raw")
        self.config = _write_file_sink_config(folder, self.path)

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}

    def heard(self):
        with open(self.path, "rb") as f:
            return f.read()


class NoDevice:
    """An ALSA whose default device is a sound card that is not there."""

    def __init__(self, folder):
        self.config = _write_config(folder, "pcm.!default { type hw card 17 }\n")

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}


class RealTimeDevice:
    def __init__(self, folder):
        self.path = os.path.join(folder, "handed.raw")
        self.config = _write_config(
            folder, f'pcm_type.rivpaced {{ lib "{os.environ["RIV_PACED_SINK"]}" }}\n'
                    f'pcm.!default {{ type rivpaced file "{self.path}" }}\n')

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}


class BusyDevice(RealTimeDevice):
    def __init__(self, folder):
        super().__init__(folder)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def stop(self):
        os.close(self.fd)


class PacedSink:
    def __init__(self, folder, rate=RATE):
        self.fifo = os.path.join(folder, "device.fifo")
        os.mkfifo(self.fifo)
        self.config = _write_file_sink_config(folder, self.fifo)
        self.rate = rate
        self.samples = bytearray()
        self.lock = threading.Lock()
        self.stalled = False
        self.stopping = False
        # Opened before the program opens its end, so that its open does not wait.
        self.fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 4096)
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}

    def _drain(self):
        played = 0.0  # seconds of sound played since the first sample came
        last = None   # when `played` was last brought up to date; None before the first sample
        while not self.stopping:
            now = time.monotonic()
            if last is not None:
                if not self.stalled:
                    played += now - last
                last = now
            want = FRAME_BYTES if last is None else \
                int(played * self.rate) * FRAME_BYTES - len(self.samples)
            if self.stalled or want <= 0:
                time.sleep(0.001)
                continue
            try:
                chunk = os.read(self.fd, min(want, 4096))
            except BlockingIOError:
                chunk = b""
            if not chunk:
                time.sleep(0.001)
                continue
            with self.lock:
                self.samples += chunk
            if last is None:
                last = time.monotonic()

    def heard(self):
        with self.lock:
            return bytes(self.samples)

    def heard_frames(self):
        return len(self.heard()) // FRAME_BYTES

    def wait_heard(self, seconds, timeout=30):
        """Waits until `seconds` of sound have been played; False after `timeout`."""
        deadline = time.monotonic() + timeout
        while self.heard_frames() < seconds * self.rate:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def stall(self):
        self.stalled = True

    def go_on(self):
        self.stalled = False

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        os.close(self.fd)
