/*
 * Opens files through the input-file layer, refuses each song with a reported error and a null
 * list, and frees event lists.
 */
#include "midi/song.h"

#include <cstdlib>

#include "ctl/control_mode.h"
#include "streams/input_file.h"

InputFile* open_song_file(const char* name, int decompress, int noise) {
  return open_input_file(name, decompress, noise);
}

MidiEventList* read_song(InputFile*, const char* name) {
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: not read (no song readers yet)", name);
  return nullptr;
}

void free_event_list(MidiEventList* list) {
  if (list == nullptr) return;
  // The array goes first, since its pointer lives in the list.
  std::free(list->events);
  std::free(list);
}

int current_song_kind() { return 0; }
