#!/usr/bin/env python3
"""Every synthesizer of the library has an engine of its own only as long as
every piece of mutable engine state is marked ZT_PER_ENGINE. This lists the
writable variables of libzanthorp.so that are not thread-local and fails on
any not known to be shared on purpose, so an unmarked new variable is found
the day it arrives.

usage: shared_state_check.py libzanthorp.so
"""
import re
import subprocess
import sys

# Shared on purpose (docs/architecture.md): constant once built, the audio
# device's own locked state, process-wide guards, and the toolchain's own.
ANON = r"\(anonymous namespace\)::"
ALLOWED = [
    ANON + r"k[A-Z]\w*.*",              # tables named as constants
    r".*::k[A-Z]\w*$",                                   # function-local constant tables
    ANON + r"(cubic_weights|sinc_weights|default_modulators\(\)::defaults|key_freqs\(\)::k|fixed_tables\(\)::tables)",
    ANON + r"sinc_table\(\)::table",
    r"(vol_table|sine_table|rate128|bend_fine|bend_coarse)",  # filled before main, read only
    ANON + r"(audio_lock|wall_clock|outstanding|clock_origin|clock_source|clock_started|"
    r"played_frames|queued_frames|block_returned|format|last_time|virtual_io|audio_stdout_fd|held|held_lock|"
    r"install_error_handler\(\)::once|on_writer_thread)",
    r"audio_device_play_mode",
    r"(guard variable for )?install_platform_audio\(\)::device",
    ANON + r"(memory_reserve|"
    r"out_of_memory_depth)",
    r"fatal_exit_hook",
    r"song_info_mutex",
    # The sample store (instruments/sample_store.cpp): loaded sample data
    # every engine shares read-only; its maps and counts change only under
    # the store's own mutex, and the serial behind unique file identities is
    # atomic.
    ANON + r"store\(\)::s",
    r"guard variable for " + ANON + r"store\(\)::s",
    ANON + r"unique_serial",
    ANON + r"do_map\(.*",                # a constant table in a function
    r"(_GLOBAL_OFFSET_TABLE_|_DYNAMIC|__dso_handle|completed\.0|DW\.ref\..*|__TMC_END__)",
    r"(__cpu_model|__cpu_features2)",    # the compiler's processor facts, set once
    r"(typeinfo|vtable|construction vtable) .*",
    r"(std|__gnu_cxx|__cxxabiv1)::.*",
    r"guard variable for " + ANON + r"(cubic_weights|sinc_table|default_modulators|key_freqs|fixed_tables).*",
]


def main():
    lib = sys.argv[1]
    sections = {}
    for line in subprocess.run(["readelf", "-SW", lib], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if m:
            sections[m.group(1)] = m.group(2)
    writable = {i for i, name in sections.items() if name in (".data", ".bss")}
    found = []
    out = subprocess.run(["readelf", "-sW", "-C", lib], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 7)
        if len(parts) < 8 or parts[3] != "OBJECT" or parts[6] not in writable:
            continue
        name = parts[7]
        if not any(re.fullmatch(p, name) for p in ALLOWED):
            found.append(name)
    if found:
        print("writable state shared by every synthesizer of the library (mark it ZT_PER_ENGINE, or, when it")
        print("is shared on purpose, add it to this script's list and to docs/architecture.md):")
        for name in sorted(set(found)):
            print("  " + name)
        return 1
    print("no unmarked engine state")
    return 0


if __name__ == "__main__":
    sys.exit(main())
