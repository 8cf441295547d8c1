/*
 * Adds reverberation to blocks of 32-bit audio with a two-sided network of delay lines, either
 * over the whole mix in place or fed by separate channel and voice sends. For the sends,
 * reverb_prepare_channel_buffers hands out group buffers before channels are mixed;
 * reverb_finish_render then gathers them and the mix into the dry and send buffers, runs the
 * network and overwrites the mix. Both sides share cross_feed and the line indexes, so their steps
 * must alternate, with one index advance per frame. network_silent lets silent blocks skip the
 * network once its state has drained to zero.
 */
#include "synth/reverb.h"

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/settings.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"

// Send gain by level 0..127, not a straight line: level 0 gives 0, level 64 gives 0.7, and levels
// from 122 up give 1.
const double send_gain[128] = {
    0,    0.01, 0.02, 0.04, 0.05, 0.06, 0.07, 0.08, 0.1,  0.11, 0.12, 0.13, 0.14, 0.16, 0.17, 0.18,
    0.19, 0.2,  0.22, 0.23, 0.24, 0.25, 0.26, 0.27, 0.29, 0.3,  0.31, 0.32, 0.33, 0.34, 0.35, 0.37,
    0.38, 0.39, 0.4,  0.41, 0.42, 0.43, 0.44, 0.45, 0.46, 0.48, 0.49, 0.5,  0.51, 0.52, 0.53, 0.54,
    0.55, 0.56, 0.57, 0.58, 0.59, 0.6,  0.61, 0.62, 0.63, 0.64, 0.64, 0.65, 0.66, 0.67, 0.68, 0.69,
    0.7,  0.71, 0.72, 0.72, 0.73, 0.74, 0.75, 0.76, 0.76, 0.77, 0.78, 0.79, 0.79, 0.8,  0.81, 0.82,
    0.82, 0.83, 0.84, 0.84, 0.85, 0.86, 0.86, 0.87, 0.87, 0.88, 0.89, 0.89, 0.9,  0.9,  0.91, 0.91,
    0.92, 0.92, 0.93, 0.93, 0.94, 0.94, 0.94, 0.95, 0.95, 0.95, 0.96, 0.96, 0.96, 0.97, 0.97, 0.97,
    0.98, 0.98, 0.98, 0.98, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99, 1,    1,    1,    1,    1,    1,
};

namespace {

// The level the mix itself is sent with under reverb control (gain 0.61).
constexpr int kMixSendLevel = 54;
constexpr int kLineCount = kReverbLineCount;
// Line lengths in milliseconds: early reflection, cross feed, feedback, output.
constexpr double kLineMsec[kLineCount] = {5.3, 10.5, 35.0, 20.5};
// Indexes of the lines in every per-line array; their order must match kLineMsec.
enum { kShort = 0, kCross = 1, kFeedback = 2, kOutput = 3 };
constexpr int32_t kLineCapacity = kReverbLineCapacity;
using Side = ReverbSide;

// Sums of many loud voices can leave the 32-bit range in the filters; clamp
// instead of wrapping.
inline int32_t to_int32(double x) {
  // The range is tested before the cast because converting an out-of-range double to int32_t is
  // undefined.
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  // The cast truncates toward zero, so a decaying value ends at exactly 0 (1 * 0.45 becomes 0).
  // state_zero relies on that to see the tail end.
  return static_cast<int32_t>(x);
}

// One step of one side's network for input a; returns the wet value.
// sign: -1 on the left, +1 on the right (the sides' early reflections are of
// opposite phase, which widens the image).
inline int32_t side_step(Reverb& rv, Side& s, int32_t a, double g, int sign) {
  int32_t* const short_line = s.line[kShort];
  int32_t* const cross_line = s.line[kCross];
  int32_t* const feedback_line = s.line[kFeedback];
  int32_t* const output_line = s.line[kOutput];
  const int32_t i_short = rv.line_index[kShort], i_cross = rv.line_index[kCross];
  const int32_t i_feedback = rv.line_index[kFeedback], i_output = rv.line_index[kOutput];

  // Low-pass whose weights sum to 1, fed by this side's feedback line and the cross_feed left by
  // the previous call, which was for the other side.
  s.lp = to_int32(s.lp * 0.45 + (static_cast<double>(feedback_line[i_feedback]) + rv.cross_feed) * 0.55);
  const int32_t wet = output_line[i_output];
  const int32_t v = short_line[i_short];
  // Each slot is read before it is overwritten at the same index, which makes a line delay by
  // line_length frames. The value leaving the short line goes on into the output line.
  output_line[i_output] = v;
  short_line[i_short] = sign < 0 ? -s.lp : s.lp;
  // High-pass: for a steady input of 100 from rest, m runs 50, 25, 12 while hp runs -50, -75, -88,
  // so a constant offset dies out.
  const int32_t m = to_int32((static_cast<double>(s.hp) + a) * 0.5);
  s.hp = to_int32(static_cast<double>(m) - a);
  // g scales what recirculates and so sets how long the tail lasts; the input itself enters here
  // inverted, at 0.15.
  feedback_line[i_feedback] = to_int32((v - a * 0.15) * g);
  // Hands this side's delayed input to the next call: left feeds right within the frame, right
  // feeds left in the next frame.
  rv.cross_feed = cross_line[i_cross];
  cross_line[i_cross] = m;
  return wet;
}

bool all_zero(const int32_t* x, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (x[i] != 0) return false;
  return true;
}

// Scans only the line_length values in use, as the indexes never reach the rest.
bool state_zero(const Reverb& rv) {
  if (rv.cross_feed != 0) return false;
  for (const Side& s : rv.sides) {
    if (s.lp != 0 || s.hp != 0) return false;
    for (int k = 0; k < kLineCount; k++)
      if (!all_zero(s.line[k], rv.line_length[k])) return false;
  }
  return true;
}

inline void advance_indexes(Reverb& rv) {
  for (int k = 0; k < kLineCount; k++)
    if (++rv.line_index[k] >= rv.line_length[k]) rv.line_index[k] = 0;
}

}  // namespace


