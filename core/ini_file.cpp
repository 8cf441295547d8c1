/*
 * Looks up and edits settings by splitting the text into lines, each stored with its own line end,
 * so that joining them again restores untouched lines exactly. Lookups and edits share one search
 * for the section and one parser for entries. The calls that take a path read the whole file, work
 * on the text in memory and, for a write, put the whole text back.
 */
#include "core/ini_file.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

// Strips spaces and tabs only. The result is a view into s, so the text behind it must outlive it.
std::string_view trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
  return s.substr(a, b - a);
}

// Trims only b; a must come trimmed already. Comparing the sizes first keeps strncasecmp within
// both views.
bool same_name(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  std::string_view tb = trim(std::string_view(b, n));
  return a.size() == tb.size() && strncasecmp(a.data(), tb.data(), a.size()) == 0;
}

// The section name of a "[name]" line, or false.
bool section_of(const std::string& line, std::string_view& name) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] != '[') return false;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  // For "[ab]" close is 3, so two characters are taken from index 1. Text after the bracket is
  // ignored.
  name = trim(t.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line, or false (comments and other lines).
bool entry_of(const std::string& line, std::string_view& key, std::string_view& value) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] == ';') return false;
  // The first equals sign splits the line, so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim(t.substr(0, eq));
  value = trim(t.substr(eq + 1));
  return true;
}

std::string unquote(std::string_view v) {
  // The size test keeps a lone quote character from counting as both ends of a pair.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

}  // namespace

ProfileDocument::ProfileDocument(const std::string& text) {
  size_t pos = 0, crlf = 0, lf = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      // An empty end marks a last line without a line break; edit checks for it before adding text
      // behind that line.
      lines_.push_back({text.substr(pos), ""});
      break;
    }
    size_t stop = nl;
    std::string end = "\n";
    // The stop > pos test keeps an empty first line from reading before the start of the text.
    if (stop > pos && text[stop - 1] == '\r') {
      stop--;
      end = "\r\n";
      crlf++;
    } else {
      lf++;
    }
    lines_.push_back({text.substr(pos, stop - pos), end});
    pos = nl + 1;
  }
  // New lines take the file's own line end.
  nl_ = crlf > lf ? "\r\n" : "\n";
}

std::string ProfileDocument::text() const {
  std::string out;
  for (const Line& l : lines_) out += l.text + l.end;
  return out;
}

// Index range [begin, end) of the first section named section; begin is its
// header line.
bool ProfileDocument::find_section(const char* section, size_t& begin, size_t& end) const {
  for (size_t i = 0; i < lines_.size(); i++) {
    std::string_view name;
    if (section_of(lines_[i].text, name) && same_name(name, section)) {
      begin = i;
      end = i + 1;
      while (end < lines_.size() && !section_of(lines_[end].text, name)) end++;
      return true;
    }
  }
  return false;
}

// Searches only the first section of that name, even if a later one has the key. A key with an
// empty value returns the empty text, not def. The default is trimmed but keeps its quotes.
std::string ProfileDocument::lookup(const char* section, const char* key, const char* def) const {
  size_t begin, end;
  if (find_section(section, begin, end)) {
    for (size_t i = begin + 1; i < end; i++) {
      std::string_view k, v;
      if (entry_of(lines_[i].text, k, v) && same_name(k, key)) return unquote(v);
    }
  }
  return std::string(trim(def ? def : ""));
}

void ProfileDocument::edit(const char* section, const char* key, const char* value) {
  size_t begin, end;
  if (!find_section(section, begin, end)) {
    // There is nothing to remove from a section that doesn't exist.
    if (key == nullptr || value == nullptr) return;
    if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = nl_;
    lines_.push_back({std::string("[") + section + "]", nl_});
    lines_.push_back({std::string(key) + "=" + value, nl_});
    return;
  }
  if (key == nullptr) {
    lines_.erase(lines_.begin() + begin, lines_.begin() + end);
    return;
  }
  // Starting at the header puts the first key of an empty section directly below it.
  size_t last_entry = begin;
  for (size_t i = begin + 1; i < end; i++) {
    std::string_view k, v;
    if (!entry_of(lines_[i].text, k, v)) continue;
    // Only the first match is changed or removed, the one lookup would find. A changed line keeps
    // the key's existing spelling.
    if (same_name(k, key)) {
      if (value == nullptr)
        lines_.erase(lines_.begin() + i);
      else
        lines_[i].text = std::string(k) + "=" + value;
      return;
    }
    last_entry = i;
  }
  if (value == nullptr) return;
  // A new key goes after the section's last entry, before any blank lines
  // that separate it from the next section.
  size_t at = last_entry + 1;
  // Without this, a key added after an unterminated last line would run on from that line.
  if (lines_[at - 1].end.empty()) lines_[at - 1].end = nl_;
  lines_.insert(lines_.begin() + at, {std::string(key) + "=" + value, nl_});
}

std::string profile_lookup(const std::string& text, const char* section, const char* key, const char* def) {
  return ProfileDocument(text).lookup(section, key, def);
}

std::string profile_edit(const std::string& text, const char* section, const char* key, const char* value) {
  ProfileDocument doc(text);
  doc.edit(section, key, value);
  return doc.text();
}

size_t get_profile_string(const char* section, const char* key, const char* def, char* buf, size_t size,
                          const char* path) {
  if (buf == nullptr || size == 0) return 0;
  std::string text;
  std::string value = read_file(path, text) ? profile_lookup(text, section, key, def)
                                            : std::string(trim(def ? def : ""));
  // Leaves room for the terminator: "hello" with size 4 is stored as "hel" and returns 3.
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buf, value.data(), n);
  buf[n] = '\0';
  return n;
}

bool write_profile_string(const char* section, const char* key, const char* value, const char* path) {
  std::string text;
  read_file(path, text);  // a missing file starts empty
  std::string edited = profile_edit(text, section, key, value);
  // An unchanged text isn't rewritten. An empty one still goes on, so a missing file is created
  // even when the edit adds nothing.
  if (edited == text && !text.empty()) return true;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(edited.data(), 1, edited.size(), f) == edited.size();
  // fclose comes first so that the file is closed after a short write too, and an error in the
  // final flush counts as failure.
  return std::fclose(f) == 0 && ok;
}
