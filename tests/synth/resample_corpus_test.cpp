// Real patch files of the shared corpus looped through the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "instruments/instrum.h"
#include "instruments/patch_loader.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/synth_signal.h"

namespace {

// Returns the whole file as bytes, or an empty vector when it cannot be opened.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The largest step the sample's own data takes inside its loop, the seam from
// the loop end back to the loop start included.
int32_t own_loop_step(const Sample& s) {
  const int32_t from = s.loop_from >> 12, to = s.loop_to >> 12;
  // The loop end is exclusive: the frame played after to - 1 is from, so this pair is the seam.
  int32_t m = std::abs(s.pcm[to - 1] - s.pcm[from]);
  for (int32_t i = from; i + 1 < to; ++i) m = std::max(m, std::abs(s.pcm[i + 1] - s.pcm[i]));
  return m;
}

TEST(ResamplerCorpus, PatchLoopsPlayWithoutAStepLargerThanTheirOwn) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set: no corpus patches to loop";
  TestPlayMode mode{44100};
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "pat" / "Tone_000")) {
    if (entry.path().extension() != ".pat") continue;
    const std::vector<uint8_t> bytes = read_file(entry.path());
    Instrument* ip = load_patch_from_memory(instrument_banks, bytes.data(), bytes.size(), entry.path().c_str(), -1, -1, -1, 0, 0, 0);
    ASSERT_NE(ip, nullptr) << entry.path();
    for (int k = 0; k < ip->sample_count; ++k) {
      const Sample& s = ip->sample_list[k];
      // A rate of 0 marks data already resampled, which is handed out directly, and ping-pong
      // loops turn round instead of jumping back to the start.
      if (!(s.flags & SAMPLE_LOOP) || (s.flags & SAMPLE_PINGPONG) || s.rate == 0) continue;
      if ((s.loop_to >> 12) - (s.loop_from >> 12) < 2) continue;
      const int32_t own = own_loop_step(s);
      for (const double speed : {0.5, 1.0, 1.4983, 2.0}) {
        reset_voices(synth_engine);
        Voice& vp = synth_engine.voice[0];
        vp = Voice{};
        vp.state = V_PLAYING;
        vp.sample = &s;
        vp.increment = static_cast<int32_t>(4096 * speed);
        vp.position = s.loop_from;  // start inside the loop: only loop data and the seam are heard
        synth_engine.highest_voice = 1;
        std::vector<int32_t> out;
        // About three passes of the loop plus 8192 outputs: 1000 frames at speed 0.5 give 6000 +
        // 8192 = 14192. Whole blocks are pulled, so the result may run past that.
        const int32_t total = static_cast<int32_t>(3.0 * ((s.loop_to - s.loop_from) >> 12) / speed) + 8192;
        while (static_cast<int32_t>(out.size()) < total && vp.state != V_IDLE) {
          int32_t n = 4096;
          const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
          out.insert(out.end(), p, p + n);
        }
        // One output step can cover several source steps, so the limit grows with the speed
        // rounded up. With an own step of 300 at speed 1.4983 it is 300 * 2 + 2 = 602, the 2 being
        // room for rounding.
        EXPECT_LE(largest_step(out), own * std::max(1.0, std::ceil(speed)) + 2)
            << entry.path().filename() << " sample " << k << " at speed " << speed;
        ++checked;
      }
    }
    free_instrument(instrument_banks, ip);
  }
  // Voice 0 still points at a sample of the instrument freed last.
  reset_voices(synth_engine);
  // Fails when the folder held no usable loop, since the test would otherwise pass without
  // comparing anything.
  EXPECT_GT(checked, 0);
}

}  // namespace
