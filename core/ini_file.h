// Settings files with the private-profile rules: section and key names are
// compared without case and trimmed, the first match wins, one pair of
// surrounding quotes is stripped from a value, and a write edits the file in
// place, keeping every other line, comment and the file's line ends.
// thread: any, one call at a time per file.
#pragma once

#include <cstddef>
#include <string>

// Copies the value of key in section (or def when absent) into buf of size
// bytes, cut to size - 1 characters; returns the number of characters copied.
size_t get_profile_string(const char* section, const char* key, const char* def, char* buf, size_t size,
                          const char* path);

// Sets key in section to value, adding the section or key when absent and
// creating the file when missing. A null value removes the key; a null key
// removes the whole section. Returns false when the file cannot be written.
bool write_profile_string(const char* section, const char* key, const char* value, const char* path);

// The same lookup on a text already in memory (tests, fuzzing).
std::string profile_lookup(const std::string& text, const char* section, const char* key, const char* def);
// The same edit on a text in memory; returns the new text.
std::string profile_edit(const std::string& text, const char* section, const char* key, const char* value);