// Clears the audio state and sizes the lines for the rate; channel records, groups and scratch
// buffers stay as they are.
void reverb_reset(Reverb& rv, int32_t rate) {
  std::memset(rv.sides, 0, sizeof rv.sides);
  std::memset(rv.line_index, 0, sizeof rv.line_index);
  rv.cross_feed = 0;
  rv.network_silent = true;
  rv.voice_sent = false;
  std::memset(rv.send_buffer, 0, sizeof rv.send_buffer);
  std::memset(rv.dry_buffer, 0, sizeof rv.dry_buffer);
  for (int k = 0; k < kLineCount; k++) {
    // At a rate of 44100 the four lengths come out as 233, 463, 1543 and 904 frames.
    int32_t n = static_cast<int32_t>(static_cast<double>(rate) * kLineMsec[k] * 0.001);
    // Rates beyond the lines' room use the longest lines there is room for;
    // a line always has at least one value.
    if (n > kLineCapacity) n = kLineCapacity;
    if (n < 1) n = 1;
    rv.line_length[k] = n;
  }
}

// Reports the flag left by the last reset or run; it does not scan the lines itself.
bool reverb_settled(const Reverb& rv) { return rv.network_silent; }

ReverbSend* reverb_record(Reverb& rv, int ch) { return ch >= 0 && ch < kChannelCount ? &rv.records[ch] : nullptr; }

// A channel's reverb_send says that it sends; what it sends with is the
// record of the reverb a function is given, so one reverb never reads
// another's through the pointer.
void set_reverb_level(SynthEngine& eng, int ch, int level) {
  Reverb& rv = eng.reverb;
  if (ch < 0 || ch >= kChannelCount) return;
  if (level < 0) level = 0;
  if (level > 127) level = 127;
  ReverbSend& r = rv.records[ch];
  // Zero means idle: the channel gets no buffer of its own until reverb_note_started sets a start.
  r.active_since = 0;
  r.level = level;
  r.group = ch;
  rv.groups_dirty = true;
  // The level is recorded even with reverb control off, but without the pointer the channel does
  // not count as sending.
  eng.channel[ch].reverb_send = opt_reverb_control ? &r : nullptr;
}

void clear_reverb_level(SynthEngine& eng, int ch) {
  if (ch < 0 || ch >= kChannelCount) return;
  set_reverb_level(eng, ch, 0);
  // Must follow set_reverb_level, which may have just set the pointer.
  eng.channel[ch].reverb_send = nullptr;
}

// Puts sending channels of equal level under the lowest-numbered one, so they share one buffer and
// one send. With channels 2, 5 and 9 at level 40, all three get group 2.
void compute_reverb_groups(SynthEngine& eng) {
  Reverb& rv = eng.reverb;
  rv.groups_dirty = false;
  for (int c = 0; c < kChannelCount; c++) {
    rv.records[c].group = c;
    if (eng.channel[c].reverb_send == nullptr) continue;
    for (int j = 0; j < c; j++) {
      if (eng.channel[j].reverb_send != nullptr && rv.records[j].level == rv.records[c].level) {
        rv.records[c].group = j;
        break;
      }
    }
  }
}

