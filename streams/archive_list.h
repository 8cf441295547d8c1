// The process-wide list of opened archives, looked up by the text before "#"
// of a name, and the song-name expansion that turns an archive into its members.
// thread: the thread that reads songs; changed while song lists are made
// and files opened.
#pragma once

#include <string>
#include <vector>

#include "streams/url.h"

// Opens and lists the archive of `name` unless it is listed already.
void archive_list_add(const char* name);
// 1 when the archive of `name` is listed and opened; *index then gets the
// first entry matching the pattern after "#" (0 without one, -1 for none).
// 0 when it is not listed; -1 when listed but failed (errno set to its error).
int archive_list_find(const char* name, int* index);
Url* archive_list_open_member(const char* name);
// Every member of an archive name, as archive#member with wildcard
// characters escaped; a directory's entries as their paths. Any other name
// comes back as it is. Empty when the archive failed to open.
std::vector<std::string> archive_expand_name(const char* name);
// Puts the archive list in front of url_open for every open_input_file.
void archive_list_install();
// Test hook: closes every archive and empties the list.
void archive_list_clear();
