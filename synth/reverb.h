// The reverb that runs on the mixed buffer: integer delay lines with a
// low-passed feedback path per side, fed either by the mix itself (-r) or,
// with reverb control (-E r), by per-channel sends whose level comes from
// controller 91. Channels with the same level share one send buffer.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/channel.h"

struct SynthEngine;  // synth/synth_engine.h: the channel sends hang on its channels

// A channel's send record; Channel::reverb_send points here while the
// channel's level is non-zero and reverb control is on.
struct ReverbSend {
  int32_t active_since;  // render position + 1 of the last sound; 0 = idle
  int32_t level;         // 0..127
  int32_t group;         // the channel whose buffer this one mixes into
};

// Values one send or dry buffer holds: one block of stereo frames.
constexpr int32_t kReverbBufferValues = 8192;
// Highest output rate the delay lines have room for.
constexpr int32_t kReverbMaxRate = 65000;

// Send level curve, level 0..127 to gain.
extern const double send_gain[128];

// The network's shape: four integer delay lines per side (early
// reflection, cross feed, feedback, output), room for the highest rate.
constexpr int kReverbLineCount = 4;
constexpr int32_t kReverbLineCapacity = static_cast<int32_t>(kReverbMaxRate * 35.0 * 0.001) + 1;

struct ReverbSide {
  int32_t line[kReverbLineCount][kReverbLineCapacity];
  int32_t lp;  // low-pass of the feedback path
  int32_t hp;  // input filter
};

// One reverb's whole state: its lines, filters, send and dry buffers, the
// channels' send records and the scratch buffers it allocates on first use
// (reverb_release gives them back; the record is not copied, so two never
// share them). Every function below works on the record it is given.
struct Reverb {
  Reverb() = default;
  Reverb(const Reverb&) = delete;
  Reverb& operator=(const Reverb&) = delete;

  ReverbSide sides[2] = {};
  int32_t line_length[kReverbLineCount] = {1, 1, 1, 1};
  int32_t line_index[kReverbLineCount] = {};
  int32_t cross_feed = 0;  // from one side's cross line to the next side's low-pass
  int32_t send_buffer[kReverbBufferValues] = {};
  int32_t dry_buffer[kReverbBufferValues] = {};

  ReverbSend records[kChannelCount] = {};
  bool groups_dirty = true;
  // Set once every line, filter state and the cross feed have settled to 0
  // while the input was silent: silent input then gives silent output with
  // no change of state (the line positions do not matter when every value
  // is 0), so the network is skipped until sound arrives.
  bool network_silent = true;
  int32_t* channel_scratch = nullptr;  // kChannelCount buffers of kReverbBufferValues
  int32_t* voice_scratch = nullptr;    // one buffer of kReverbBufferValues
  // Set when a voice added to the dry or send buffer in this render.
  bool voice_sent = false;
};

// Clears every line, filter state and buffer; sets the line lengths for rate.
void reverb_reset(Reverb& reverb, int32_t rate);
// Gives back the scratch buffers (an engine that ends before the process).
void reverb_release(Reverb& reverb);
// The channel's level from controller 91: the record goes idle and the
// groups are recomputed before the next render. Under reverb control the
// channel then sends at exactly that level, 0 being dry.
void set_reverb_level(SynthEngine& eng, int channel, int level);
// Controller resets: the channel has no level of its own again and its
// voices go with the mix, which is sent at the mix's own level.
void clear_reverb_level(SynthEngine& eng, int channel);
// Groups channels of equal non-zero level (done lazily before a render).
void compute_reverb_groups(SynthEngine& eng);
// The channel's record becomes active at the note-on that starts its voices.
void reverb_note_started(SynthEngine& eng, int channel);
// Every record idle (after a seek); levels stay.
void reverb_mark_all_idle(Reverb& reverb);
// True once the network has rung out to exact silence (integer lines
// settle to 0) and no input has arrived since.
bool reverb_settled(const Reverb& reverb);
// The record of a channel (tests and the renderer).
ReverbSend* reverb_record(Reverb& reverb, int channel);

// Adds values of buffer to the dry buffer and, scaled by send_gain[level],
// to the send buffer.
void reverb_send_add(Reverb& reverb, const int32_t* buffer, int32_t values, int level);
// Stereo with reverb control: replaces buffer with the wet send plus 0.7 of
// the dry signal, then clears the send and dry buffers.
void reverb_run_sends(Reverb& reverb, int32_t* buffer, int32_t values);
// Stereo without reverb control: the mix itself feeds the reverb.
void reverb_run_stereo(Reverb& reverb, int32_t* buffer, int32_t frames);
// Mono output with -r.
void reverb_run_mono(Reverb& reverb, int32_t* buffer, int32_t values);

// Voices with sends of their own (SoundFont voices under reverb control)
// mix into this scratch buffer (2 * count values, cleared) and hand it to
// reverb_voice_add, which puts it in the dry buffer only and amount (0..1)
// of it in the send buffer.
int32_t* reverb_voice_scratch(Reverb& reverb, int32_t count);
void reverb_voice_add(Reverb& reverb, const int32_t* buffer, int32_t values, double amount);

// Called by render_samples: the target buffer of each channel's voices for
// the next count frames (null = the mix buffer), the scratch buffers cleared.
// Stereo only. Returns false when no channel sends on its own.
bool reverb_prepare_channel_buffers(SynthEngine& eng, int32_t count, int32_t* targets[32]);
// After mixing: sends every group buffer, ages the records of channels that
// did not sound, and runs the reverb into mix (count stereo frames).
// sounded: bit n set when channel n mixed a voice in this render.
void reverb_finish_render(SynthEngine& eng, int32_t* mix, int32_t count, uint32_t sounded, int32_t render_position,
                          int32_t rate);
