// Song names as users give them: a folder stands for the songs inside it.
#pragma once

#include <string>
#include <vector>

// A folder ("folder" or "dir:folder") becomes the song files below it (by
// their endings), sorted, each archive among them (zip, lzh, lha, tar, tgz,
// mime) its members; an archive (name.zip, name.zip#*.mid, mail:box, ...)
// its members as archive#member; any other name stays as it is.
std::vector<std::string> expand_song_name(const char* name);
// Whether a file name ends like a song or an archive of songs.
bool is_song_file_name(const std::string& name);
