// The GF1 patch loader: reads "GF1PATCH110" / "GF1PATCH100" files into an
// Instrument of signed 16-bit forward samples with envelope, tremolo and
// vibrato already in engine units for the current output rate.
// thread: the thread that reads and plays songs.
#pragma once

#include <cstddef>
#include <cstdint>

struct Instrument;
struct InstrumentBanks;

// Loading parameters as the tone-bank slot gives them: pan -1 = from the
// patch; amp -1 = automatic level, else percent; note -1 = none, else a fixed
// note; loop_handling 1 = strip; env_handling 1 = strip, 0 = keep, other =
// decide per sample; tail_handling 1 = strip. description may be null.
// The result is owned by the instrument cache; null when it cannot be loaded.
// Sample frames come from the process-wide sample store when another engine
// loaded the same file with the same options and output rate.
Instrument* load_patch(InstrumentBanks& b, const char* name, int pan, int amp, int note, int loop_handling,
                       int env_handling, int tail_handling, const char* description);

// Parses a whole patch file held in memory, without the cache (fuzzing and
// tests). name is used in messages. Free the result with free_instrument.
Instrument* load_patch_from_memory(InstrumentBanks& b, const uint8_t* data, size_t size, const char* name, int pan,
                                   int amp, int note, int loop_handling, int env_handling,
                                   int tail_handling);