void reverb_note_started(SynthEngine& eng, int ch) {
  Reverb& rv = eng.reverb;
  if (ch < 0 || ch >= kChannelCount || eng.channel[ch].reverb_send == nullptr) return;
  ReverbSend& r = rv.records[ch];
  // Stored plus one so that a start at position 0 differs from idle; a channel already active
  // keeps its value.
  if (r.active_since == 0) r.active_since = eng.render_position + 1;
}

void reverb_mark_all_idle(Reverb& rv) {
  for (ReverbSend& r : rv.records) r.active_since = 0;
}

void reverb_send_add(Reverb& rv, const int32_t* buffer, int32_t values, int level) {
  if (values > kReverbBufferValues) values = kReverbBufferValues;
  const double gain = send_gain[level & 127];
  int32_t* const dry_buffer = rv.dry_buffer;
  int32_t* const send_buffer = rv.send_buffer;
  for (int32_t i = 0; i < values; i++) {
    // The dry sum takes the buffer at full level whatever the send level; only the send is scaled.
    dry_buffer[i] += buffer[i];
    send_buffer[i] = to_int32(send_buffer[i] + gain * buffer[i]);
  }
}

// The pointers are nulled so that a second call does nothing and the next use allocates again.
void reverb_release(Reverb& rv) {
  std::free(rv.channel_scratch);
  std::free(rv.voice_scratch);
  rv.channel_scratch = nullptr;
  rv.voice_scratch = nullptr;
}

// Returns one shared buffer with count stereo frames zeroed, so a voice's content must be added
// before the next call wipes it.
int32_t* reverb_voice_scratch(Reverb& rv, int32_t count) {
  if (rv.voice_scratch == nullptr)
    rv.voice_scratch = static_cast<int32_t*>(guarded_malloc(sizeof(int32_t) * kReverbBufferValues));
  const int32_t values = count * 2 > kReverbBufferValues ? kReverbBufferValues : count * 2;
  std::memset(rv.voice_scratch, 0, sizeof(int32_t) * values);
  return rv.voice_scratch;
}

void reverb_voice_add(Reverb& rv, const int32_t* buffer, int32_t values, double amount) {
  if (values > kReverbBufferValues) values = kReverbBufferValues;
  // Set even when amount is zero: the dry part alone still has to reach the output, and this keeps
  // reverb_finish_render from returning early.
  rv.voice_sent = true;
  int32_t* const dry_buffer = rv.dry_buffer;
  int32_t* const send_buffer = rv.send_buffer;
  if (amount <= 0.0) {
    for (int32_t i = 0; i < values; i++) dry_buffer[i] += buffer[i];
    return;
  }
  for (int32_t i = 0; i < values; i++) {
    dry_buffer[i] += buffer[i];
    send_buffer[i] = to_int32(send_buffer[i] + amount * buffer[i]);
  }
}

// Overwrites buffer with the wet signal plus 0.7 of the dry sum, then empties both sums for the
// next block. Anything in buffer that should be heard must have been added to the dry sum first.
void reverb_run_sends(Reverb& rv, int32_t* buffer, int32_t values) {
  if (values > kReverbBufferValues) values = kReverbBufferValues;
  int32_t* const dry_buffer = rv.dry_buffer;
  int32_t* const send_buffer = rv.send_buffer;
  const bool silent_input = all_zero(send_buffer, values);
  // With zero input and zero state every wet value would be 0, so the scaled dry sum is the full
  // result. The send buffer is already zero and needs no clearing.
  if (rv.network_silent && silent_input) {
    for (int32_t i = 0; i < values; i++) buffer[i] = to_int32(dry_buffer[i] * 0.7);
    std::memset(dry_buffer, 0, sizeof(int32_t) * values);
    return;
  }
  for (int32_t i = 0; i + 1 < values; i += 2) {
    for (int side = 0; side < 2; side++) {
      const int32_t a = to_int32(send_buffer[i + side] * 0.7);
      const int32_t wet = side_step(rv, rv.sides[side], a, 0.9, side == 0 ? -1 : 1);
      buffer[i + side] = to_int32(wet + dry_buffer[i + side] * 0.7);
    }
    advance_indexes(rv);
  }
  // The state is scanned only after a silent block; the flag turns true once the whole tail has
  // run out.
  rv.network_silent = silent_input && state_zero(rv);
  std::memset(send_buffer, 0, sizeof(int32_t) * values);
  std::memset(dry_buffer, 0, sizeof(int32_t) * values);
}

