/* Written only against the installed header and pkg-config: renders a song
 * through libzanthorp the way another program would, and checks what the
 * library promises. Usage: installed_render soundfont song out.raw
 * Writes the song's 16-bit render to out.raw for the caller to compare. */
#include <zanthorp/zanthorp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

static int messages = 0;
static void count_message(void* user, int kind, const char* text) {
  (void)kind;
  (void)text;
  (*(int*)user)++;
}

/* The whole song, in pieces of an odd size, into a growing buffer. */
static int16_t* render_all(zanthorp_synth* s, long* frames_out) {
  long cap = 1 << 16, n = 0;
  int16_t* all = malloc((size_t)cap * 2 * sizeof(int16_t));
  for (;;) {
    if (n + 1000 > cap) {
      cap *= 2;
      all = realloc(all, (size_t)cap * 2 * sizeof(int16_t));
    }
    long got = zanthorp_render_s16(s, all + n * 2, 1000);
    if (got <= 0) {
      CHECK(got == 0);
      break;
    }
    n += got;
  }
  *frames_out = n;
  return all;
}

static long peak(const int16_t* v, long values) {
  long p = 0;
  for (long i = 0; i < values; i++) {
    long a = v[i] < 0 ? -(long)v[i] : v[i];
    if (a > p) p = a;
  }
  return p;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: installed_render soundfont song out.raw\n");
    return 2;
  }
  CHECK(strlen(zanthorp_version()) > 0);

  zanthorp_synth* bad = NULL;
  CHECK(zanthorp_create_from_soundfont(&bad, "/nonexistent/bank.sf2", NULL) == ZANTHORP_ERR_INSTRUMENTS);
  CHECK(bad == NULL);
  CHECK(strlen(zanthorp_last_error(NULL)) > 0);

  zanthorp_settings settings;
  memset(&settings, 0, sizeof settings);
  settings.rate = 44100;
  settings.message = count_message;
  settings.message_user = &messages;
  zanthorp_synth* s = NULL;
  int r = zanthorp_create_from_soundfont(&s, argv[1], &settings);
  CHECK(r == ZANTHORP_OK);
  if (r != ZANTHORP_OK) {
    fprintf(stderr, "create: %s\n", zanthorp_last_error(NULL));
    return 1;
  }
  CHECK(zanthorp_rate(s) == 44100);
  CHECK(zanthorp_song_length(s) == ZANTHORP_ERR_NO_SONG);

  CHECK(zanthorp_load_file(s, "/nonexistent/song.mid") == ZANTHORP_ERR_SONG);
  CHECK(strlen(zanthorp_last_error(s)) > 0);

  CHECK(zanthorp_load_file(s, argv[2]) == ZANTHORP_OK);
  long length = zanthorp_song_length(s);
  CHECK(length > 44100);
  long frames = 0;
  int16_t* first = render_all(s, &frames);
  CHECK(frames >= length); /* the end rings out after the last event */
  CHECK(zanthorp_position(s) == frames);
  CHECK(peak(first, frames * 2) > 1000);

  FILE* out = fopen(argv[3], "wb");
  CHECK(out != NULL);
  if (out) {
    fwrite(first, sizeof(int16_t), (size_t)frames * 2, out);
    fclose(out);
  }

  /* Sought back to the start, the song renders the same again. */
  CHECK(zanthorp_seek(s, 0) == ZANTHORP_OK);
  long again_frames = 0;
  int16_t* again = render_all(s, &again_frames);
  CHECK(again_frames == frames);
  CHECK(again_frames == frames && memcmp(first, again, (size_t)frames * 4) == 0);
  free(again);

  /* From memory: the same bytes, the same sound. */
  FILE* in = fopen(argv[2], "rb");
  CHECK(in != NULL);
  if (in) {
    static unsigned char bytes[1 << 20];
    size_t size = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    CHECK(zanthorp_load_memory(s, bytes, size, "song.mid") == ZANTHORP_OK);
    long mem_frames = 0;
    int16_t* mem = render_all(s, &mem_frames);
    CHECK(mem_frames == frames && memcmp(first, mem, (size_t)frames * 4) == 0);
    free(mem);
  }

  /* A seek into the middle: the position follows and the rest is shorter. */
  CHECK(zanthorp_seek(s, length / 2) == ZANTHORP_OK);
  CHECK(zanthorp_position(s) == length / 2);
  long rest = 0;
  int16_t* rest_sound = render_all(s, &rest);
  CHECK(rest > 0 && rest < frames);
  /* The same seek made during the ring-out after the last event, and made
   * in the middle of the song, give the same sound. */
  static int16_t piece[2 * 4000];
  CHECK(zanthorp_seek(s, 0) == ZANTHORP_OK);
  while (zanthorp_position(s) < length + 2000 && zanthorp_render_s16(s, piece, 4000) > 0) {
  }
  CHECK(zanthorp_seek(s, length / 2) == ZANTHORP_OK);
  long rest_again = 0;
  int16_t* again_sound = render_all(s, &rest_again);
  CHECK(rest_again == rest && memcmp(rest_sound, again_sound, (size_t)rest * 4) == 0);
  CHECK(zanthorp_seek(s, length / 4) == ZANTHORP_OK);
  CHECK(zanthorp_render_s16(s, piece, 4000) == 4000);
  CHECK(zanthorp_seek(s, length / 2) == ZANTHORP_OK);
  free(again_sound);
  again_sound = render_all(s, &rest_again);
  CHECK(rest_again == rest && memcmp(rest_sound, again_sound, (size_t)rest * 4) == 0);
  free(again_sound);
  free(rest_sound);

  /* Direct play without a song: a note sounds, and silence after its release. */
  CHECK(zanthorp_unload(s) == ZANTHORP_OK);
  CHECK(zanthorp_seek(s, 0) == ZANTHORP_ERR_NO_SONG);
  static int16_t live[44100 * 2];
  CHECK(zanthorp_program_change(s, 0, 0) == ZANTHORP_OK);
  CHECK(zanthorp_control_change(s, 0, 7, 127) == ZANTHORP_OK);
  CHECK(zanthorp_note_on(s, 0, 60, 110) == ZANTHORP_OK);
  CHECK(zanthorp_render_s16(s, live, 22050) == 22050);
  long sounding = peak(live, 22050 * 2);
  CHECK(sounding > 500);
  CHECK(zanthorp_pitch_bend(s, 0, 12000) == ZANTHORP_OK);
  CHECK(zanthorp_note_off(s, 0, 60) == ZANTHORP_OK);
  static const uint8_t gs_reset[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
  CHECK(zanthorp_sysex(s, gs_reset, sizeof gs_reset) == ZANTHORP_OK);
  CHECK(zanthorp_render_s16(s, live, 44100) == 44100);
  CHECK(zanthorp_render_s16(s, live, 44100) == 44100);
  CHECK(peak(live + 44100, 44100) < sounding / 10);

  /* Volume: half the level gives a quieter note. */
  CHECK(zanthorp_set_volume(s, 900) == ZANTHORP_ERR_ARGUMENT);
  CHECK(zanthorp_set_volume(s, 25) == ZANTHORP_OK);
  CHECK(zanthorp_note_on(s, 0, 60, 110) == ZANTHORP_OK);
  CHECK(zanthorp_render_s16(s, live, 22050) == 22050);
  CHECK(peak(live, 22050 * 2) < sounding * 6 / 10);

  CHECK(zanthorp_note_on(s, 40, 60, 100) == ZANTHORP_ERR_ARGUMENT);
  CHECK(zanthorp_render_s16(NULL, live, 10) == ZANTHORP_ERR_ARGUMENT);

  zanthorp_destroy(s);
  free(first);
  if (failures == 0) printf("installed_render: %ld frames, all checks passed\n", frames);
  return failures == 0 ? 0 : 1;
}
