"""The Python module against the real library and program.

Needs ZANTHORP_LIBRARY (libzanthorp.so) and ZANTHORP_BIN_DIR (the build
folder, for the zanthorp program and its built-in bank); skips without them.
"""

import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

try:
    import numpy as np
    import zanthorp
except ImportError as e:  # numpy missing
    np = None
    missing = str(e)

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "examples", "demo.mid")
BIN = os.environ.get("ZANTHORP_BIN_DIR", "")
BANK = os.path.join(BIN, "apps", "zanthorp-gm.sf2")
PROGRAM = os.path.join(BIN, "apps", "zanthorp")


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def small_song(seed):
    """A one-track SMF of a few bars whose notes, program and tempo follow seed."""
    events = []
    events.append((0, bytes([0xFF, 0x51, 3]) + (300000 + 40000 * seed).to_bytes(3, "big")))
    events.append((0, bytes([0xC0, (seed * 7) % 40])))
    events.append((0, bytes([0xB0, 91, 20 * (seed % 5)])))
    for i in range(8 + seed):
        key = 48 + (seed * 5 + i * 3) % 30
        events.append((i * 240, bytes([0x90, key, 90])))
        events.append((i * 240 + 200, bytes([0x80, key, 64])))
        events.append((i * 240, bytes([0x99, 36 + (i % 3) * 2, 100])))
        events.append((i * 240 + 60, bytes([0x89, 36 + (i % 3) * 2, 64])))
    events.sort(key=lambda e: e[0])
    track, now = b"", 0
    for tick, data in events:
        track += var_len(tick - now) + data
        now = tick
    track += b"\x00\xFF\x2F\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track


def render_bytes(song):
    return zanthorp.render(song, config=BANK, rate=44100)


@unittest.skipIf(np is None, "numpy is not installed")
@unittest.skipUnless(os.environ.get("ZANTHORP_LIBRARY") and os.path.isfile(BANK), "needs ZANTHORP_LIBRARY and ZANTHORP_BIN_DIR")
class ZanthorpModule(unittest.TestCase):
    def test_demo_song_equals_the_program_wave_render(self):
        audio = zanthorp.render(DEMO, config=BANK, rate=44100)
        self.assertEqual(audio.dtype, np.int16)
        self.assertEqual(audio.shape[1], 2)
        with tempfile.TemporaryDirectory() as tmp:
            cfg = os.path.join(tmp, "bank.cfg")
            with open(cfg, "w") as f:
                f.write("soundfont %s\n" % BANK)
            out = os.path.join(tmp, "demo.wav")
            subprocess.run([PROGRAM, "-c", cfg, "-s", "44100", "-Ow", "-o", out, DEMO], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with wave.open(out) as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (2, 2, 44100))
                ref = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
        self.assertEqual(audio.shape, ref.shape)
        self.assertTrue(np.array_equal(audio, ref))
        self.assertGreater(np.abs(audio).max(), 1000)

    def test_float_render_is_the_same_sound(self):
        ints = render_bytes(small_song(2))
        floats = zanthorp.render(small_song(2), config=BANK, rate=44100, dtype=np.float32)
        self.assertEqual(floats.shape, ints.shape)
        self.assertLess(np.abs(floats * 32768.0 - ints).max(), 1.01)

    def test_a_pool_of_four_renders_eight_songs_as_serial_rendering_does(self):
        with open(DEMO, "rb") as f:
            songs = [small_song(i) for i in range(7)] + [f.read()]
        serial = [render_bytes(s) for s in songs]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            threaded = list(pool.map(render_bytes, songs))
        for i, (a, b) in enumerate(zip(serial, threaded)):
            self.assertTrue(np.array_equal(a, b), "song %d differs in the thread pool" % i)
        # The recipe's shape: a local multi-process pool mapped over file names.
        with tempfile.TemporaryDirectory() as tmp:
            names = []
            for i, s in enumerate(songs):
                names.append(os.path.join(tmp, "song%d.mid" % i))
                with open(names[-1], "wb") as f:
                    f.write(s)
            with concurrent.futures.ProcessPoolExecutor(max_workers=4) as pool:
                processed = list(pool.map(render_bytes, names))
        for i, (a, b) in enumerate(zip(serial, processed)):
            self.assertTrue(np.array_equal(a, b), "song %d differs in the process pool" % i)

    def test_synth_seeks_reports_and_plays_direct_events(self):
        messages = []
        with zanthorp.Synth(BANK, rate=22050, verbosity=1, on_message=lambda k, t: messages.append(t)) as s:
            self.assertEqual(s.rate, 22050)
            self.assertIsNone(s.length)
            s.load(DEMO)
            self.assertTrue(any("demo.mid" in m for m in messages))
            length = s.length
            whole = s.render()
            self.assertGreaterEqual(len(whole), length)
            s.seek(length // 2)
            self.assertEqual(s.position, length // 2)
            rest = s.render()
            self.assertLess(len(rest), len(whole))
            s.seek(0)
            self.assertTrue(np.array_equal(s.render(), whole))
            s.unload()
            s.program_change(0, 0)
            s.note_on(0, 69, 110)
            sounding = s.render(11025)
            self.assertEqual(sounding.shape, (11025, 2))
            self.assertGreater(np.abs(sounding).max(), 500)
            s.note_off(0, 69)
            s.render(22050)
            self.assertLess(np.abs(s.render(11025)).max(), np.abs(sounding).max() / 10)
        with self.assertRaises(zanthorp.ZanthorpError) as e:
            zanthorp.Synth("/nonexistent.sf2")
        self.assertEqual(e.exception.code, -2)
        with zanthorp.Synth(BANK) as s:
            with self.assertRaises(zanthorp.ZanthorpError):
                s.load("/nonexistent.mid")
            with self.assertRaises(zanthorp.ZanthorpError):
                s.note_on(99, 60, 100)


if __name__ == "__main__":
    unittest.main()
