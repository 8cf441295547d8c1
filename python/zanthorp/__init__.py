"""Zanthorp from Python: render MIDI songs and modules to numpy arrays.

    import zanthorp
    audio = zanthorp.render("song.mid", config="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    # audio: int16 array of shape (frames, 2)

The module calls libzanthorp through ctypes. Every Synth runs its own engine
on a thread of its own, and the calls release the GIL while the engine
works, so a thread pool renders as many songs at once as there are cores.
"""

import ctypes
import ctypes.util
import os

import numpy as np

__all__ = ["Synth", "ZanthorpError", "render", "library_version"]

_ERRORS = {
    -1: "bad argument",
    -2: "instruments could not be read",
    -3: "song could not be read",
    -4: "no song loaded",
    -5: "out of memory",
    -6: "engine thread could not start",
}

_MESSAGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)


class _Settings(ctypes.Structure):
    _fields_ = [
        ("rate", ctypes.c_int),
        ("verbosity", ctypes.c_int),
        ("message", _MESSAGE_FN),
        ("message_user", ctypes.c_void_p),
    ]


class ZanthorpError(RuntimeError):
    """A failed call: code is the library's negative error code."""

    def __init__(self, code, text):
        super().__init__(text or _ERRORS.get(code, "error %d" % code))
        self.code = code


_lib = None


def _library():
    global _lib
    if _lib is not None:
        return _lib
    name = os.environ.get("ZANTHORP_LIBRARY") or ctypes.util.find_library("zanthorp") or "libzanthorp.so.0"
    lib = ctypes.CDLL(name)
    handle = ctypes.c_void_p
    pp = ctypes.POINTER(handle)
    sigs = {
        "zanthorp_version": (ctypes.c_char_p, []),
        "zanthorp_create_from_config": (ctypes.c_int, [pp, ctypes.c_char_p, ctypes.POINTER(_Settings)]),
        "zanthorp_create_from_soundfont": (ctypes.c_int, [pp, ctypes.c_char_p, ctypes.POINTER(_Settings)]),
        "zanthorp_destroy": (None, [handle]),
        "zanthorp_last_error": (ctypes.c_char_p, [handle]),
        "zanthorp_load_file": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "zanthorp_load_memory": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]),
        "zanthorp_unload": (ctypes.c_int, [handle]),
        "zanthorp_render_s16": (ctypes.c_long, [handle, ctypes.c_void_p, ctypes.c_long]),
        "zanthorp_render_float": (ctypes.c_long, [handle, ctypes.c_void_p, ctypes.c_long]),
        "zanthorp_seek": (ctypes.c_int, [handle, ctypes.c_long]),
        "zanthorp_song_length": (ctypes.c_long, [handle]),
        "zanthorp_position": (ctypes.c_long, [handle]),
        "zanthorp_rate": (ctypes.c_int, [handle]),
        "zanthorp_note_on": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "zanthorp_note_off": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int]),
        "zanthorp_control_change": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "zanthorp_program_change": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int]),
        "zanthorp_pitch_bend": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int]),
        "zanthorp_sysex": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_size_t]),
        "zanthorp_set_volume": (ctypes.c_int, [handle, ctypes.c_int]),
    }
    for fname, (restype, argtypes) in sigs.items():
        f = getattr(lib, fname)
        f.restype = restype
        f.argtypes = argtypes
    _lib = lib
    return lib


def library_version():
    return _library().zanthorp_version().decode()


def _is_soundfont(path):
    return os.fspath(path).lower().endswith((".sf2", ".sf3"))


