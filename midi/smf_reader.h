// The Standard MIDI file reader (formats 0, 1 and 2), the playlist's title
// lookup and the text helpers the song readers share.
#pragma once

#include <cstdint>

struct EventCollector;
struct InputFile;
struct SongInfo;
struct SongRecord;

// -1 at the end of the data, -2 for a quantity of more than four bytes
// (reported).
int32_t read_var_len(InputFile* file);

// Reads header and tracks into song's collector, which the caller has reset,
// and its current song info; 0 on success, 1 when the file is refused.
// Damage after the header only costs the rest of the file.
int read_smf(SongRecord& song, InputFile* file);

// Tabs and line ends become spaces, runs of spaces one, leading and trailing
// spaces go; in place, the result skips the leading ones.
char* normalize_spaces(char* text);
// old + " " + addition in a new allocation (old freed); a copy of addition
// when old is null; old itself when addition is empty.
char* append_with_space(char* old, const char* addition);

// Reads length bytes, prints label and text (kind text, level verbose) and
// returns a malloc'ed copy of the converted text when keep is set. An
// "@KMIDI" text in track 1 starts the collector's karaoke reading.
char* print_text_meta(EventCollector& collector, InputFile* file, int type, int32_t length, const char* label,
                      bool keep);

// After the four bytes "RIFF" of a file: true when it is a RIFF MIDI file
// (form "RMID") and the stream now stands at the start of its "data" chunk,
// which holds the Standard MIDI file.
bool skip_to_rmid_data(InputFile* file);

// The playlist's title from song's records: null name means its current
// song. The text belongs to the song file's record.
// thread: any (the record list is serialised).
const char* get_song_title(SongRecord& song, const char* name);
const char* choose_title(const SongInfo* info);

// The name the reader's messages quote: the name last opened, or the
// song's own name for streams opened from memory.
const char* reader_file_name();
void set_reader_file_name(const char* name);
