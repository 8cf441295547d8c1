// Whole-program checks of rendering to files and pipes: several songs into
// one file, failing songs and writes, one file per song, worker processes,
// standard output kept for the audio, and the libsndfile formats decoded
// back through libsndfile.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives "" unless ZANTHORP_BIN_DIR leads to a regular file apps/zanthorp. SetUp skips the test in
// that case, so run can count on a usable path.
std::string program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp";
  return fs::is_regular_file(p) ? p.string() : "";
}

// A file that cannot be opened gives an empty vector instead of an error, so callers that need
// real content check the size or compare with a known render.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// status is the exit code, or 128 plus the signal number when the program was killed. It stays -1
// when the terminal could not be opened and nothing ran.
struct Outcome {
  int status = -1;
  Bytes out;
  std::string err;
};

// Runs the program in dir with args; stdout and stderr are captured. A file
// size limit, when given, makes writes past it fail with EFBIG.
// With terminal_stderr, standard error is a terminal and err what it showed.
Outcome run(const fs::path& dir, const std::vector<std::string>& args, long size_limit = -1,
            bool terminal_stderr = false) {
  Outcome r;
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  int master = -1, slave = -1;
  if (terminal_stderr && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // From the fork on, the child leaves only through execv or _exit. The code 127 marks a program
    // that could not be started, as shells do.
    if (chdir(dir.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = terminal_stderr ? slave : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    if (master >= 0) close(master);
    dup2(n, 0);
    if (size_limit >= 0) {
      // Going over the limit raises SIGXFSZ, which kills a process by default. An ignored signal
      // stays ignored across execv, so the program sees write fail with EFBIG and can report it.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(size_limit), static_cast<rlim_t>(size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    // The strings have to live until execv, because argv only points into them. The closing null
    // pointer is what ends the list for execv.
    std::vector<std::string> all{program()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  if (terminal_stderr) {
    // The parent has to give up its copy of the slave side. While it is open, the read below would
    // keep waiting after the program has ended.
    close(slave);
    char buf[4096];
    // Reads until the slave side is closed everywhere, which Linux reports as an error and not as
    // an end of file; only EINTR is tried again. Reading comes before waitpid, so a program with
    // much to say cannot block on a full terminal buffer.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) r.err.append(buf, static_cast<size_t>(n));
    close(master);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A crash stays distinct from an ordinary failure: an abort, signal 6, gives 134, while a song
  // that fails gives 1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_bytes(out);
  if (!terminal_stderr) {
    Bytes e = read_bytes(err);
    r.err.assign(e.begin(), e.end());
  }
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A short song of its own notes; different seeds give different music.
Bytes make_song(int seed, int notes = 4) {
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  t.tempo(0, 250000);
  t.program(0, 0, seed % 8);
  // Starts a note every 240 ticks and holds it for 200. At 480 ticks and 250000 microseconds a
  // quarter, that is one each 0.125 s. Seed 1 gives the keys 65, 68, 71 and 74; the modulo keeps
  // every key from 60 to 83.
  for (int i = 0; i < notes; i++) t.note(static_cast<uint32_t>(i * 240), 200, 0, 60 + (seed * 5 + i * 3) % 24, 100);
  return song.bytes();
}

// The data chunk of a WAVE file written by the program (44-byte header).
Bytes wave_data(const Bytes& wav) { return wav.size() < 44 ? Bytes{} : Bytes(wav.begin() + 44, wav.end()); }

// Reads four bytes, lowest first: 24 08 00 00 in hex is 0x824, or 2084. The top byte is made
// unsigned before its shift, since it could reach the sign bit of an int. The caller makes sure
// that at + 4 lies within b.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Takes a by value, so the caller's first block stays as it was and can be used in later
// comparisons.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Decoded {
  int format = 0, rate = 0, channels = 0;
  std::vector<short> samples;
};

// Reads a whole file as 16-bit samples, whatever its own format. A file that libsndfile cannot
// open gives zero fields and no samples, so the callers' checks on format and rate fail instead of
// the test crashing.
Decoded decode(const fs::path& p) {
  Decoded d;
  SF_INFO info{};
  SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
  if (sf == nullptr) return d;
  d.format = info.format;
  d.rate = info.samplerate;
  d.channels = info.channels;
  // libsndfile counts frames here and the vector counts samples: 4096 stereo frames need 8192
  // shorts, and a read of 100 frames adds 200.
  std::vector<short> block(4096 * info.channels);
  for (sf_count_t n; (n = sf_readf_short(sf, block.data(), 4096)) > 0;)
    d.samples.insert(d.samples.end(), block.begin(), block.begin() + n * info.channels);
  sf_close(sf);
  return d;
}

// Pairs the data bytes into samples, so it is meant for 16-bit WAVE files alone. The 8-bit check
// in the FLAC test works on the bytes of wave_data instead.
std::vector<short> wave_samples(const Bytes& wav) {
  Bytes data = wave_data(wav);
  std::vector<short> s(data.size() / 2);
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<short>(data[2 * i] | (data[2 * i + 1] << 8));
  return s;
}

class RenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (program().empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset or no apps/zanthorp)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process number and the test name keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("zt_render_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The built-in bank keeps the renders independent of what the machine has.
    const fs::path bank = fs::path(std::getenv("ZANTHORP_BIN_DIR")) / "apps" / "zanthorp-gm.sf2";
    // Without the bank file base_ stays empty and the runs get no -c option. The checks still hold
    // then, as they compare renders of the same program with each other.
    if (fs::is_regular_file(bank)) {
      std::ofstream(dir_ / "t.cfg") << "soundfont " << bank.string() << "\n";
      base_ = {"-c", "t.cfg"};
    }
    // The three songs differ in seed and in length, with 4, 6 and 3 notes, so a swapped, missing
    // or repeated song changes the joined output.
    write("a.mid", make_song(1));
    write("b.mid", make_song(2, 6));
    write("c.mid", make_song(3, 3));
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped before choosing a folder, and there is nothing to
    // remove then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void write(const std::string& name, const Bytes& b) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // base_ goes in front of the test's own arguments, so every render in a test uses the same
  // instruments, including the reference renders made through alone.
  Outcome zt(std::vector<std::string> args, long size_limit = -1) {
    std::vector<std::string> all = base_;
    all.insert(all.end(), args.begin(), args.end());
    return run(dir_, all, size_limit);
  }
  // A song rendered alone to a WAVE file.
  Bytes alone(const std::string& song, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    for (const char* a : {"-Ow", "-o", "alone.wav"}) args.push_back(a);
    args.push_back(song);
    Outcome r = zt(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes b = read_bytes(dir_ / "alone.wav");
    // Removed so that a later call which writes nothing returns an empty result and not the
    // previous song.
    fs::remove(dir_ / "alone.wav");
    return b;
  }
  fs::path dir_;
  std::vector<std::string> base_;
};

TEST_F(RenderCli, TwoSongsGoIntoOneWaveFileInOrder) {
  const Bytes a = alone("a.mid"), b = alone("b.mid");
  ASSERT_GT(wave_data(a).size(), 1000u);
  Outcome r = zt({"-Ow", "-o", "ab.wav", "a.mid", "b.mid"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes ab = read_bytes(dir_ / "ab.wav");
  // One header serves both songs, so the second one's 44 bytes drop out: files of 20044 and 30044
  // bytes join to 50044.
  EXPECT_EQ(ab.size(), a.size() + b.size() - 44);
  EXPECT_TRUE(wave_data(ab) == concat(wave_data(a), wave_data(b)));
  // The size at offset 4 leaves out the 8 bytes up to its own end, and the one at 40 counts only
  // the data after the header. Both must cover the two songs, not just the first.
  EXPECT_EQ(le32(ab, 4), ab.size() - 8);
  EXPECT_EQ(le32(ab, 40), ab.size() - 44);
}

TEST_F(RenderCli, AFailingSongAddsNothingAndRemovesNothing) {
  const Bytes a = alone("a.mid"), b = alone("b.mid");
  // Seven bytes break off inside the chunk length, so the file starts like a MIDI song but cannot
  // be read as one.
  write("bad.mid", Bytes{'M', 'T', 'h', 'd', 0, 0, 0});
  struct Case {
    std::vector<std::string> songs;
    Bytes expected;
  };
  const Case cases[] = {
      {{"a.mid", "bad.mid"}, wave_data(a)},
      {{"a.mid", "missing.mid", "b.mid"}, concat(wave_data(a), wave_data(b))},
      {{"a.mid", "bad.mid", "b.mid"}, concat(wave_data(a), wave_data(b))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-Ow", "-o", "x.wav"};
    args.insert(args.end(), c.songs.begin(), c.songs.end());
    Outcome r = zt(args);
    // One failing song makes the status 1 even though the others were rendered; the checks below
    // show that their audio is complete all the same.
    EXPECT_EQ(r.status, 1) << c.songs[1];
    const Bytes x = read_bytes(dir_ / "x.wav");
    EXPECT_TRUE(wave_data(x) == c.expected) << c.songs[1] << ": " << x.size() << " bytes";
    EXPECT_EQ(le32(x, 40), x.size() - 44);
  }
}

TEST_F(RenderCli, ArchiveMembersGoIntoOneFileAndOneFilePerMember) {
  const Bytes a = alone("a.mid"), b = alone("b.mid");
  const Bytes sa = read_bytes(dir_ / "a.mid"), sb = read_bytes(dir_ / "b.mid");
  write("songs.tar", testing_support::make_tar({{"x.mid", std::string(sa.begin(), sa.end())},
                                                 {"bad.mid", "MThd"},
                                                 {"y.mid", std::string(sb.begin(), sb.end())}}));
  // The name after # picks one member of the archive. The next run names only the archive and so
  // takes all its members, the broken one among them.
  Outcome r = zt({"-Ow", "-o", "all.wav", "songs.tar#x.mid", "songs.tar#bad.mid", "songs.tar#y.mid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(wave_data(read_bytes(dir_ / "all.wav")) == concat(wave_data(a), wave_data(b)));
  r = zt({"-Ow", "--jobs", "2", "-o", "each/", "songs.tar"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(read_bytes(dir_ / "each" / "x.wav") == a);
  EXPECT_TRUE(read_bytes(dir_ / "each" / "y.wav") == b);
  EXPECT_FALSE(fs::exists(dir_ / "each" / "bad.wav")) << "a song that fails leaves no file";
}

// Real archives of the corpus: every member into one file, and one file per
// member named after it; a member that cannot be played adds nothing.
TEST_F(RenderCli, CorpusArchivesRenderIntoOneFileAndOneFilePerMember) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set";
  struct Case {
    const char* archive;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"archives/songs_lh5_level1.lzh", {"say_what_redfarn.mid", "testsong.rcp"}},  // as the archive lists it
      {"archives/songs.zip", {"ttsong_iv_imuh3.mid", "mosey_along_redfarn.mid"}},
      {"archives/songs.tar", {"coconut_run2.mid", "5432gone_redfarn.mid"}},
  };
  for (const Case& c : cases) {
    const std::string archive = (fs::path(corpus) / c.archive).string();
    if (!fs::is_regular_file(archive)) GTEST_SKIP() << archive << " is missing";
    std::vector<Bytes> alone_data;  // empty when the member does not play
    for (const std::string& m : c.members) {
      Outcome r = zt({"-Ow", "-o", "m.wav", archive + "#" + m});
      alone_data.push_back(r.status == 0 ? wave_data(read_bytes(dir_ / "m.wav")) : Bytes{});
    }
    // Only the first member of each archive is required to play. The second may fail, and its
    // empty entry then sets the expected status, the joined data and the absence of its file.
    ASSERT_FALSE(alone_data[0].empty()) << c.archive;
    Outcome r = zt({"-Ow", "-o", "all.wav", archive});
    const bool all_played = !alone_data[0].empty() && !alone_data[1].empty();
    EXPECT_EQ(r.status, all_played ? 0 : 1) << c.archive;
    const Bytes all = wave_data(read_bytes(dir_ / "all.wav"));
    // The archive's own order decides which comes first.
    EXPECT_TRUE(all == concat(alone_data[0], alone_data[1]) || all == concat(alone_data[1], alone_data[0]))
        << c.archive << ": " << all.size() << " bytes";
    // Cleared for each archive, so the check for a file's existence cannot be met by one from the
    // archive before.
    fs::remove_all(dir_ / "each");
    r = zt({"-Ow", "--jobs", "4", "-o", "each/", archive});
    EXPECT_EQ(r.status, all_played ? 0 : 1) << c.archive;
    for (size_t i = 0; i < c.members.size(); i++) {
      // The output takes the member's name with its extension replaced: songs.zip's
      // mosey_along_redfarn.mid becomes each/mosey_along_redfarn.wav.
      const fs::path out = dir_ / "each" / (fs::path(c.members[i]).stem().string() + ".wav");
      EXPECT_EQ(fs::exists(out), !alone_data[i].empty()) << out;
      if (fs::exists(out)) {
        EXPECT_TRUE(wave_data(read_bytes(out)) == alone_data[i]) << out;
      }
    }
  }
}

TEST_F(RenderCli, FailedWritesEndWithTheSystemErrorAndStatus1) {
  // /dev/full opens normally and fails each write with ENOSPC, so the error appears only after the
  // output has been opened. The modes cover both plain samples and the libsndfile encoders, which
  // must all pass the system's message on.
  for (const char* mode : {"-Ow", "-Or", "-Ou", "-Oa", "-OF", "-OV"}) {
    Outcome r = zt({mode, "-o", "/dev/full", "a.mid"});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("/dev/full: No space left on device"), std::string::npos) << mode << ": " << r.err;
  }
}

TEST_F(RenderCli, APartialFileThisRunCreatedIsRemoved) {
  const Bytes a = alone("a.mid");
  // Makes sure that the first song alone goes over the 16384 bytes allowed below. With a shorter
  // render the limit would not be reached and the test would show nothing.
  ASSERT_GT(a.size(), 20000u);
  // Writes fail past 16 KiB.
  Outcome r = zt({"-Ow", "-o", "new.wav", "a.mid", "b.mid"}, 16384);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("new.wav: File too large"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "new.wav"));
  // A file that was there before is the user's: it stays, truncated.
  write("old.wav", Bytes{1, 2, 3});
  r = zt({"-Ow", "-o", "old.wav", "a.mid"}, 16384);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(dir_ / "old.wav"));
  // One file per song: the failing song's file goes, the others stay.
  r = zt({"-Ow", "--output-dir", "per", "c.mid", "a.mid"}, 16384);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "per" / "a.wav"));
}

TEST_F(RenderCli, WrdTracersLeaveTheWaveStreamAlone) {
  write("a.wrd", Bytes{});
  // A script that ends with the music: a script that runs on past it keeps
  // the song going while its tracer is open, which is no fault of the stream.
  std::ofstream(dir_ / "a.wrd") << "@STARTUP(1);\nHello from the script\n";
  Outcome plain = zt({"-Ow", "-o", "-", "a.mid"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_GT(plain.out.size(), 1000u);
  for (const char* tracer : {"-Wt", "-Wd", "-itv"}) {
    Outcome traced = zt({tracer, "-Ow", "-o", "-", "a.mid"});
    EXPECT_EQ(traced.status, 0) << traced.err;
    // Compares the complete streams, header included. A single byte of tracer text on standard
    // output would make them differ.
    EXPECT_TRUE(traced.out == plain.out) << tracer << ": " << traced.out.size() << " vs " << plain.out.size();
  }
  Outcome traced = zt({"-Wt", "-Ow", "-o", "-", "a.mid"});
  EXPECT_NE(traced.err.find("Hello from the script"), std::string::npos) << "the text goes to standard error";
  // Several songs on standard output: one stream.
  Outcome two = zt({"-Ow", "-o", "-", "a.mid", "b.mid"});
  // Only the data after the headers is compared, because sizes in the header of a piped file
  // cannot be filled in afterwards by seeking back.
  EXPECT_TRUE(wave_data(two.out) == concat(wave_data(plain.out), wave_data(alone("b.mid"))));
}

TEST_F(RenderCli, AnOutputThatIsASongIsRefusedBeforeAnythingOpens) {
  const Bytes song = read_bytes(dir_ / "a.mid");
  // A second name for the same file. Comparing paths would miss it, so this case needs a check of
  // the file itself.
  fs::create_hard_link(dir_ / "a.mid", dir_ / "link.wav");
  write("songs.tar", testing_support::make_tar({{"x.mid", std::string(song.begin(), song.end())}}));
  const std::vector<std::vector<std::string>> cases = {
      {"-Ow", "-o", "a.mid", "a.mid"},
      {"-Ow", "-o", "a.mid", "b.mid", "a.mid"},
      {"-Ow", "-o", "./a.mid", "a.mid"},
      {"-Ow", "-o", "link.wav", "a.mid"},
      {"-Or", "-o", "songs.tar", "songs.tar#x.mid"},
  };
  const Bytes tar = read_bytes(dir_ / "songs.tar");
  for (const auto& c : cases) {
    Outcome r = zt(c);
    // The third argument is the output name in every row, so it tells the cases apart in a failure
    // message.
    EXPECT_EQ(r.status, 1) << c[2];
    EXPECT_NE(r.err.find("would overwrite the song"), std::string::npos) << r.err;
    // A refusal that comes after the output was opened would already have emptied the song, so the
    // contents are checked as well as the message.
    EXPECT_TRUE(read_bytes(dir_ / "a.mid") == song);
    EXPECT_TRUE(read_bytes(dir_ / "songs.tar") == tar);
  }
  // In one-file-per-song mode: a song named like its output.
  write("w/a.wav", song);
  // With the folder w as output, the song w/a.wav would be rendered to w/a.wav, which is the song
  // itself. The clash shows only once the output name has been worked out.
  Outcome r = zt({"-Ow", "-o", "w", "w/a.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(read_bytes(dir_ / "w" / "a.wav") == song);
}

TEST_F(RenderCli, OneFilePerSongNamedAfterTheSongs) {
  // The same file name in another folder but with the music of b.mid. The second output has to
  // become a-2.wav, and its content shows which of the two songs got that name.
  write("sub/a.mid", read_bytes(dir_ / "b.mid"));
  const Bytes a = alone("a.mid"), b = alone("b.mid");
  fs::create_directories(dir_ / "existing");
  struct Case {
    std::vector<std::string> args;
    std::string folder;
  };
  const Case cases[] = {
      {{"-Ow", "-o", "existing", "a.mid", "sub/a.mid", "b.mid"}, "existing"},
      {{"-Ow", "-o", "made/", "a.mid", "sub/a.mid", "b.mid"}, "made"},
      {{"-Ow", "--output-dir", "opt", "a.mid", "sub/a.mid", "b.mid"}, "opt"},
      {{"--output-dir=eq", "a.mid", "sub/a.mid", "b.mid"}, "eq"},
  };
  // The four rows reach the same result by an existing folder, a trailing slash, and both
  // spellings of --output-dir. The last one gives no mode and still has to write WAVE files.
  for (const Case& c : cases) {
    Outcome r = zt(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(dir_ / c.folder / "a.wav") == a) << c.folder;
    EXPECT_TRUE(read_bytes(dir_ / c.folder / "a-2.wav") == b) << c.folder;
    EXPECT_TRUE(read_bytes(dir_ / c.folder / "b.wav") == b) << c.folder;
  }
  // The extension follows the format.
  Outcome r = zt({"-OF", "-o", "flac/", "a.mid", "b.mid"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(decode(dir_ / "flac" / "a.flac").samples == wave_samples(a));
  EXPECT_TRUE(decode(dir_ / "flac" / "b.flac").samples == wave_samples(b));
  // A folder of songs.
  r = zt({"-Ow", "-o", "tree/", "sub"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(dir_ / "tree" / "a.wav") == b);
}

TEST_F(RenderCli, WorkersGiveTheSameFilesAsOneByOne) {
  std::vector<std::string> songs;
  // Seven songs for four workers, so some workers take more than one. The lengths run from 3 to 9
  // notes, so the songs need not finish in the order in which they started.
  for (int i = 0; i < 7; i++) {
    songs.push_back("s" + std::to_string(i) + ".mid");
    write(songs.back(), make_song(10 + i, 3 + i));
  }
  std::vector<std::vector<Bytes>> results;
  for (const char* jobs : {"1", "4"}) {
    std::vector<std::string> args{"-Ow", "--jobs", jobs, "-o", std::string("j") + jobs + "/"};
    args.insert(args.end(), songs.begin(), songs.end());
    Outcome r = zt(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> files;
    for (int i = 0; i < 7; i++) files.push_back(read_bytes(dir_ / (std::string("j") + jobs) / ("s" + std::to_string(i) + ".wav")));
    results.push_back(files);
  }
  for (int i = 0; i < 7; i++) {
    EXPECT_GT(results[0][i].size(), 1000u);
    // Index 0 holds the files of the single job and index 1 those of four. The comparison with
    // alone below also shows that nothing carries over from one song to the next within a process.
    EXPECT_TRUE(results[0][i] == results[1][i]) << i;
    EXPECT_TRUE(results[0][i] == alone(songs[i])) << i;
  }
  Outcome bad = zt({"--jobs", "0", "-o", "z/", "a.mid"});
  // Status 2 marks a refused option, where a song or a write that fails gives 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--jobs must be a number from 1 to 4096"), std::string::npos) << bad.err;
  // On a terminal: songs done of all, and the speed against real time.
  std::vector<std::string> args{"-Ow", "--jobs=3", "-o", "shown/"};
  args.insert(args.end(), songs.begin(), songs.end());
  std::vector<std::string> all = base_;
  all.insert(all.end(), args.begin(), args.end());
  // Calls run directly because zt has no way to ask for a terminal, and so has to add base_
  // itself.
  Outcome shown = run(dir_, all, -1, true);
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The carriage return puts each count over the previous one on the same line. The first and the
  // last count are looked for, since those in between depend on how the workers run.
  EXPECT_NE(shown.err.find("\r0/7 songs"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\r7/7 songs"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("x real time"), std::string::npos) << shown.err;
}

TEST_F(RenderCli, FlacDecodesToTheWaveSamples) {
  const Bytes a = alone("a.mid"), m8 = alone("a.mid", {"-OwM8s"});
  struct Case {
    std::vector<std::string> args;
    Bytes wave;
    int subtype;
  };
  const Case cases[] = {
      {{"-OF", "-o", "x.flac"}, a, SF_FORMAT_PCM_16},
      {{"-o", "x.flac"}, a, SF_FORMAT_PCM_16},       // chosen by the extension
      {{"-OFq0", "-o", "x.flac"}, a, SF_FORMAT_PCM_16},
      {{"-OFq8", "-o", "x.flac"}, a, SF_FORMAT_PCM_16},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("a.mid");
    Outcome r = zt(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d = decode(dir_ / "x.flac");
    EXPECT_EQ(d.format, SF_FORMAT_FLAC | c.subtype);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    // FLAC is lossless, so each sample has to match; the levels q0 and q8 may change the file's
    // size but not what it decodes to.
    EXPECT_TRUE(d.samples == wave_samples(c.wave)) << c.args[0] << ": " << d.samples.size();
  }
  // 8-bit mono FLAC holds the 8-bit WAVE's samples.
  Outcome r = zt({"-OFM8", "-o", "m.flac", "a.mid"});
  ASSERT_EQ(r.status, 0) << r.err;
  Decoded d = decode(dir_ / "m.flac");
  EXPECT_EQ(d.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8);
  EXPECT_EQ(d.channels, 1);
  Bytes data = wave_data(alone("a.mid", {"-OwM8"}));
  ASSERT_EQ(d.samples.size(), data.size());
  bool same = true;
  // 8-bit WAVE bytes are unsigned around 128, while libsndfile widens signed 8-bit samples to 16
  // bits. The byte 200 becomes 72 * 256 = 18432, and 0 becomes -32768.
  for (size_t i = 0; i < data.size(); i++) same &= d.samples[i] == static_cast<short>((data[i] - 128) * 256);
  EXPECT_TRUE(same);
  // Mono asked of the device mode survives the switch to the mode the
  // extension names.
  Outcome mono = zt({"-OdM", "-o", "dm.flac", "a.mid"});
  ASSERT_EQ(mono.status, 0) << mono.err;
  EXPECT_EQ(decode(dir_ / "dm.flac").channels, 1);
  // Streamed to a pipe: no seeking back, still the same samples.
  Outcome piped = zt({"-OF", "-o", "-", "a.mid"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // decode opens a path, so the captured stream is written to a file first.
  write("piped.flac", piped.out);
  EXPECT_TRUE(decode(dir_ / "piped.flac").samples == wave_samples(a));
}

// The level of ref against the error of got, in decibels, with got read from shift on. An
// amplitude of 1000 with an error of 10 gives a power ratio of 10000, or 40 dB. Without any error
// the division is avoided and the result is 200.
double snr_db(const std::vector<short>& ref, const std::vector<short>& got, size_t shift) {
  double signal = 0, noise = 0;
  // Compares only the part that both have. A shift past the end of got gives 0 samples; the plain
  // subtraction would wrap round to a huge unsigned number.
  const size_t n = std::min(ref.size(), got.size() > shift ? got.size() - shift : 0);
  for (size_t i = 0; i < n; i++) {
    signal += double(ref[i]) * ref[i];
    double e = double(got[i + shift]) - ref[i];
    noise += e * e;
  }
  return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

TEST_F(RenderCli, VorbisAndOpusDecodeCloseToTheWaveSamples) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
    int format;
    int rate;
    double min_snr;
  };
  const Case cases[] = {
      // Measured: Vorbis 23 dB at the default quality 5, 34 dB at 9; Opus 33 dB.
      {{"-OV"}, "x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 18},
      {{}, "x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 18},
      {{"-OVq9"}, "x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 28},
      {{"-OO"}, "x.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 25},
      {{}, "x.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 25},
  };
  for (const Case& c : cases) {
    // A row without arguments leaves the format to the extension of the output name and has to
    // meet the same limits as the row that names the mode.
    std::vector<std::string> args = c.args;
    for (const char* a : {"-o", c.file, "b.mid"}) args.push_back(a);
    Outcome r = zt(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d = decode(dir_ / c.file);
    EXPECT_EQ(d.format, c.format) << c.file;
    EXPECT_EQ(d.rate, c.rate);
    // The reference is rendered at the coder's own rate, 48000 for Opus, because samples taken at
    // different rates could not be compared one by one.
    const std::vector<short> ref = wave_samples(alone("b.mid", {"-s", std::to_string(c.rate)}));
    // The coder may delay the start; take the best alignment of the first few ms.
    double best = -100;
    // Steps of 2 keep left on left and right on right in the interleaved samples. The last shift,
    // 1998, is 999 frames, about 23 ms at 44100 Hz.
    for (size_t shift = 0; shift < 2 * 1000; shift += 2) best = std::max(best, snr_db(ref, d.samples, shift));
    EXPECT_GE(best, c.min_snr) << c.file;
    RecordProperty(std::string(c.file) + (c.args.empty() ? "" : c.args[0]), std::to_string(best));
    // Both counts include the two channels, so a tenth of the rate allows 50 ms: 4410 samples at
    // 44100 Hz are 2205 frames. This also covers a file without samples, for which snr_db has no
    // error to count and returns 200.
    EXPECT_NEAR(double(d.samples.size()), double(ref.size()), c.rate * 0.1);
  }
  // Streamed to a pipe, several songs in one stream.
  for (const char* mode : {"-OV", "-OO"}) {
    Outcome piped = zt({mode, "-o", "-", "a.mid", "b.mid"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    write("piped.ogg", piped.out);
    Decoded d = decode(dir_ / "piped.ogg");
    // The third character tells the modes apart: -OO is Opus at 48000 Hz, and -OV is Vorbis at the
    // default 44100.
    const int rate = mode[2] == 'O' ? 48000 : 44100;
    const std::vector<std::string> at_rate = {"-s", std::to_string(rate)};
    const size_t expected = wave_samples(alone("a.mid", at_rate)).size() + wave_samples(alone("b.mid", at_rate)).size();
    EXPECT_EQ(d.rate, rate) << mode;
    // The tolerance is that of a single song, so losing the whole of either song from the stream
    // would show.
    EXPECT_NEAR(double(d.samples.size()), double(expected), rate * 0.1) << mode;
  }
  Outcome r = zt({"-OO", "-s", "44100", "-o", "y.opus", "b.mid"});
  // A rate asked for with -s is refused when Opus cannot take it, whereas the Opus rows above,
  // which give no rate, come out at 48000.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Opus needs a rate"), std::string::npos);
}

TEST_F(RenderCli, QualityLettersAreChecked) {
  struct Case {
    const char* mode;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"-OFq9", 2, "FLAC compression level must be between 0 and 8"},
      {"-OVq11", 2, "Vorbis quality must be between 0 and 10"},
      {"-OOq", 2, "Opus quality must be between 0 and 10"},
      {"-Owq5", 2, "Unknown format modifier `q'"},
  };
  for (const Case& c : cases) {
    // The extension .out names no format, so the letters after -O are all that is judged. Each row
    // expects status 2 and a message of its own: a number out of range, a missing number, or a
    // letter that the mode does not have.
    Outcome r = zt({c.mode, "-o", "q.out", "a.mid"});
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.mode << ": " << r.err;
  }
}

}  // namespace
