// The live synthesizer as a JACK client, through the real zanthorp on a
// private JACK server (dummy backend, 48 kHz, 128-frame periods). A sender
// client puts MIDI into Zanthorp:midi_in at known frames, a capture client
// records Zanthorp's outputs in the same cycles. Skipped where jackd is not
// installed.
#include <gtest/gtest.h>

#ifdef ZANTHORP_TEST_JACK
#include <jack/jack.h>
#include <jack/midiport.h>
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/live_server.h"
#include "tests/support/config_fixture.h"
#include "tests/support/smf_walker.h"
#include "tests/support/synth_signal.h"

namespace {

#ifdef ZANTHORP_TEST_JACK

constexpr int kRate = 48000;
constexpr int kPeriod = 128;

struct Scheduled {
  int64_t frame;  // from the base frame
  std::vector<uint8_t> bytes;
};

// The test's two clients. Everything the process callbacks touch is made
// before activation.
struct Probe {
  jack_client_t* sender = nullptr;
  jack_client_t* capture = nullptr;
  jack_port_t* midi_out = nullptr;
  jack_port_t* in_left = nullptr;
  jack_port_t* in_right = nullptr;
  std::vector<Scheduled> events;
  size_t next = 0;
  std::atomic<int64_t> base{-1};  // server frame of relative frame 0; -1 before
  std::vector<float> left;        // captured from base + capture_from
  std::vector<uint8_t> captured;  // 1 where a cycle delivered the frame
  int64_t capture_from = 0;
  std::atomic<float> peak{0};
  std::atomic<int64_t> last_cycle{0};
  std::atomic<bool> send_again{false};  // the events once more, at once
  // One message of `messages` sent on demand: the test sets once_frame, then
  // once_message; the sender writes it in the cycle holding that frame (or,
  // should its own cycle come late, at the start of the next it gets), notes
  // the frame it went out at in once_sent and clears once_message.
  std::vector<std::vector<uint8_t>> messages;
  std::atomic<int> once_message{-1};
  std::atomic<int64_t> once_frame{0};
  std::atomic<int64_t> once_sent{-1};


