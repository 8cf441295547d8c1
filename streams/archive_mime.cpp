// Mail and MIME files (RFC 2045/2046): each part becomes a member, decoded
// by its transfer encoding; uuencoded and BinHex bodies are found by their
// opening lines. A part that is itself an archive contributes its members.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "ctl/control_mode.h"
#include "streams/archive_reader.h"
#include "streams/url_decode.h"

namespace {

constexpr size_t kFieldMax = 8191;
constexpr int kSearchLines = 1024;

// One line with its end; false at the end of the stream.
bool read_line(Url* url, std::string& line) {
  line.clear();
  char buf[1024];
  while (url_gets(url, buf, sizeof buf) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') return true;
    if (buf[0] == '\0') break;
  }
  return !line.empty();
}

std::string chomp(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) n--;
  return s.substr(0, n);
}

// The value of `param` (name with "=") in a header value: quoted, or a token.
std::string parameter(const std::string& value, const char* param) {
  size_t plen = std::strlen(param);
  for (size_t i = 0; i + plen <= value.size(); i++) {
    if (strncasecmp(value.c_str() + i, param, plen) != 0) continue;
    if (i > 0 && std::isalnum(static_cast<unsigned char>(value[i - 1]))) continue;
    size_t v = i + plen;
    if (v < value.size() && value[v] == '"') {
      size_t end = value.find('"', v + 1);
      if (end == std::string::npos) return "";
      return value.substr(v + 1, end - v - 1);
    }
    size_t end = v;
    while (end < value.size() && value[end] != ';' && value[end] != ' ' && value[end] != '\t') end++;
    return value.substr(v, end - v);
  }
  return "";
}

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// A header field begins with its name (no spaces) and a colon.
bool is_field(const std::string& line) {
  for (char c : line) {
    if (c == ':') return true;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  return false;
}

struct Part {
  std::string boundary;
  std::string name;       // Content-Disposition filename=
  std::string type_name;  // Content-Type name=, used when there is no filename=
  std::string encoding;
};

// Header fields up to the first line that begins with neither a letter nor
// a space or tab (normally the empty line).
void read_headers(Url* url, Part& part) {
  std::string line;
  std::string field;
  // Field names compare without regard to case (RFC 2045).
  auto finish = [&part](const std::string& f) {
    if (strncasecmp(f.c_str(), "Content-", 8) != 0) return;
    size_t colon = f.find(':');
    if (colon == std::string::npos) return;
    std::string key = f.substr(8, colon - 8);
    std::string value = trim(f.substr(colon + 1));
    if (strcasecmp(key.c_str(), "Type") == 0) {
      if (strncasecmp(value.c_str(), "multipart/", 10) == 0) part.boundary = parameter(value, "boundary=");
      std::string n = parameter(value, "name=");
      if (!n.empty() && part.type_name.empty()) part.type_name = n;
    } else if (strcasecmp(key.c_str(), "Disposition") == 0) {
      std::string n = parameter(value, "filename=");
      if (!n.empty()) part.name = n;
    } else if (strcasecmp(key.c_str(), "Transfer-Encoding") == 0) {
      part.encoding = value;
    }
  };
  long before = url_tell(url);
  while (read_line(url, line)) {
    unsigned char c = static_cast<unsigned char>(line[0]);
    if (std::isalpha(c) && is_field(line)) {
      finish(field);
      field = chomp(line);
    } else if ((c == ' ' || c == '\t') && !field.empty()) {
      std::string more = chomp(line);
      for (char& ch : more)
        if (ch == '\t') ch = ' ';
      field += more;
    } else {
      // The empty line ends the headers; any other line already belongs to
      // the body (a bare uuencoded or BinHex file has no headers at all).
      if (!chomp(line).empty()) url_seek(url, before, 0);
      break;
    }
    if (field.size() > kFieldMax) field.resize(kFieldMax);
    before = url_tell(url);
  }
  finish(field);
}

// 0 not a boundary line, 1 a boundary, 2 the closing boundary.
int boundary_line(const std::string& line, const std::string& boundary) {
  if (boundary.empty() || line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-') return 0;
  if (line.compare(2, boundary.size(), boundary) != 0) return 0;
  std::string rest = chomp(line.substr(2 + boundary.size()));
  if (rest.compare(0, 2, "--") == 0) return 2;
  return 1;
}

// The part's body and how to decode it.
struct Body {
  long start;
  long end;
  int method;
  std::string name;
};

// Finds a uuencoded or BinHex body inside [start, end) when no transfer
// encoding names one.
void find_embedded(Url* url, Body& body, bool uu_only) {
  url_seek(url, body.start, 0);
  std::string line;
  for (int n = 0; n < kSearchLines; n++) {
    long at = url_tell(url);
    if (at >= body.end || !read_line(url, line)) return;
    if (line.compare(0, 6, "begin ") == 0) {
      std::string rest = chomp(line.substr(6));
      size_t sp = rest.find(' ');
      if (sp != std::string::npos && body.name.empty()) body.name = rest.substr(sp + 1);
      body.method = ARCHIVEC_UUENCODED;
      body.start = url_tell(url);
      return;
    }
    if (!uu_only && (line.compare(0, 10, "(This file") == 0 || line.compare(0, 13, "(Convert with") == 0)) {
      // The data begins after the next ":".
      for (;;) {
        long pos = url_tell(url);
        if (pos >= body.end) return;
        int c = url_getc(url);
        if (c < 0) return;
        if (c == ':') break;
      }
      body.method = ARCHIVEC_HQXENCODED;
      body.start = url_tell(url);
      return;
    }
  }
}

void add_body(Archive* a, Url* url, Body& body, int number) {
  if (body.end <= body.start) return;
  std::string name = body.name.empty() ? "part" + std::to_string(number) : body.name;
  int kind = archive_kind(name.c_str());
  if (kind >= ARCHIVE_TAR && kind <= ARCHIVE_LZH) {
    // Decode the part into memory and list the archive inside it.
    Archive probe{};
    pool_init(&probe.pool);
    ArchiveEntry* e = archive_add_entry(&probe, name.c_str(), body.method);
    e->where = 1;
    e->offset = body.start;
    e->compressed_size = body.end - body.start;
    probe.stream = url;
    Url* decoded = archive_open_member(&probe, 0);
    // The decoded part is held in nodes; the inner archive reads it from there.
    MemBuffer* held = new (pool_alloc(&a->pool, sizeof(MemBuffer))) MemBuffer{};
    long room = archive_memory_limit - a->memory_held;
    long len = 0;
    char piece[512];
    while (decoded != nullptr && len <= room) {
      long got = url_read(decoded, piece, sizeof piece);
      if (got <= 0) break;
      membuf_append(held, piece, got);
      len += got;
    }
    if (decoded != nullptr) url_close(decoded);
    pool_release(&probe.pool);
    if (len > room) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: mail part too large to hold in memory (more than %ld bytes); skipped",
           name.c_str(), room);
      membuf_free(held);
      return;
    }
    Archive* inner = nullptr;
    if (len > 0) {
      a->memory_held += len;
      inner = archive_open(url_membuf_open(held, 1), kind);
    } else {
      membuf_free(held);
    }
    if (inner == nullptr) return;
    inner->sibling = a->nested;
    a->nested = inner;
    int i = 0;
    for (ArchiveEntry* ie = inner->first; ie != nullptr; ie = ie->next, i++) {
      ArchiveEntry* ne = archive_add_entry(a, ie->name, ie->method);
      ne->where = 3;
      ne->nested = inner;
      ne->nested_index = i;
      ne->compressed_size = ie->compressed_size;
      ne->uncompressed_size = ie->uncompressed_size;
    }
    return;
  }
  ArchiveEntry* e = archive_add_entry(a, name.c_str(), body.method);
  e->where = 1;
  e->offset = body.start;
  e->compressed_size = body.end - body.start;
  e->uncompressed_size = -1;
}

