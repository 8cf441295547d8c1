/*
 * Keeps the songs in a doubly linked list between head and tail, with current marking the one in
 * use. Operations on the list hold list_lock, which is recursive because add_songs,
 * playlist_remove and others call functions that lock again. position and length are cached:
 * refresh_positions recounts them by walking the list, and add_song on its own leaves them as they
 * were. Steps wrap at both ends, and stay_once makes one forward step stand still after the
 * current item was removed.
 */
#include "gui/shell/playlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "player/song_names.h"

namespace {

std::recursive_mutex list_lock;
PlaylistItem* head = nullptr;
PlaylistItem* tail = nullptr;
PlaylistItem* current = nullptr;
int position = 0;
int length = 0;
int last_direction = 1;
// The current item was removed and its successor took its place: the next
// step forward stays there, so that song is not skipped.
bool stay_once = false;

// The first max_chars bytes of src.
std::string_view field(const char* src, size_t max_chars) {
  return std::string_view(src, std::min(std::strlen(src), max_chars));
}

// In a list of one item the wrap leads back to the item itself, which playlist_would_change relies
// on to answer false.
PlaylistItem* neighbour(PlaylistItem* item, int direction) {
  if (item == nullptr) return nullptr;
  if (direction > 0) return item->next ? item->next : head;
  return item->prev ? item->prev : tail;
}

// Rows count from 0; a negative row or one past the end gives null.
PlaylistItem* at_row(int row) {
  PlaylistItem* p = head;
  for (int i = 0; p && i < row; i++) p = p->next;
  return row >= 0 ? p : nullptr;
}

// An item at either end has no neighbour there, so head or tail is moved instead. The cleared
// links keep a removed item from leading back into the list; current is left to the caller.
void unlink(PlaylistItem* p) {
  (p->prev ? p->prev->next : head) = p->next;
  (p->next ? p->next->prev : tail) = p->prev;
  p->prev = p->next = nullptr;
}

// A null before means the end of the list: p goes after tail and becomes the new tail.
void insert_before(PlaylistItem* p, PlaylistItem* before) {
  p->next = before;
  p->prev = before ? before->prev : tail;
  (p->prev ? p->prev->next : head) = p;
  (before ? before->prev : tail) = p;
}

// Removed items stay allocated: the panel and the song thread may still
// hold a pointer to the one that was current.
std::vector<PlaylistItem*> retired;

}  // namespace

bool playlist_remove(int row) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  PlaylistItem* p = at_row(row);
  if (p == nullptr) return false;
  // With A, B, C and B current, removal makes C current and sets stay_once, so the next forward
  // step returns C rather than wrapping to A. Removing the last item falls back to its
  // predecessor, and removing the only one leaves current null.
  if (p == current) {
    stay_once = p->next != nullptr;
    current = p->next ? p->next : p->prev;
  }
  unlink(p);
  retired.push_back(p);
  refresh_positions();
  return true;
}

bool playlist_move(int from, int to) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  PlaylistItem* p = at_row(from);
  if (p == nullptr || to < 0 || from == to) return p != nullptr && from == to;
  unlink(p);
  // The row is looked up after unlinking, so it counts the list without p: moving row 0 to 2 in A
  // B C D leaves B C D, and A goes before D, at row 2.
  insert_before(p, at_row(to));  // past the end: appended
  refresh_positions();
  return true;
}

std::function<std::string(const char*)> playlist_title_lookup;
std::function<std::vector<std::string>(const char*)> playlist_expand_name = expand_song_name;
std::function<void()> refresh_list_window_hook;

// position stays 0 when current is null or not linked in the list.
void refresh_positions() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  position = 0;
  length = 0;
  for (PlaylistItem* p = head; p; p = p->next) {
    length++;
    if (p == current) position = length;
  }
}

