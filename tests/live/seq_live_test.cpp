// The live synthesizer on the ALSA sequencer, through the real zanthorp
// recording into a WAVE file: a client of ours connects to the port
// "Zanthorp", plays a note and then a held one, and disconnects. The first
// note sounds for as long as it was held, in tune; the disconnection
// releases the held one. Skipped where the sequencer device does not exist.
#include <gtest/gtest.h>

#ifdef ZANTHORP_TEST_ALSA
#include <alsa/asoundlib.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/live/live_server.h"
#include "tests/support/config_fixture.h"
#include "tests/support/program_render.h"
#include "tests/support/synth_signal.h"

namespace {

#ifdef ZANTHORP_TEST_ALSA

constexpr int kRate = 48000;

double rms(const std::vector<float>& x, double from_s, double to_s) {
  const size_t a = static_cast<size_t>(std::max(0.0, from_s) * kRate);
  const size_t b = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  double s = 0;
  for (size_t i = a; i < b; i++) s += double(x[i]) * x[i];
  return b > a ? std::sqrt(s / double(b - a)) : 0;
}

TEST(SeqLive, ANoteSoundsAsLongAsItIsHeldAndADisconnectionReleasesTheHeldOne) {
  if (!std::filesystem::exists("/dev/snd/seq"))
    GTEST_SKIP() << "/dev/snd/seq does not exist (no ALSA sequencer here): no sequencer test";
  const std::string bin = live_test::zanthorp_program();
  if (bin.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
  testing_support::ScratchDir dir;
  const std::string out = dir.path() + "/out.wav", log = dir.path() + "/log";
  const pid_t pid = live_test::spawn(
      {bin, "-c", live_test::write_sine_configuration(dir.path()), "-Ow", "-o", out, "--live", "alsa"}, log);
  ASSERT_GT(pid, 0);
  std::smatch m;
  std::string text;
  for (int i = 0; i < 200; i++) {
    text = live_test::read_text(log);
    if (std::regex_search(text, m, std::regex("sequencer port (\\d+):(\\d+)"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(m.empty()) << text;
  const int client = std::stoi(m[1]), port = std::stoi(m[2]);
  snd_seq_t* seq = nullptr;
  ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
  const int ours = snd_seq_create_simple_port(seq, "probe", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(ours, 0);
  ASSERT_EQ(snd_seq_connect_to(seq, ours, client, port), 0);
  auto send = [&](bool on, int note) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, ours);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    if (on)
      snd_seq_ev_set_noteon(&ev, 0, note, 110);
    else
      snd_seq_ev_set_noteoff(&ev, 0, note, 0);
    snd_seq_event_output_direct(seq, &ev);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](double s) { std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(s * 1e6))); };
  at(0.3);
  send(true, 69);
  at(0.8);
  send(false, 69);
  at(1.5);
  send(true, 69);  // held ...
  at(2.0);
  snd_seq_disconnect_to(seq, ours, client, port);  // ... until we go
  at(3.0);
  snd_seq_close(seq);
  ASSERT_EQ(live_test::stop(pid), 0);
  testing_support::Audio audio;
  ASSERT_TRUE(testing_support::read_wav(out, &audio)) << live_test::read_text(log);
  const std::vector<double> on = testing_support::onsets(audio);
  ASSERT_EQ(on.size(), 2u);
  // Held 0.5 s: sounding through it, in tune, released after it.
  const double level = rms(audio.mono, on[0] + 0.1, on[0] + 0.4);
  EXPECT_GT(level, 0.01);
  std::vector<int32_t> held;
  for (size_t i = static_cast<size_t>((on[0] + 0.05) * kRate); i < static_cast<size_t>((on[0] + 0.45) * kRate); i++)
    held.push_back(static_cast<int32_t>(audio.mono[i] * 32768));
  EXPECT_NEAR(cents(measured_frequency(held, kRate), 440.0), 0.0, 1.0);
  EXPECT_LT(rms(audio.mono, on[0] + 0.85, on[0] + 0.95), level * 0.01);
  // The second note: released by the disconnection half a second after it began.
  EXPECT_NEAR(on[1] - on[0], 1.2, 0.05);
  EXPECT_LT(rms(audio.mono, on[1] + 0.85, on[1] + 0.95), level * 0.01);
}

#else

TEST(SeqLive, Skipped) { GTEST_SKIP() << "built without ALSA (ZANTHORP_ALSA=OFF): no sequencer test"; }

#endif

}  // namespace