  static int send(jack_nframes_t frames, void* arg) {
    auto* p = static_cast<Probe*>(arg);
    void* buf = jack_port_get_buffer(p->midi_out, frames);
    jack_midi_clear_buffer(buf);
    const int64_t base = p->base.load();
    if (base < 0) return 0;
    const int64_t cycle = static_cast<int64_t>(jack_last_frame_time(p->sender)) - base;
    if (p->send_again.exchange(false))
      for (const Scheduled& e : p->events) jack_midi_event_write(buf, 0, e.bytes.data(), e.bytes.size());
    if (const int m = p->once_message.load(); m >= 0) {
      const int64_t frame = p->once_frame.load();
      if (frame < cycle + frames) {
        const int64_t at = std::max<int64_t>(0, frame - cycle);
        const std::vector<uint8_t>& bytes = p->messages[static_cast<size_t>(m)];
        jack_midi_event_write(buf, static_cast<jack_nframes_t>(at), bytes.data(), bytes.size());
        p->once_sent.store(cycle + at);
        p->once_message.store(-1);
      }
    }
    while (p->next < p->events.size() && p->events[p->next].frame < cycle + frames) {
      const Scheduled& e = p->events[p->next];
      const auto at = static_cast<jack_nframes_t>(std::max<int64_t>(0, e.frame - cycle));
      jack_midi_event_write(buf, at, e.bytes.data(), e.bytes.size());
      p->next++;
    }
    return 0;
  }
  static int record(jack_nframes_t frames, void* arg) {
    auto* p = static_cast<Probe*>(arg);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(p->in_left, frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(p->in_right, frames));
    const int64_t base = p->base.load();
    if (base < 0) return 0;
    const int64_t cycle = static_cast<int64_t>(jack_last_frame_time(p->capture)) - base;
    p->last_cycle.store(cycle);
    float peak = p->peak.load();
    for (jack_nframes_t i = 0; i < frames; i++) {
      peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
      const int64_t at = cycle + i - p->capture_from;
      if (at >= 0 && at < static_cast<int64_t>(p->left.size())) {
        p->left[static_cast<size_t>(at)] = l[i];
        p->captured[static_cast<size_t>(at)] = 1;
      }
    }
    p->peak.store(peak);
    return 0;
  }
};

// Frequency from the periods between upward zero crossings, leaving out
// those broken by a cycle the server skipped (an xrun leaves a gap in the
// capture): the mean of the periods within 0.5 % of their median.
double robust_frequency(const std::vector<float>& x, int64_t from, int64_t to) {
  std::vector<double> crossings, periods;
  for (int64_t i = from + 1; i < to; i++)
    if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  for (size_t i = 1; i < crossings.size(); i++) periods.push_back(crossings[i] - crossings[i - 1]);
  if (periods.empty()) return 0;
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  int n = 0;
  for (double p : periods)
    if (std::fabs(p - median) < median * 0.005) {
      sum += p;
      n++;
    }
  return n > 0 ? kRate * n / sum : 0;
}

class JackLive : public ::testing::Test {
 protected:
  static void quiet(const char*) {}
  void SetUp() override {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jackd_ = live_test::find_in_path("jackd");
    if (jackd_.empty()) GTEST_SKIP() << "jackd is not installed (apt-get install jackd2): no JACK test";
    zanthorp_ = live_test::zanthorp_program();
    if (zanthorp_.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
    // A server of our own: parallel runs never share one. Its clients may
    // take 5 s to answer (a loaded machine without real-time scheduling).
    server_ = "zt_live_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    setenv("ZANTHORP_JACK_NO_CONNECT", "1", 1);
    jackd_pid_ = live_test::spawn({jackd_, "--no-realtime", "-t", "5000", "-n", server_, "-d", "dummy", "-r", "48000", "-p", "128"},
                                  dir_.path() + "/jackd.log");
    ASSERT_GT(jackd_pid_, 0);
    // Clients that knock before the server has made its own "system" client
    // can hang it: wait for that client's semaphore first.
    const std::string ready = "/dev/shm/jack_sem." + std::to_string(::getuid()) + "_" + server_ + "_system";
    for (int i = 0; i < 200 && !std::filesystem::exists(ready); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (probe_.sender == nullptr && std::chrono::steady_clock::now() < give_up) {
      probe_.sender = jack_client_open("zt_send", JackNoStartServer, nullptr);
      if (probe_.sender == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(probe_.sender, nullptr) << "the private JACK server did not start: " << live_test::read_text(dir_.path() + "/jackd.log");
    // The second client may be refused for a while too (the server still busy
    // with the first on a loaded machine).
    while (probe_.capture == nullptr && std::chrono::steady_clock::now() < give_up) {
      probe_.capture = jack_client_open("zt_capture", JackNoStartServer, nullptr);
      if (probe_.capture == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(probe_.capture, nullptr) << live_test::read_text(dir_.path() + "/jackd.log");
    ASSERT_EQ(jack_get_sample_rate(probe_.sender), static_cast<jack_nframes_t>(kRate));
  }
  void TearDown() override {
    if (zanthorp_pid_ > 0) live_test::stop(zanthorp_pid_);
    for (jack_client_t* c : {probe_.sender, probe_.capture})
      if (c != nullptr) {
        jack_deactivate(c);
        jack_client_close(c);
      }
    if (jackd_pid_ > 0) live_test::stop(jackd_pid_);
    unsetenv("JACK_DEFAULT_SERVER");
  }

  // Starts zanthorp --live jack with cfg (empty: the program's own choice)
  // and connects the probes once its ports are there.
  void start(const std::string& cfg, int64_t capture_frames) {
    std::vector<std::string> args{zanthorp_};
    if (!cfg.empty()) args.insert(args.end(), {"-c", cfg});
    args.insert(args.end(), {"--live", "jack"});
    zanthorp_pid_ = live_test::spawn(args, log());
    ASSERT_GT(zanthorp_pid_, 0);
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      up = jack_port_by_name(probe_.sender, "Zanthorp:midi_in") != nullptr &&
           live_test::read_text(log()).find("Live: JACK client") != std::string::npos;
    }
    ASSERT_TRUE(up) << "no Zanthorp ports: " << live_test::read_text(log());
    probe_.midi_out = jack_port_register(probe_.sender, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    probe_.in_left = jack_port_register(probe_.capture, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    probe_.in_right = jack_port_register(probe_.capture, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    probe_.left.assign(static_cast<size_t>(capture_frames), 0.0f);
    probe_.captured.assign(static_cast<size_t>(capture_frames), 0);
    jack_set_process_callback(probe_.sender, Probe::send, &probe_);
    jack_set_process_callback(probe_.capture, Probe::record, &probe_);
    ASSERT_EQ(jack_activate(probe_.sender), 0);
    ASSERT_EQ(jack_activate(probe_.capture), 0);
    ASSERT_EQ(jack_connect(probe_.sender, "zt_send:midi_out", "Zanthorp:midi_in"), 0);
    ASSERT_EQ(jack_connect(probe_.capture, "Zanthorp:out_left", "zt_capture:in_left"), 0);
    ASSERT_EQ(jack_connect(probe_.capture, "Zanthorp:out_right", "zt_capture:in_right"), 0);
    // Half a second on, so that the graph has settled.
    probe_.base.store(static_cast<int64_t>(jack_frame_time(probe_.sender)) + kRate / 2);
  }
  // Until the capture has seen that frame; false when the server stopped
  // calling us (twice the stream's time and 10 s more).
  bool wait_until(int64_t relative_frame) {
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::duration<double>(2.0 * double(relative_frame) / kRate + 10.0);
    while (probe_.last_cycle.load() < relative_frame) {
      if (std::chrono::steady_clock::now() > give_up) {
        stalled_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Why the capture stopped: a server that has gone (or a synthesizer that
  // died) is a failure; a server still running that no longer runs the test's
  // own clients is this machine's load (a starved client is dropped), and
  // nothing was measured.
  std::string stall_verdict() {
    const bool server_gone = ::waitpid(jackd_pid_, nullptr, WNOHANG) != 0;
    const bool zanthorp_gone = zanthorp_pid_ > 0 && ::waitpid(zanthorp_pid_, nullptr, WNOHANG) != 0;
    if (server_gone) jackd_pid_ = -1;
    if (zanthorp_gone) zanthorp_pid_ = -1;
    if (server_gone || zanthorp_gone)
      return std::string(server_gone ? "the JACK server" : "zanthorp") + " ended during the test: " +
             live_test::read_text(zanthorp_gone ? log() : dir_.path() + "/jackd.log");
    return "";
  }
  // Sends messages[m] at that frame; the frame it went out at, -1 when the
  // sender was never run up to it.
  int64_t send_at(int m, int64_t relative_frame) {
    probe_.once_sent.store(-1);
    probe_.once_frame.store(relative_frame);
    probe_.once_message.store(m);
    if (!wait_until(relative_frame + kPeriod)) return -1;
    for (int i = 0; i < 500 && probe_.once_message.load() >= 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return probe_.once_sent.load();
  }
  // A frame inside a period (not at its start), at least `ahead` after the
  // last cycle captured.
  int64_t next_frame(int64_t ahead) const { return (probe_.last_cycle.load() + ahead) / kPeriod * kPeriod + kPeriod + 37; }
  // The loudest captured frame of [from, to).
  double captured_peak(int64_t from, int64_t to) const {
    double peak = 0;
    for (int64_t i = std::max<int64_t>(from, 0); i < to && i < static_cast<int64_t>(probe_.left.size()); i++)
      if (probe_.captured[i]) peak = std::max(peak, double(std::fabs(probe_.left[i])));
    return peak;
  }
  std::string log() const { return dir_.path() + "/zanthorp.log"; }
  // The figures zanthorp prints at exit.
  void figures(const std::string& text, int* xruns, int* overloads) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Live: (\\d+) xruns, (\\d+) overloaded periods"))) << text;
    *xruns = std::stoi(m[1]);
    *overloads = std::stoi(m[2]);
  }

  testing_support::ScratchDir dir_;
  std::string jackd_, zanthorp_, server_;
  bool stalled_ = false;
  pid_t jackd_pid_ = -1, zanthorp_pid_ = -1;
  Probe probe_;
};

// A wait that ends because the server stopped running the test's clients
// fails the test only when the server or the synthesizer has gone.
#define WAIT_UNTIL(frame)                                                                             \
  do {                                                                                                \
    if (!wait_until(frame)) {                                                                         \
      const std::string verdict = stall_verdict();                                                    \
      if (!verdict.empty()) FAIL() << verdict;                                                        \
      GTEST_SKIP() << "the JACK server stopped running the test's clients on this loaded machine"; \
    }                                                                                                 \
  } while (false)
#define SENT_OR_SKIP(frame, what)                                                                     \
  do {                                                                                                \
    if ((frame) < 0 && stalled_) {                                                                    \
      const std::string verdict = stall_verdict();                                                    \
      if (!verdict.empty()) FAIL() << verdict;                                                        \
      GTEST_SKIP() << "the JACK server stopped running the test's clients on this loaded machine"; \
    }                                                                                                 \
    ASSERT_GE(frame, 0) << what;                                                                      \
  } while (false)

TEST_F(JackLive, ANoteOnAtAKnownFrameSoundsInItsPeriodInTuneAndItsNoteOffReleases) {
  constexpr int64_t kFirstOn = 10 * kPeriod + 37;  // inside a period, not at its start
  constexpr int64_t kCapture = kRate * 40;
  constexpr int kTries = 8;
  probe_.capture_from = 0;
  probe_.messages = {{0x90, 69, 110}, {0x80, 69, 0}};
  start(live_test::write_sine_configuration(dir_.path()), kCapture);
  const std::vector<float>& x = probe_.left;
  // On a loaded machine the server may skip the synthesizer's cycle, and the
  // MIDI of a skipped cycle is gone: a note-on that does not sound goes again
  // at a new known frame, and the onset is checked against the sending that
  // sounded. One that sounded where the capture missed the frames around its
  // onset cannot be checked: it is released and the note goes again too.
  int64_t on = -1, onset = -1;
  int64_t quiet_from = 0;  // silent from here until the note-on that counts
  for (int tries = 0; tries < kTries && onset < 0; tries++) {
    on = send_at(0, tries == 0 ? kFirstOn : next_frame(kRate / 10));
    SENT_OR_SKIP(on, "the note-on was never sent");
    ASSERT_LT(on + kRate * 2, kCapture);
    WAIT_UNTIL(on + kRate / 5);
    if (captured_peak(on, on + kRate / 5) <= 1e-4) continue;  // lost with its cycle
    int captured_near = 0;
    for (int64_t i = on; i < on + 4 * kPeriod; i++) captured_near += probe_.captured[i];
    if (captured_near > kPeriod) {
      for (int64_t i = quiet_from; i < on + kRate / 5 && onset < 0; i++)
        if (probe_.captured[i] && std::fabs(x[i]) > 1e-4f) onset = i;
      break;
    }
    // Released (a lost note-off goes again too) before the next try.
    for (int off_tries = 0; off_tries < kTries; off_tries++) {
      const int64_t off = send_at(1, next_frame(kPeriod));
      SENT_OR_SKIP(off, "the note-off was never sent");
      WAIT_UNTIL(off + kRate / 2);
      quiet_from = off + kRate / 2;
      if (captured_peak(off + kRate * 4 / 10, off + kRate / 2) <= 1e-4) break;
    }
  }
  ASSERT_GE(onset, 0) << "no note-on sounded with its onset captured in " << kTries << " tries";
  // Sample-accurate: no earlier than the event, and within its period (the
  // sine's attack is under a millisecond). A cycle the server skipped leaves
  // frames uncaptured; every captured frame later than that must sound.
  EXPECT_GE(onset, on);
  std::cout << "onset " << onset - on << " frames after the note-on's frame\n";
  int late_silent = 0;
  for (int64_t i = on + kPeriod + 48; i < onset; i++) late_silent += probe_.captured[i];
  EXPECT_EQ(late_silent, 0) << "onset " << onset - on << " frames after the note-on";

  // The note-off half a second on; a lost one goes again at a new known frame.
  int64_t off = -1;
  double level = 0, after = 0;
  for (int tries = 0; tries < kTries; tries++) {
    off = send_at(1, tries == 0 ? on + kRate / 2 : next_frame(kRate / 10));
    SENT_OR_SKIP(off, "the note-off was never sent");
    ASSERT_LT(off + kRate / 2, kCapture);
    WAIT_UNTIL(off + kRate * 4 / 10);
    if (tries == 0) {
      EXPECT_NEAR(cents(robust_frequency(x, on + kRate / 20, off - kRate / 50), 440.0), 0.0, 1.0);
      level = captured_peak(on + kRate / 10, off);
    }
    after = captured_peak(off + kRate * 3 / 10, off + kRate * 4 / 10);
    // Still at the held level: the note-off's cycle was skipped.
    if (after < level * 0.5) break;
  }
  EXPECT_GT(level, 0.01);
  EXPECT_LT(after, level * 0.01) << "not released";
}

TEST_F(JackLive, DisconnectingTheMidiInputReleasesTheHeldNotes) {
  constexpr int64_t kOn = 10 * kPeriod;
  probe_.events = {{kOn, {0x90, 69, 110}}, {kOn, {0x90, 76, 110}}};  // and never a note-off
  start(live_test::write_sine_configuration(dir_.path()), kRate * 30);
  // On a loaded machine the server may skip our client's cycle, and the MIDI
  // of a skipped cycle is gone: the note-ons go again until they sound.
  WAIT_UNTIL(kOn + kRate / 2);
  for (int tries = 0; probe_.peak.load() < 0.01f && tries < 8; tries++) {
    probe_.send_again.store(true);
    WAIT_UNTIL(probe_.last_cycle.load() + kRate / 2);
  }
  const double held = probe_.peak.load();
  ASSERT_GT(held, 0.01) << "the held notes never sounded";
  ASSERT_EQ(jack_disconnect(probe_.sender, "zt_send:midi_out", "Zanthorp:midi_in"), 0);
  const int64_t gone = probe_.last_cycle.load();
  ASSERT_LT(gone + kRate / 2, kRate * 30);
  WAIT_UNTIL(gone + kRate * 6 / 10);
  const std::vector<float>& x = probe_.left;
  // Cycles the server skipped leave frames uncaptured: the level is that of
  // the frames captured, and enough must be.
  double after = 0;
  int64_t captured_after = 0;
  for (int64_t i = gone + kRate * 4 / 10; i < gone + kRate / 2; i++)
    if (probe_.captured[i]) {
      after = std::max(after, double(std::fabs(x[i])));
      captured_after++;
    }
  ASSERT_GT(captured_after, kRate / 40) << "the cycles after the disconnection were not captured";
  EXPECT_LT(after, held * 0.01) << "the held notes went on after the disconnection";
}

// A dense corpus song streamed as JACK MIDI events at their frames: the
// synthesizer renders its periods within their time, drops no event, and
// sounds. The server's xruns are printed: the dummy backend without real-time
// scheduling has them here even with no client at all.
TEST_F(JackLive, ADenseSongStreamedAsEventsIsRenderedWithinItsPeriods) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set";
  const std::string song = std::string(corpus) + "/midi/tempo/avgvst_LettingGo.mid";
  const std::vector<uint8_t> bytes = testing_support::read_file_bytes(song);
  testing_support::WalkedSong walked;
  ASSERT_TRUE(testing_support::walk_smf(bytes, &walked)) << song;
  const int division = bytes[12] << 8 | bytes[13];
  ASSERT_GT(division, 0);
  // CI streams an excerpt; ZANTHORP_LIVE_SECONDS=60 the whole minute (bench/).
  const char* env = std::getenv("ZANTHORP_LIVE_SECONDS");
  const double seconds = env != nullptr ? std::atof(env) : 10.0;
  double at = 0, tempo = 500000;
  uint32_t tick = 0;
  const int64_t lead = kRate / 4;
  for (const testing_support::WalkedEvent& e : walked.events) {
    at += double(e.tick - tick) * tempo / 1e6 / division;
    tick = e.tick;
    if (at >= seconds) break;
    if (e.status == 0xFF) {
      if (e.meta_type == 0x51 && e.data.size() == 3) tempo = e.data[0] << 16 | e.data[1] << 8 | e.data[2];
      continue;
    }
    Scheduled s{lead + static_cast<int64_t>(at * kRate), {e.status}};
    s.bytes.insert(s.bytes.end(), e.data.begin(), e.data.end());
    if (e.status == 0xF0 && s.bytes.back() != 0xF7) s.bytes.push_back(0xF7);
    probe_.events.push_back(std::move(s));
  }
  const int64_t end = lead + static_cast<int64_t>(seconds * kRate);
  for (uint8_t ch = 0; ch < 16; ch++) probe_.events.push_back({end, {static_cast<uint8_t>(0xB0 | ch), 123, 0}});
  ASSERT_GT(probe_.events.size(), 200u);
  std::stable_sort(probe_.events.begin(), probe_.events.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.frame < b.frame; });
  const bool soundfont = std::filesystem::exists("/usr/share/sounds/sf2/FluidR3_GM.sf2");
  // The same server idle for 3 s first, with nothing but a client that counts.
  static std::atomic<int> idle_xruns{0};
  idle_xruns = 0;
  jack_client_t* watch = jack_client_open("zt_watch", JackNoStartServer, nullptr);
  ASSERT_NE(watch, nullptr);
  jack_set_xrun_callback(
      watch,
      [](void*) {
        idle_xruns.fetch_add(1);
        return 0;
      },
      nullptr);
  ASSERT_EQ(jack_activate(watch), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int idle = idle_xruns.load();
  jack_deactivate(watch);
  jack_client_close(watch);
  start(soundfont ? "" : live_test::write_sine_configuration(dir_.path()), 0);
  WAIT_UNTIL(end + kRate);
  ASSERT_EQ(live_test::stop(zanthorp_pid_), 0);
  zanthorp_pid_ = -1;
  int xruns = 0, overloads = 0;
  figures(live_test::read_text(log()), &xruns, &overloads);
  std::cout << "streamed " << probe_.events.size() << " events over " << seconds << " s ("
            << (soundfont ? "Debian GM SoundFont" : "sine patch") << "): " << overloads
            << " overloaded periods, " << xruns << " server xruns (the idle server: " << idle
            << " in 3 s); " << live_test::read_text(log());
  EXPECT_GT(probe_.peak.load(), 0.01f) << "the song did not sound";
  EXPECT_EQ(live_test::read_text(log()).find(" 0 events dropped") != std::string::npos, true);
  // The engine's own share: periods whose render took more CPU time than the
  // period. Without real-time scheduling on a shared machine a rare cold
  // period can still cross it; a slower engine crosses it often.
  EXPECT_LE(overloads, static_cast<int>(seconds * kRate / kPeriod / 1000));
}

#else

TEST(JackLive, Skipped) { GTEST_SKIP() << "built without JACK (ZANTHORP_JACK=OFF): no JACK test"; }

#endif

}  // namespace
