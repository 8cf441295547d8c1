// The real zanthorp probed from outside: texts from files under a pty,
// audio refused on a terminal, SIGHUP, a named device without a card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alsa_capture.h"
#include "tests/support/archive_writer.h"
#include "tools/smf_writer.h"

namespace {

namespace fs = std::filesystem;

// Result of one run under a pty. status keeps its -1 when the pty cannot be set up, and since no
// test expects -1, that failure shows up as a status mismatch instead of passing unnoticed.
struct PtyRun {
  std::string output;  // everything the terminal received
  int status = -1;     // exit status, or 128 + signal
};

std::string bin_dir() {
  const char* d = std::getenv("ZANTHORP_BIN_DIR");
  // An unset variable becomes an empty string, because a std::string must not be built from a null
  // pointer; SetUp takes the empty value as its cue to skip.
  return d != nullptr ? d : "";
}
std::string zanthorp() { return bin_dir() + "/apps/zanthorp"; }

// Folds both endings into one number the way a shell does: exit code 2 stays 2, death by SIGTERM
// (15) gives 143. A program that catches the signal and exits with 143 itself looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Meant for a forked child, as it replaces the process and never returns.
[[noreturn]] void exec_with(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of copying the text, so env has to live until execv has taken
  // over the environment; the caller's vector does.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be flushed twice. 127 marks a failed exec, 126 in run_in_pty a terminal that
  // did not open.
  _exit(127);
}

// Runs the program with standard input, output and error on a new pty, as
// in a terminal window, and collects what it wrote there.
PtyRun run_in_pty(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  PtyRun r;
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process itself.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a controlling terminal can take one, so setsid has to come
    // before TIOCSCTTY.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // If the slave already landed on 0, 1 or 2, closing it would take away a standard stream just
    // set up.
    if (slave > 2) close(slave);
    close(master);
    exec_with(args, env);
  }
  char buf[4096];
  // Drain first, wait afterwards: a program that fills the pty's buffer blocks until somebody
  // reads, so calling waitpid first could hang. The parent never opens the slave, so the read ends
  // once the last descriptor on the child's side is closed.
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has gone
    r.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  r.status = decode_status(status);
  return r;
}

class CliRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ empty, and TearDown still runs, which is why it tests dir_ before
    // removing anything.
    if (bin_dir().empty() || access(zanthorp().c_str(), X_OK) != 0) GTEST_SKIP() << "ZANTHORP_BIN_DIR not set";
    char pattern[] = "/tmp/zt_robust_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The built-in bank: small, and found wherever the program was built.
    const std::string bank = bin_dir() + "/apps/zanthorp-gm.sf2";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a test starts the program.
    std::ofstream(dir_ + "/bank.cfg") << "soundfont " << bank << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string config() const { return path("bank.cfg"); }
  static smfw::Song one_note_song(uint32_t ticks = 480) {
    smfw::Song song;
    song.format = 0;
    song.division = 480;
    song.add_track().note(0, ticks, 0, 60, 100);
    return song;
  }
  std::string dir_;
};

// A terminal takes these as commands: window titles, clearing, colours, a
// cursor report whose answer is typed into standard input, C1 controls.
const char kHostile[] = "\x1b]0;owned\x07|\x1b[2J|\x1b[6n|\x9b" "6n|\xc2\x9b" "6n|\x1b[31m";

// Fits only runs in which the program has no reason to send escapes of its own. Looking for the
// single byte 0x9b catches both the raw control and its UTF-8 form c2 9b, but would also trip over
// a harmless character that contains that byte.
void expect_no_terminal_commands(const std::string& out) {
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape reached the terminal";
  EXPECT_EQ(out.find('\x9b'), std::string::npos) << "a C1 control reached the terminal";
  EXPECT_EQ(out.find('\x07'), std::string::npos) << "a bell reached the terminal";
}

