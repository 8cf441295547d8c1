// The windowed player's song list: a doubly linked list with one current item,
// stepping with wrap-round at both ends. Removed items are unlinked but never
// freed, so a pointer to a current item stays valid.
// thread: any; every operation takes the list lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct PlaylistItem {
  PlaylistItem* prev = nullptr;
  PlaylistItem* next = nullptr;
  const char* file_name = "";  // at most 511 characters
  const char* title = "";      // at most 512 characters; empty when unknown
  // Both texts, each ending in a null, held as long as the item: an item
  // costs its names rather than two fixed 513-byte fields, which a long
  // playlist adds up (items never move, so the pointers stay good).
  std::string texts;
};

// Appends one item for name, looks up its title, and makes it current.
void add_song(const char* name);
// Adds every name (expanded into the songs of folders and archives when
// expand is set); afterwards the first item added is current.
void add_songs(int count, char** names, bool expand);
// The item after (+1) or before (-1) the current one, wrapping round; 0
// repeats the last direction. Makes it current and returns it.
PlaylistItem* playlist_step(int direction);
bool playlist_would_change(int direction);
void set_current_by_position(int n);
// Removes the item at a 0-based row; when it was current, the one after it
// (or before it, at the end) becomes current, and the next step forward
// stays on it. False when there is no such row.
bool playlist_remove(int row);
// Moves the item at row from so that it stands at row to (0-based).
bool playlist_move(int from, int to);
PlaylistItem* first_item();
PlaylistItem* current_item();
void set_current_item(PlaylistItem* item);
void refresh_positions();
int playlist_position();  // 1-based position of the current item, 0 when empty
int playlist_length();
int playlist_last_direction();
// The current item's file name, empty when there is none.
std::string current_file_name();
// The list window's lines, "%04.4d*%s (%s)" for the current item.
std::vector<std::string> playlist_lines();
// Lines for the debug window after a drop: "+" before the first item, "*"
// before the current one.
std::vector<std::string> playlist_dump_lines();
// Empties the list (tests only: the program never removes items).
void playlist_clear_for_tests();

// Title of a song file, empty when unknown; replaced when the song readers are linked.
extern std::function<std::string(const char*)> playlist_title_lookup;
// Expands one name into song names; the default lists the songs of a folder
// and leaves every other name as it is.
extern std::function<std::vector<std::string>(const char*)> playlist_expand_name;
// Redraws the list window; set by the GUI.
extern std::function<void()> refresh_list_window_hook;
void refresh_list_window();
