// Compressed sound files through libsndfile: FLAC (mode 'F'), Ogg Vorbis
// ('V') and Ogg Opus ('O'). The mix is converted exactly as for a 16-bit (or
// 8-bit) WAVE file and handed to the library as 16-bit samples, so a FLAC file
// decodes to the very samples of the WAVE render. Writes go through our own
// descriptor so that failures are recorded like the other writers' and "-"
// streams to standard output.
// thread: the song thread.
#pragma once

#include "core/drivers.h"

ZT_PER_ENGINE extern PlayMode flac_play_mode;
ZT_PER_ENGINE extern PlayMode vorbis_play_mode;
ZT_PER_ENGINE extern PlayMode opus_play_mode;

// Whether mode is one of the three.
bool is_sndfile_mode(const PlayMode* mode);

// The quality letter q: FLAC compression level 0-8 (default 5), Vorbis and
// Opus quality 0-10 (default 5; 10 is best). Out of range: the message
// "<what> must be between <low> and <high>" and 1.
int set_sndfile_quality(PlayMode* mode, long value);
int sndfile_quality(const PlayMode* mode);

// The context of a copy of one of the three (its own file, the coder and
// quality of mode), and its release.
void* copy_sndfile_context(const PlayMode* mode);
void free_sndfile_context(void* context);

// Opus encodes only at these rates; the mode's default is 48000.
bool opus_rate_supported(int rate);
