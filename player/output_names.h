// Where rendered songs go: one file for all songs, or one file per song in a
// folder named after the songs; and the check that no output is a song.
// thread: the core thread, before the songs play.
#pragma once

#include <string>
#include <vector>

// Whether an -o name asks for one file per song: it ends in '/' or names an
// existing folder.
bool names_output_folder(const std::string& output);

// The part of a song name a per-song file is named after: the archive member
// after the last '#', then the part after the last '/', without its last
// extension ("a.lzh#x.mid" gives "x", "dir/song.mid" "song", "-" "stdin").
std::string song_base_name(const std::string& song);

// One output name per song: folder/base + extension, in song order; a base
// already taken in this run gets "-2", "-3", ... before the extension.
std::vector<std::string> per_song_output_names(const std::vector<std::string>& songs, const std::string& folder,
                                               const std::string& extension);

// The first song that is the same file (device and inode) as output: a song
// name itself, or the archive a member name ("a.lzh#x.mid") lies in. Empty
// when none is, or when output does not exist yet. "-" is standard input
// when that is a file.
std::string song_same_as_output(const std::string& output, const std::vector<std::string>& songs);
