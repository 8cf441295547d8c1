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

#include <vector>

// A settings text split into lines once, for many lookups and edits: the
// same rules as the calls above, without re-reading the text for each key.
class ProfileDocument {
 public:
  explicit ProfileDocument(const std::string& text);
  std::string lookup(const char* section, const char* key, const char* def) const;
  void edit(const char* section, const char* key, const char* value);
  std::string text() const;

 private:
  struct Line {
    std::string text, end;
  };
  bool find_section(const char* section, size_t& begin, size_t& end) const;
  std::vector<Line> lines_;
  std::string nl_;
};

// The same lookup on a text already in memory (tests, fuzzing).
std::string profile_lookup(const std::string& text, const char* section, const char* key, const char* def);
// The same edit on a text in memory; returns the new text.
std::string profile_edit(const std::string& text, const char* section, const char* key, const char* value);