TEST_F(CliRobustness, SongTextsFileNamesAndMemberNamesReachATerminalDefused) {
  smfw::Song song;
  song.format = 0;
  song.division = 480;
  smfw::Track& t = song.add_track();
  t.text(0, 3, std::string("Title ") + kHostile);
  t.text(0, 2, std::string("Copyright ") + kHostile);
  t.text(0, 1, std::string("Text ") + kHostile);
  t.text(10, 5, std::string("Lyric ") + kHostile);
  t.text(20, 6, std::string("Marker ") + kHostile);
  t.note(0, 480, 0, 60, 100);
  const std::vector<uint8_t> bytes = song.bytes();
  const std::string evil_name = path(std::string("name\x1b]0;file\x07") + "\x1b[6n.mid");
  ASSERT_TRUE(song.write(evil_name));
  const std::string tar = path("songs.tar");
  // The same song goes in again as an archive member, so that a member name, not just a file name,
  // carries the escapes.
  testing_support::write_file(
      tar, testing_support::make_tar({{std::string("member\x1b]0;m\x07") + "\x1b[6n.mid", std::string(bytes.begin(), bytes.end())}}));
  // Both a UTF-8 and a plain C locale are tried. LC_ALL and LC_CTYPE are emptied because either
  // would outrank LANG if the machine running the tests had set it.
  for (const char* lang : {"LANG=C.UTF-8", "LANG=C"}) {
    SCOPED_TRACE(lang);
    PtyRun r = run_in_pty({zanthorp(), "-ittv", "-c", config(), "-Ow", "-o", path("out.wav"), evil_name, tar},
                       {lang, "LC_ALL=", "LC_CTYPE="});
    EXPECT_EQ(r.status, 0) << r.output;
    expect_no_terminal_commands(r.output);
    // What was there is still shown, in a visible form.
    EXPECT_NE(r.output.find("Title ^[]0;owned^G|^[[2J|^[[6n|"), std::string::npos) << r.output;
    // The visible form is a caret and the byte plus 0x40: 0x1b becomes "[" (0x5b) and 0x07 becomes
    // "G" (0x47), so an escape followed by "[2J" reads "^[[2J".
    EXPECT_NE(r.output.find("Lyric ^[]0;owned"), std::string::npos) << testing::PrintToString(r.output);
    EXPECT_NE(r.output.find("name^[]0;file^G^[[6n.mid"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("member^[]0;m^G^[\\[6n.mid"), std::string::npos) << r.output;  // "[" escaped in member names
  }
}

TEST_F(CliRobustness, WrdScriptsDrawWithOurEscapesOnly) {
  const std::string song = path("karaoke.mid");
  ASSERT_TRUE(one_note_song(1920).write(song));
  // Three script commands and one plain line holding a raw escape. The first two commands must not
  // come through, the clear screen must, and the raw escape must turn into carets. The command
  // line names only the song, so the script has to be found by its matching name.
  std::ofstream(path("karaoke.wrd")) << "@ESC(]0;owned\x07)\n@ESC(6n)\n@ESC(2J)\nhello \x1b]2;x\x07 there\n";
  PtyRun r = run_in_pty({zanthorp(), "-Wt", "-c", config(), "-Ow", "-o", path("out.wav"), song}, {"LANG=C.UTF-8"});
  EXPECT_EQ(r.status, 0) << r.output;
  // expect_no_terminal_commands would fail here, since escapes drawn by the script are wanted; the
  // forbidden sequences are looked for one by one.
  EXPECT_EQ(r.output.find("\x1b]"), std::string::npos) << "a title command reached the terminal";
  EXPECT_EQ(r.output.find("\x1b[6n"), std::string::npos) << "a cursor report request reached the terminal";
  EXPECT_EQ(r.output.find('\x07'), std::string::npos);
  EXPECT_NE(r.output.find("hello ^[]2;x^G there"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\x1b[2J"), std::string::npos) << "the ordinary @ESC still works";
}

TEST_F(CliRobustness, AudioToStandardOutputIsRefusedOnATerminalUnlessForced) {
  const std::string song = path("one.mid");
  ASSERT_TRUE(one_note_song().write(song));
  PtyRun refused = run_in_pty({zanthorp(), "-c", config(), "-Ow", "-o", "-", song});
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("not writing audio data to a terminal"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("RIFF"), std::string::npos);
  PtyRun forced = run_in_pty({zanthorp(), "--force", "-c", config(), "-Ow", "-o", "-", song});
  EXPECT_EQ(forced.status, 0);
  // Only the marker is checked, not the sizes: the terminal layer may turn newline bytes into CR
  // LF, so the audio need not arrive byte for byte.
  EXPECT_NE(forced.output.find("RIFF"), std::string::npos);
}

// Each byte passes through uint8_t so that values from 0x80 up are not sign-extended, and the top
// byte is widened before its shift to stay out of int's sign bit. Bytes 24 08 00 00 give 0x824, or
// 2084. at + 3 must lie inside s.
uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST_F(CliRobustness, SighupFinishesTheWaveFileLikeSigterm) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string song = path("long.mid");
    ASSERT_TRUE(one_note_song(480 * 2 * 1200).write(song));  // 20 minutes
    const std::string out = path("long.wav");
    // Without this the second round would find the first round's file, already large enough, and
    // send its signal too early.
    std::remove(out.c_str());
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 2);
      exec_with({zanthorp(), "-c", config(), "-Ow", "-o", out, song}, {});
    }
    // Started writing: then the signal.
    struct stat st {};
    // Polls every 5 ms, for about 15 seconds at most. 200000 bytes is far more than a header, so
    // samples are being written when the signal arrives.
    for (int i = 0; i < 3000 && (stat(out.c_str(), &st) != 0 || st.st_size < 200000); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // 129 for SIGHUP, 143 for SIGTERM. This number is the same whether the program was killed
    // outright or cleaned up and exited, so the size checks below are what prove the file was
    // finished.
    EXPECT_EQ(decode_status(status), 128 + sig);
    std::ifstream in(out, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(wav.size(), 44u);
    // The RIFF size leaves out its own first 8 bytes: a file of 200044 bytes must say 200036.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8) << "the RIFF size was left a placeholder";
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // The data size counts what follows the chunk's 8-byte header: with "data" at 36 in a file of
    // 200044 bytes, 200000.
    EXPECT_EQ(le32(wav, data + 4), wav.size() - data - 8) << "the data size was left a placeholder";
  }
}

TEST_F(CliRobustness, ANamedDeviceIsTriedWithNoCardListed) {
  // With a card present the run would prove nothing about an empty card list.
  if (testing_support::machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
  const std::string song = path("short.mid");
  ASSERT_TRUE(one_note_song(240).write(song));
  // The device is named outright, so exit status 0 means that the name was tried and not turned
  // down because no card was found.
  PtyRun r = run_in_pty({zanthorp(), "-c", config(), "-Od", "-o", "null", song});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("No audio devices present!"), std::string::npos) << r.output;
}

}  // namespace