int encoding_method(const std::string& encoding) {
  if (strcasecmp(encoding.c_str(), "base64") == 0) return ARCHIVEC_B64ENCODED;
  if (strcasecmp(encoding.c_str(), "quoted-printable") == 0) return ARCHIVEC_QSENCODED;
  if (strcasecmp(encoding.c_str(), "x-uuencode") == 0) return ARCHIVEC_UUENCODED;
  return -1;
}

}  // namespace

void archive_read_mime(Archive* a, Url* url) {
  url_rewind(url);
  if (url_getc(url) == 0)
    url_skip(url, 127);
  else
    url_seek(url, 0, 0);

  std::vector<std::string> boundaries;
  std::string line;
  int number = 0;
  for (;;) {
    Part part;
    read_headers(url, part);
    if (!part.boundary.empty()) boundaries.push_back(part.boundary);
    // The body runs to the next boundary line of the innermost level.
    Body body;
    body.start = url_tell(url);
    body.end = body.start;
    body.name = !part.name.empty() ? part.name : part.type_name;
    int found = 0;
    long line_start = body.start;
    long prev_end = body.start;
    while (true) {
      line_start = url_tell(url);
      if (!read_line(url, line)) {
        line_start = url_tell(url);
        break;
      }
      if (!boundaries.empty() && (found = boundary_line(line, boundaries.back())) != 0) break;
      prev_end = url_tell(url) - static_cast<long>(line.size() - chomp(line).size());
    }
    body.end = found ? (line_start > body.start ? prev_end : body.start) : line_start;
    // A part that opens a multipart level carries only its preamble.
    if (part.boundary.empty()) {
      number++;
      int method = encoding_method(part.encoding);
      long after = url_tell(url);
      body.method = method >= 0 ? method : ARCHIVEC_STORED;
      if (method < 0 || method == ARCHIVEC_UUENCODED) find_embedded(url, body, method == ARCHIVEC_UUENCODED);
      if (method == ARCHIVEC_UUENCODED && body.method != ARCHIVEC_UUENCODED) body.method = ARCHIVEC_UUENCODED;
      add_body(a, url, body, number);
      url_seek(url, after, 0);
    }
    if (!found) return;
    while (found == 2) {
      boundaries.pop_back();
      if (boundaries.empty()) return;
      // Skip the epilogue up to the next boundary of the outer level.
      found = 0;
      while (read_line(url, line))
        if ((found = boundary_line(line, boundaries.back())) != 0) break;
      if (!found) return;
    }
  }
}
