#include "streams/mail_sniff.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

std::vector<std::string> lines_of(const unsigned char* head, size_t n) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < n; i++) {
    const char c = static_cast<char>(head[i]);
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;  // a last line without its end may be cut: left out
}

// "begin 644 name": three or four octal digits of mode, then a name.
bool uuencode_begin(const std::string& l) {
  if (l.compare(0, 6, "begin ") != 0) return false;
  size_t i = 6, digits = 0;
  while (i < l.size() && l[i] >= '0' && l[i] <= '7') {
    i++;
    digits++;
  }
  return (digits == 3 || digits == 4) && i + 1 < l.size() && l[i] == ' ';
}

// The field name of a header line ("Subject: ..."), empty when it is none.
std::string header_name(const std::string& l) {
  size_t i = 0;
  while (i < l.size() && (std::isalnum(static_cast<unsigned char>(l[i])) || l[i] == '-')) i++;
  if (i == 0 || i >= l.size() || l[i] != ':') return "";
  return l.substr(0, i);
}

bool mail_header(const std::vector<std::string>& lines) {
  static const char* const kKnown[] = {"From",    "To",           "Subject",      "Date",        "Received",
                                       "Return-Path", "MIME-Version", "Content-Type", "Message-ID", "Delivered-To"};
  size_t at = 0;
  if (!lines.empty() && lines[0].compare(0, 5, "From ") == 0) at = 1;  // an mbox separator
  int headers = 0, known = 0;
  for (; at < lines.size(); at++) {
    const std::string& l = lines[at];
    if (l.empty()) break;
    if (l[0] == ' ' || l[0] == '\t') {
      if (headers == 0) return false;
      continue;  // a folded header goes on
    }
    const std::string name = header_name(l);
    if (name.empty()) return false;
    headers++;
    for (const char* k : kKnown)
      if (strcasecmp(name.c_str(), k) == 0) known++;
  }
  return headers >= 2 && known >= 1;
}

}  // namespace

bool looks_like_mail_text(const unsigned char* head, size_t n) {
  if (head == nullptr || n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (head[i] == 0) return false;  // text only
  const std::vector<std::string> lines = lines_of(head, n);
  for (const std::string& l : lines) {
    if (l.compare(0, 28, "(This file must be converted") == 0) return true;
    if (uuencode_begin(l)) return true;
  }
  return mail_header(lines);
}