void add_song(const char* name) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  auto* item = new PlaylistItem{};
  std::string_view file = field(name, 511), title;
  std::string found;
  if (playlist_title_lookup) {
    found = playlist_title_lookup(name);
    // Leading spaces are dropped, and a title of spaces alone counts as empty. title is a view
    // into found, so found has to outlive it.
    size_t lead = found.find_first_not_of(' ');
    title = field(lead == std::string::npos ? "" : found.c_str() + lead, 512);
  }
  item->texts.reserve(file.size() + title.size() + 2);
  item->texts.append(file).push_back('\0');
  item->texts.append(title).push_back('\0');
  // Both pointers are taken only after the last append, because growing texts could move its
  // buffer. For "ab" and "Hi" the buffer is "ab", null, "Hi", null, and title starts at offset 3.
  item->file_name = item->texts.c_str();
  item->title = item->texts.c_str() + file.size() + 1;
  item->prev = tail;
  if (tail)
    tail->next = item;
  else
    head = item;
  tail = item;
  current = item;
}

void add_songs(int count, char** names, bool expand) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  PlaylistItem* before = current;
  PlaylistItem* old_tail = tail;
  for (int i = 0; i < count; i++) {
    if (expand) {
      for (const std::string& n : playlist_expand_name(names[i])) add_song(n.c_str());
    } else {
      add_song(names[i]);
    }
  }
  // add_song made each new item current in turn, so the first new one is found again through the
  // old tail. When nothing was added, the earlier current item is restored.
  if (tail != old_tail)
    current = old_tail ? old_tail->next : head;
  else
    current = before;
  refresh_positions();
}

PlaylistItem* playlist_step(int direction) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  if (direction == 0) direction = last_direction;
  last_direction = direction > 0 ? 1 : -1;
  // Either direction uses up the flag, but only a forward step stays; a backward step moves from
  // the successor as usual.
  const bool stay = stay_once && last_direction > 0;
  stay_once = false;
  if (current && !stay) current = neighbour(current, last_direction);
  return current;
}

bool playlist_would_change(int direction) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  if (direction == 0) direction = last_direction;
  // Asking also records the direction, so a later playlist_step(0) follows it.
  last_direction = direction > 0 ? 1 : -1;
  PlaylistItem* n = neighbour(current, last_direction);
  return n != nullptr && n != current;
}

void set_current_by_position(int n) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  stay_once = false;
  // n is 0-based, while position is 1-based. Recounting first gives the range check a fresh length
  // even after a bare add_song.
  refresh_positions();
  if (n < 0 || n >= length) return;
  PlaylistItem* p = head;
  for (int i = 0; i < n; i++) p = p->next;
  current = p;
  refresh_positions();
}

PlaylistItem* first_item() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return head;
}

PlaylistItem* current_item() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return current;
}

void set_current_item(PlaylistItem* item) {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  stay_once = false;
  current = item;
  refresh_positions();
}

int playlist_position() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return position;
}

int playlist_length() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return length;
}

int playlist_last_direction() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return last_direction;
}

std::string current_file_name() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  return current ? current->file_name : "";
}

std::vector<std::string> playlist_lines() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  std::vector<std::string> lines;
  int k = 0;
  for (PlaylistItem* p = head; p; p = p->next) {
    k++;
    // 512 title bytes, 511 name bytes, the number, marker, brackets and null fit in 1200.
    char line[1200];
    std::snprintf(line, sizeof line, "%04d%c%s (%s)", k, p == current ? '*' : ' ',
                  p->title[0] ? p->title : " -------- ", p->file_name);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> playlist_dump_lines() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  std::vector<std::string> lines;
  for (PlaylistItem* p = head; p; p = p->next) {
    std::string line;
    if (p == head) line += "+";
    if (p == current) line += "*";
    lines.push_back(line + p->file_name);
  }
  return lines;
}

// Unlike playlist_remove, this deletes the linked items, so pointers to them held elsewhere dangle
// afterwards.
void playlist_clear_for_tests() {
  std::lock_guard<std::recursive_mutex> g(list_lock);
  while (head) {
    PlaylistItem* n = head->next;
    delete head;
    head = n;
  }
  tail = current = nullptr;
  position = length = 0;
  last_direction = 1;
  stay_once = false;
}

void refresh_list_window() {
  if (refresh_list_window_hook) refresh_list_window_hook();
}
