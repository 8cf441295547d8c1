// The outside Recomposer converter: a library loaded at run time that turns
// Recomposer files into Standard MIDI data before the song is read.
// thread: the song thread.
#pragma once

struct InputFile;
struct SongRecord;

// With the converter library of rcpcv_library_name and a Recomposer file
// (by name and content), replaces file's stream by the converted Standard
// MIDI data, noting the kind in song's record of name; when the conversion
// fails the built-in reader reads the file. 0, or -1 when the file's stream
// is lost. A missing library changes nothing.
int recomposer_convert(SongRecord& song, InputFile* file, const char* name);

// The library name as it will be handed to the loader, or null (reported)
// when the name may not be loaded: empty, or relative with a folder in it,
// which would be looked up from the current directory.
const char* rcpcv_loadable_name(const char* name);
