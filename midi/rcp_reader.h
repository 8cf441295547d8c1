// Recomposer sequencer files: the older "RCM-PC98V2.0" layout (RCP, R36) and
// the newer "RCP3.0" layout (G18, G36), read into the event collector.
// thread: the song thread.
#pragma once

#include <cstdint>

struct InputFile;
struct SongRecord;

// Into song's collector and current song info, after the file-kind test has
// read the first four bytes (magic) and reset the collector; name decides
// RCP/R36 and G18/G36 by its suffix. 0 on success, 1 when the file is
// refused. Damage inside a track costs the rest of the song, not the tracks
// read before.
int read_recomposer(SongRecord& song, InputFile* file, const uint8_t magic[4], const char* name);

// Fills an exclusive template into out (at least 1025 bytes): 0x80 p1, 0x81
// p2, 0x82 channel, 0x83 restarts the checksum, 0x84 the checksum; copied up
// to 0xF7 or 1024 bytes, the result ends with 0xF7. Its length, 0xF7 included.
int fill_exclusive(const uint8_t* templ, int templ_size, uint8_t* out, int channel, int p1, int p2);

// The debug name of a record's command ("NoteOn %d" for notes is the caller's).
const char* recomposer_command_name(int command);

// The kind a file's name gives for the magic it starts with: 202..205, 0 when
// the magic is neither layout's.
int recomposer_kind(const uint8_t magic[32], const char* name);
