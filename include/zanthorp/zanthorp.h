/* Zanthorp as a library: a software MIDI synthesizer that plays Standard
 * MIDI Files, karaoke and Recomposer songs and MOD modules from SoundFont
 * banks and GF1 patches, rendering into the caller's buffers.
 *
 * Threading: every synthesizer runs its engine on a thread of its own; the
 * functions below hand their work to it and wait. One synthesizer may be used
 * by one thread at a time (calls on the same handle from two threads at once
 * must be serialised by the caller); different synthesizers may be used from
 * different threads at the same time.
 *
 * Errors: functions returning int give ZANTHORP_OK (0) or a negative
 * ZANTHORP_ERR_* code; zanthorp_last_error() says what went wrong. Nothing is
 * written to standard output or standard error: messages go to the callback
 * given at creation, when there is one.
 */
#ifndef ZANTHORP_ZANTHORP_H
#define ZANTHORP_ZANTHORP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZANTHORP_API __attribute__((visibility("default")))
#else
#define ZANTHORP_API
#endif

typedef struct zanthorp_synth zanthorp_synth;

enum {
  ZANTHORP_OK = 0,
  ZANTHORP_ERR_ARGUMENT = -1,   /* a null handle or pointer, a value out of range */
  ZANTHORP_ERR_INSTRUMENTS = -2, /* the configuration or SoundFont could not be read */
  ZANTHORP_ERR_SONG = -3,       /* the song could not be opened or read */
  ZANTHORP_ERR_NO_SONG = -4,    /* the call needs a loaded song */
  ZANTHORP_ERR_MEMORY = -5,
  ZANTHORP_ERR_ENGINE = -6      /* the engine thread could not start */
};

/* Message kinds passed to the callback. */
enum {
  ZANTHORP_MSG_INFO = 0,
  ZANTHORP_MSG_WARNING = 1,
  ZANTHORP_MSG_ERROR = 2,
  ZANTHORP_MSG_FATAL = 3,
  ZANTHORP_MSG_TEXT = 8 /* song texts and lyrics */
};

/* Called on the synthesizer's engine thread, one line of text (no newline). */
typedef void (*zanthorp_message_fn)(void* user, int kind, const char* text);

/* Creation settings; zero them, then set what you need. */
typedef struct zanthorp_settings {
  int rate;                     /* output rate in Hz, 4000..192000; 0: 44100 */
  int verbosity;                /* 0 normal .. 4; messages below it are not passed */
  zanthorp_message_fn message;  /* null: messages are dropped */
  void* message_user;
} zanthorp_settings;

/* The library's version text ("0.1.0"). */
ZANTHORP_API const char* zanthorp_version(void);

/* A synthesizer whose instruments come from a configuration file (the
 * command-line player's -c). settings may be null for the defaults. */
ZANTHORP_API int zanthorp_create_from_config(zanthorp_synth** out, const char* config_path,
                                             const zanthorp_settings* settings);
/* A synthesizer playing every program from one SoundFont bank. */
ZANTHORP_API int zanthorp_create_from_soundfont(zanthorp_synth** out, const char* soundfont_path,
                                                const zanthorp_settings* settings);
/* Stops the engine thread and frees everything; null is allowed. */
ZANTHORP_API void zanthorp_destroy(zanthorp_synth* synth);

/* What the last failing call on this handle said; "" when nothing failed.
 * Valid until the next call on the handle. A null handle gives the text of
 * the last failed creation on the calling thread. */
ZANTHORP_API const char* zanthorp_last_error(const zanthorp_synth* synth);

/* Loads a song (SMF, RIFF MIDI, karaoke, Recomposer, MOD; compressed and
 * archived files as the player opens them) and positions at its start. The
 * previous song, if any, is dropped. */
ZANTHORP_API int zanthorp_load_file(zanthorp_synth* synth, const char* path);
/* The same from memory; the bytes are copied. name (may be null) is used for
 * messages and to tell the kind of file by its extension. */
ZANTHORP_API int zanthorp_load_memory(zanthorp_synth* synth, const void* data, size_t size, const char* name);
/* Drops the song; rendering then plays only the events sent directly. */
ZANTHORP_API int zanthorp_unload(zanthorp_synth* synth);

/* Renders up to frames frames of interleaved stereo into out (2 * frames
 * values). With a song loaded, the song plays on from the position, its end
 * ringing out; the result is the number of frames written, fewer than asked
 * only at the end of the song (0 after it). Without a song, exactly frames
 * frames of what the direct events play. Negative: an error code. */
ZANTHORP_API long zanthorp_render_s16(zanthorp_synth* synth, int16_t* out, long frames);
/* The same as floats, full scale at +-1.0 (not clipped). */
ZANTHORP_API long zanthorp_render_float(zanthorp_synth* synth, float* out, long frames);

/* Moves the song to a frame (0 is the start); at or past its length the song
 * has ended. */
ZANTHORP_API int zanthorp_seek(zanthorp_synth* synth, long frame);
/* The song's length in frames (its last event; the ring-out after it is
 * not counted); negative without a song. */
ZANTHORP_API long zanthorp_song_length(zanthorp_synth* synth);
/* Frames rendered since the start of the song (or of the direct play). */
ZANTHORP_API long zanthorp_position(zanthorp_synth* synth);
/* The output rate in Hz. */
ZANTHORP_API int zanthorp_rate(zanthorp_synth* synth);

/* Direct events, applied before the next rendered frame. channel 0..15
 * (16..31 for the second port), other values 0..127. */
ZANTHORP_API int zanthorp_note_on(zanthorp_synth* synth, int channel, int key, int velocity);
ZANTHORP_API int zanthorp_note_off(zanthorp_synth* synth, int channel, int key);
ZANTHORP_API int zanthorp_control_change(zanthorp_synth* synth, int channel, int controller, int value);
ZANTHORP_API int zanthorp_program_change(zanthorp_synth* synth, int channel, int program);
/* value 0..16383, 8192 the centre. */
ZANTHORP_API int zanthorp_pitch_bend(zanthorp_synth* synth, int channel, int value);
/* A complete message from F0 to F7 (GS/XG resets, master volume, drum parts). */
ZANTHORP_API int zanthorp_sysex(zanthorp_synth* synth, const uint8_t* data, size_t size);

/* Output level in percent, 0..800 (100 the player's default). */
ZANTHORP_API int zanthorp_set_volume(zanthorp_synth* synth, int percent);

/* The sample data every synthesizer of the process holds together: loaded
 * samples are shared, read-only, by all synthesizers that load the same file
 * with the same options and output rate, and counted here once. Copies are
 * decoded patch samples and SoundFont samples held in memory; mapped files
 * are SoundFont files played in place. Any thread may ask. */
typedef struct zanthorp_sample_memory {
  unsigned long long copies, copy_bytes;
  unsigned long long mapped_files, mapped_bytes;
} zanthorp_sample_memory;
ZANTHORP_API void zanthorp_shared_samples(zanthorp_sample_memory* out);

#ifdef __cplusplus
}
#endif

#endif /* ZANTHORP_ZANTHORP_H */
