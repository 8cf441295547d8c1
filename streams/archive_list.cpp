// The archive list: every archive named so far, opened once and kept for
// the run, with the error of those that failed.
#include "streams/archive_list.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "streams/archive_reader.h"
#include "streams/input_file.h"

namespace {

// Keeps the archives named so far in one list, keyed by the text before the first "#", and answers
// lookups from it. Adding a name opens its archive and stores the outcome, failures included, so a
// bad archive is not tried again and its errno is given back on later lookups. Finding, opening
// and expanding members all start from find_node. Once archive_list_install has run, list_hook
// answers archive names from the same list.
struct ArchiveNode {
  std::string name;  // the text before "#"
  int error;         // 0 when opened
  Archive* archive;
};

// Oldest first; searched newest first. The archives are closed with the
// list when the program ends, however it ends.
struct ArchiveNodes : std::vector<ArchiveNode> {
  ~ArchiveNodes() {
    for (ArchiveNode& n : *this) archive_close(n.archive);
  }
};

std::vector<ArchiveNode>& archive_nodes() {
  ZT_PER_ENGINE static ArchiveNodes nodes;
  return nodes;
}

std::string archive_part(const char* name) {
  const char* hash = std::strchr(name, '#');
  return hash != nullptr ? std::string(name, static_cast<size_t>(hash - name)) : std::string(name);
}

const char* pattern_part(const char* name) {
  const char* hash = std::strchr(name, '#');
  return hash != nullptr ? hash + 1 : "";
}

// The pointer leads into the vector, so adding a node can leave it dangling. Callers add first and
// look up afterwards.
ArchiveNode* find_node(const std::string& text) {
  auto& nodes = archive_nodes();
  for (size_t i = nodes.size(); i-- > 0;)
    if (nodes[i].name == text) return &nodes[i];
  return nullptr;
}

// Expanded names are later read as patterns, so "a[1].mid" becomes "a\[1].mid"; unescaped, the
// brackets would match "a1.mid" instead.
std::string escape_member(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; p++) {
    if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') out += '\\';
    out += *p;
  }
  return out;
}

// Whether a name is for the list: an archive, a member of one, or mail.
bool list_business(const char* name) {
  if (std::strncmp(name, "mail:", 5) == 0 || std::strncmp(name, "mime:", 5) == 0) return true;
  if (std::strchr(name, '#') != nullptr) return archive_kind(name) >= 0;
  // A plain directory name is still opened as a directory listing.
  int kind = archive_kind(name);
  return kind >= 0 && kind != ARCHIVE_DIR;
}

// Null with *handled 0 means the list has no answer for this name; null with *handled 1 is a
// failure with errno set.
Url* list_hook(const char* name, int* handled) {
  *handled = 0;
  if (!list_business(name)) return nullptr;
  archive_list_add(name);
  int index = 0;
  int found = archive_list_find(name, &index);
  if (found == 0) return nullptr;
  *handled = 1;
  if (found < 0) return nullptr;
  if (index < 0) {
    errno = ENOENT;
    return nullptr;
  }
  return archive_open_member(find_node(archive_part(name))->archive, index);
}

void add_node(const std::string& text) {
  // Cleared so that an error left by an earlier call is not stored as this archive's; a failure
  // that sets no errno is stored as ENOENT.
  errno = 0;
  Archive* a = archive_open_name(text.c_str());
  int error = a == nullptr ? (errno != 0 ? errno : ENOENT) : 0;
  archive_nodes().push_back({text, error, a});
  // The walk uses a, not its node, because the recursive calls grow the vector and may move the
  // nodes. Archives inside the directory get nodes of their own; subdirectories are not entered.
  if (a != nullptr && a->kind == ARCHIVE_DIR) {
    for (ArchiveEntry* e = a->first; e != nullptr; e = e->next)
      if (archive_kind(e->path) >= 0 && archive_kind(e->path) != ARCHIVE_DIR && find_node(e->path) == nullptr)
        add_node(e->path);
  }
}

}  // namespace

void archive_list_add(const char* name) {
  if (name == nullptr) return;
  std::string text = archive_part(name);
  if (find_node(text) != nullptr || archive_kind(text.c_str()) < 0) return;
  add_node(text);
}

int archive_list_find(const char* name, int* index) {
  ArchiveNode* node = find_node(archive_part(name));
  if (node == nullptr) return 0;
  if (node->archive == nullptr) {
    errno = node->error;
    return -1;
  }
  if (index != nullptr) *index = archive_find_entry(node->archive, pattern_part(name));
  return 1;
}

Url* archive_list_open_member(const char* name) {
  int index = 0;
  if (archive_list_find(name, &index) != 1) return nullptr;
  if (index < 0) {
    errno = ENOENT;
    return nullptr;
  }
  return archive_open_member(find_node(archive_part(name))->archive, index);
}

std::vector<std::string> archive_expand_name(const char* name) {
  if (archive_kind(name) < 0) return {name};
  archive_list_add(name);
  ArchiveNode* node = find_node(archive_part(name));
  if (node == nullptr || node->archive == nullptr) return {};
  std::string base = node->name;
  const char* pattern = pattern_part(name);
  std::vector<std::string> out;
  for (ArchiveEntry* e = node->archive->first; e != nullptr; e = e->next) {
    if (pattern[0] != '\0' && wildcard_match(e->name, pattern) != 1) continue;
    // In a directory the pattern selects entries, not the members inside them: a listed and opened
    // archive gives all its members, while one that failed to open stays a plain path.
    if (node->archive->kind == ARCHIVE_DIR) {
      ArchiveNode* inner = find_node(e->path);
      if (inner != nullptr && inner->archive != nullptr) {
        for (ArchiveEntry* ie = inner->archive->first; ie != nullptr; ie = ie->next)
          out.push_back(inner->name + "#" + escape_member(ie->name));
      } else {
        out.push_back(e->path);
      }
      continue;
    }
    out.push_back(base + "#" + escape_member(e->name));
  }
  return out;
}

void archive_list_install() { archive_try_open_hook = list_hook; }

void archive_list_clear() {
  // Emptying the list after closing keeps the list's destructor from closing the same archives a
  // second time.
  for (ArchiveNode& n : archive_nodes()) archive_close(n.archive);
  archive_nodes().clear();
}