void reverb_run_stereo(Reverb& rv, int32_t* buffer, int32_t frames) {
  // Tested before the loop, which replaces the input in place.
  const bool silent_input = all_zero(buffer, 2 * frames);
  if (rv.network_silent && silent_input) return;
  for (int32_t f = 0; f < frames; f++) {
    for (int side = 0; side < 2; side++) {
      int32_t& x = buffer[2 * f + side];
      const int32_t a = to_int32(x * 0.7);
      x = to_int32(static_cast<double>(side_step(rv, rv.sides[side], a, 0.8, side == 0 ? -1 : 1)) + a);
    }
    advance_indexes(rv);
  }
  rv.network_silent = silent_input && state_zero(rv);
}

void reverb_run_mono(Reverb& rv, int32_t* buffer, int32_t values) {
  const bool silent_input = all_zero(buffer, values);
  if (rv.network_silent && silent_input) return;
  for (int32_t i = 0; i < values; i++) {
    const int32_t a = to_int32(buffer[i] * 0.8);
    // The left wet value is dropped, but the step must run: it supplies the cross_feed the right
    // side reads next.
    side_step(rv, rv.sides[0], a, 0.8, -1);
    const int32_t wet = side_step(rv, rv.sides[1], a, 0.8, 1);
    buffer[i] = to_int32(static_cast<double>(a) + wet);
    advance_indexes(rv);
  }
  rv.network_silent = silent_input && state_zero(rv);
}

// Gives each active sending channel its group's buffer and the others null; returns whether there
// was one. A slot holds kReverbBufferValues values, so count may be at most half that.
bool reverb_prepare_channel_buffers(SynthEngine& eng, int32_t count, int32_t* targets[32]) {
  Reverb& rv = eng.reverb;
  bool any = false;
  if (rv.groups_dirty) compute_reverb_groups(eng);
  uint32_t cleared = 0;
  for (int c = 0; c < kChannelCount; c++) {
    targets[c] = nullptr;
    const ReverbSend* r = eng.channel[c].reverb_send != nullptr ? &rv.records[c] : nullptr;
    if (r == nullptr || r->active_since == 0) continue;
    if (rv.channel_scratch == nullptr)
      rv.channel_scratch =
          static_cast<int32_t*>(guarded_malloc(sizeof(int32_t) * kReverbBufferValues * kChannelCount));
    const int g = r->group >= 0 && r->group < kChannelCount ? r->group : c;
    targets[c] = rv.channel_scratch + g * kReverbBufferValues;
    // One bit per group, so the buffer is cleared once and channels sharing it mix on top of each
    // other.
    if (!((cleared >> g) & 1u)) {
      std::memset(targets[c], 0, sizeof(int32_t) * 2 * count);
      cleared |= 1u << g;
    }
    any = true;
  }
  return any;
}

void reverb_finish_render(SynthEngine& eng, int32_t* mix, int32_t count, uint32_t sounded, int32_t render_position,
                          int32_t rate) {
  Reverb& rv = eng.reverb;
  if (opt_reverb_control) {
    uint32_t sent = 0;
    for (int c = 0; c < kChannelCount; c++) {
      ReverbSend* r = eng.channel[c].reverb_send != nullptr ? &rv.records[c] : nullptr;
      if (r == nullptr || r->active_since == 0) continue;
      const int g = r->group >= 0 && r->group < kChannelCount ? r->group : c;
      // The group's buffer holds what its channels mixed; send it once.
      if (!((sent >> g) & 1u)) {
        // The leader's level serves the whole group, since grouping requires equal levels.
        reverb_send_add(rv, rv.channel_scratch + g * kReverbBufferValues, 2 * count, rv.records[g].level);
        sent |= 1u << g;
      }
      if ((sounded >> c) & 1u)
        r->active_since = render_position + 1;
      else if (static_cast<int64_t>(render_position) + count - (r->active_since - 1) > int64_t{rate} * 3 / 2)
        r->active_since = 0;
    }
    // Nothing sent, a silent mix and a settled network: the output is the
    // silence already in the buffer.
    if (sent == 0 && !rv.voice_sent && rv.network_silent && all_zero(mix, 2 * count)) return;
    rv.voice_sent = false;
    // The mix joins the dry sum here because reverb_run_sends replaces the buffer's content.
    reverb_send_add(rv, mix, 2 * count, kMixSendLevel);
    reverb_run_sends(rv, mix, 2 * count);
  } else if (do_reverb_flag) {
    reverb_run_stereo(rv, mix, count);
  }
}