class Synth:
    """One synthesizer: instruments from a configuration file or a SoundFont
    (told apart by the .sf2/.sf3 extension), an output rate, at most one song.

    A Synth may be used by one thread at a time; different Synth objects may
    be used from different threads at once.
    """

    def __init__(self, config, rate=44100, verbosity=0, on_message=None):
        lib = _library()
        settings = _Settings()
        settings.rate = int(rate)
        settings.verbosity = int(verbosity)
        # Kept alive with the Synth: the engine thread calls it.
        self._callback = _MESSAGE_FN(lambda user, kind, text: on_message(kind, text.decode(errors="replace"))) \
            if on_message else _MESSAGE_FN()
        settings.message = self._callback
        handle = ctypes.c_void_p()
        create = lib.zanthorp_create_from_soundfont if _is_soundfont(config) else lib.zanthorp_create_from_config
        code = create(ctypes.byref(handle), os.fsencode(config), ctypes.byref(settings))
        if code != 0:
            raise ZanthorpError(code, lib.zanthorp_last_error(None).decode(errors="replace"))
        self._lib = lib
        self._handle = handle

    def _check(self, code):
        if code < 0:
            raise ZanthorpError(code, self._lib.zanthorp_last_error(self._handle).decode(errors="replace"))
        return code

    def _live(self):
        if self._handle is None:
            raise ZanthorpError(-1, "the synthesizer is closed")
        return self._handle

    def close(self):
        if getattr(self, "_handle", None) is not None:
            self._lib.zanthorp_destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def load(self, song, name=None):
        """Loads a song from a path, or from bytes (name tells its kind by extension)."""
        h = self._live()
        if isinstance(song, (bytes, bytearray, memoryview)):
            data = bytes(song)
            self._check(self._lib.zanthorp_load_memory(h, data, len(data), (name or "song.mid").encode()))
        else:
            self._check(self._lib.zanthorp_load_file(h, os.fsencode(song)))

    def unload(self):
        self._check(self._lib.zanthorp_unload(self._live()))

    def render(self, frames=None, dtype=np.int16):
        """Up to frames stereo frames as an array of shape (n, 2); without
        frames, the rest of the song with its ring-out. int16 or float32."""
        h = self._live()
        dtype = np.dtype(dtype)
        if dtype == np.int16:
            fn = self._lib.zanthorp_render_s16
        elif dtype == np.float32:
            fn = self._lib.zanthorp_render_float
        else:
            raise ValueError("dtype must be int16 or float32")
        if frames is not None:
            out = np.empty((int(frames), 2), dtype=dtype)
            n = self._check(fn(h, out.ctypes.data, int(frames)))
            return out[:n]
        pieces = []
        piece = 1 << 16
        while True:
            out = np.empty((piece, 2), dtype=dtype)
            n = self._check(fn(h, out.ctypes.data, piece))
            if n <= 0:
                break
            pieces.append(out[:n])
        return np.concatenate(pieces) if pieces else np.empty((0, 2), dtype=dtype)

    def seek(self, frame):
        self._check(self._lib.zanthorp_seek(self._live(), int(frame)))

    @property
    def length(self):
        """The song's length in frames (its last event), or None without a song."""
        n = self._lib.zanthorp_song_length(self._live())
        return None if n < 0 else n

    @property
    def position(self):
        return self._check(self._lib.zanthorp_position(self._live()))

    @property
    def rate(self):
        return self._check(self._lib.zanthorp_rate(self._live()))

    def note_on(self, channel, key, velocity):
        self._check(self._lib.zanthorp_note_on(self._live(), channel, key, velocity))

    def note_off(self, channel, key):
        self._check(self._lib.zanthorp_note_off(self._live(), channel, key))

    def control_change(self, channel, controller, value):
        self._check(self._lib.zanthorp_control_change(self._live(), channel, controller, value))

    def program_change(self, channel, program):
        self._check(self._lib.zanthorp_program_change(self._live(), channel, program))

    def pitch_bend(self, channel, value):
        self._check(self._lib.zanthorp_pitch_bend(self._live(), channel, value))

    def sysex(self, data):
        data = bytes(data)
        self._check(self._lib.zanthorp_sysex(self._live(), data, len(data)))

    def set_volume(self, percent):
        self._check(self._lib.zanthorp_set_volume(self._live(), int(percent)))


def render(song, config, rate=44100, dtype=np.int16):
    """The whole song (a path or bytes) as an array of shape (frames, 2)."""
    with Synth(config, rate=rate) as synth:
        synth.load(song)
        return synth.render(dtype=dtype)
