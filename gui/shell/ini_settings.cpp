/*
 * Keeps the program's settings in an ini file, with two plain records between the file and the
 * running globals. Tables of key name, kind and offset drive the loops that read and write a
 * record. The round trip fills both records from the running values, lays the file's keys over
 * them, applies the result and saves it; the exit path fills and saves without reading values
 * back. init_settings_paths has to run before either, since it chooses the file. Saving goes
 * through write_settings_text, which replaces the file in one step.
 */
#include "gui/shell/ini_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "player/options.h"
#include "core/drivers.h"
#include "core/ini_file.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "gui/shell/core_thread.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"

GuiSettings gui_settings;
// These two hold the records as the last round trip left them after applying; saving at exit does
// not update them.
GuiSettings saved_gui_settings;
EngineSettings saved_engine_settings;
// A relative name, so it refers to the current folder until init_settings_paths replaces it. An
// empty path means that no settings file is in use.
std::string settings_file_path = "zanthgui.ini";

namespace {

constexpr const char* kAbsent = "INVALID PARAMETER";
// The font families the keys start with: ones every Linux desktop has
// (fontconfig falls back from them for Japanese song texts).
constexpr const char* kDefaultFace = "DejaVu Sans";
constexpr const char* kDefaultPlayerFace = "DejaVu Sans Mono";

enum class Kind { integer, character, text, int_array, byte_array };

// Describes one field by its distance from the start of its record. A table may be used only with
// the record type its offsets were taken from, because the loops below cast the field by kind
// without any check.
struct Key {
  const char* name;
  Kind kind;
  size_t offset;
  int size;  // text: bytes of the field; arrays: elements
};

// The field's own name becomes the key in the file, so renaming a field also renames its key, and
// a value stored under the old name is no longer found.
#define G_INT(f) {#f, Kind::integer, offsetof(GuiSettings, f), 0}
#define G_TEXT(f) {#f, Kind::text, offsetof(GuiSettings, f), (int)sizeof(GuiSettings::f)}
#define E_INT(f) {#f, Kind::integer, offsetof(EngineSettings, f), 0}
#define E_CHAR(f) {#f, Kind::character, offsetof(EngineSettings, f), 0}
#define E_TEXT(f) {#f, Kind::text, offsetof(EngineSettings, f), (int)sizeof(EngineSettings::f)}
#define E_ARRAY(f, n) {#f, Kind::int_array, offsetof(EngineSettings, f), n}

// A field of GuiSettings is loaded and saved only when it is listed here. A new on/off flag also
// belongs in the lists of fill_gui_settings and apply_gui_settings, which reduce flags to 0 or 1.
const Key kGuiKeys[] = {
    G_INT(InitMinimizeFlag), G_INT(DebugWndStartFlag), G_INT(ConsoleWndStartFlag), G_INT(ListWndStartFlag),
    G_INT(TracerWndStartFlag), G_INT(DocWndStartFlag), G_INT(WrdWndStartFlag), G_INT(DebugWndFlag),
    G_INT(ConsoleWndFlag), G_INT(ListWndFlag), G_INT(TracerWndFlag), G_INT(DocWndFlag), G_INT(WrdWndFlag),
    G_INT(SoundSpecWndFlag), G_INT(SubWindowMax), G_TEXT(ConfigFile), G_TEXT(PlaylistFile),
    G_TEXT(PlaylistHistoryFile), G_TEXT(MidiFileOpenDir), G_TEXT(ConfigFileOpenDir), G_TEXT(PlaylistFileOpenDir),
    G_INT(ProcessPriority), G_INT(PlayerThreadPriority), G_INT(MidiPlayerThreadPriority), G_INT(MainThreadPriority),
    G_INT(TracerThreadPriority), G_INT(WrdThreadPriority), G_TEXT(SystemFont), G_TEXT(PlayerFont), G_TEXT(WrdFont),
    G_TEXT(DocFont), G_TEXT(ListFont), G_TEXT(TracerFont), G_INT(SystemFontSize), G_INT(PlayerFontSize),
    G_INT(WrdFontSize), G_INT(DocFontSize), G_INT(ListFontSize), G_INT(TracerFontSize), G_INT(WrdGraphicFlag),
    G_INT(TraceGraphicFlag), G_INT(DocMaxSize), G_TEXT(DocFileExt), G_INT(MainWndX), G_INT(MainWndY),
};

// An array takes one key per element, the index added to the name: default_program0 to
// default_program31. The byte array counts 32-bit words, so its 64 keys cover 256 bytes.
const Key kEngineKeys[] = {
    E_INT(free_instruments_afterwards), E_INT(quietchannels), E_INT(presence_balance), E_INT(presence_delay_msec),
    E_INT(do_reverb_flag), E_INT(drumchannels), E_INT(drumchannel_mask), E_INT(default_drumchannels),
    E_INT(default_drumchannel_mask), E_CHAR(play_mode_id_character), E_INT(play_mode_encoding),
    E_CHAR(pmp_id_character), E_TEXT(OutputName), E_INT(antialiasing_allowed), E_INT(fast_decay),
    E_INT(adjust_panning_immediately), E_INT(output_rate), E_ARRAY(default_program, 32), E_INT(amplification),
    E_INT(control_ratio), E_INT(voices), E_INT(modify_release), E_INT(view_soundspec_flag),
    E_INT(allocate_cache_size), E_TEXT(allocate_chace_size_string), E_INT(ctl_verbosity), E_CHAR(ctl_id_character),
    E_INT(ctl_trace_playing), E_INT(buffer_fragments), E_TEXT(output_text_code), E_INT(opt_modulation_wheel),
    E_INT(opt_portamento), E_INT(opt_nrpn_vibrato), E_INT(opt_reverb_control), E_INT(opt_chorus_control),
    E_ARRAY(opt_chorus_control2, 32), E_INT(opt_channel_pressure), E_INT(opt_trace_text_meta_event),
    E_INT(opt_overlap_voice_allow), E_INT(opt_default_mid),
    {"opt_default_mid_str", Kind::byte_array, offsetof(EngineSettings, opt_default_mid_str), 64},
    E_INT(default_tonebank), E_INT(special_tonebank), E_INT(opt_realtime_playing), E_INT(opt_rcpcv_dll),
    E_CHAR(wrdt_id), E_TEXT(wrdt_open_opts), E_INT(noise_shap_type), E_ARRAY(ns_tap, 4),
};

#undef G_INT
#undef G_TEXT
#undef E_INT
#undef E_CHAR
#undef E_TEXT
#undef E_ARRAY

// The name last applied from OutputName; fill reads it back.
char applied_output_name[292];

// Copies as much of src as fits and terminates it; a null src counts as empty. size must be at
// least 1, since size - 1 would wrap around for 0. memmove allows the two buffers to overlap.
void copy_text(char* dst, size_t size, const char* src) {
  if (src == nullptr) src = "";
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

// The whole settings file, read once per section so that each key's lookup
// and each write need no file access of its own.
std::string file_text() {
  if (settings_file_path.empty()) return {};
  // A file that cannot be opened gives an empty text, so its keys count as absent and the fields
  // keep their values.
  std::ifstream in(settings_file_path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

// One key's value, or false when absent (missing, or literally the absent text).
bool read_key(const ProfileDocument& doc, const char* section, const char* key, char* buf, size_t size) {
  std::string v = doc.lookup(section, key, kAbsent);
  // The buffer is overwritten even when the key is absent, then holding the absent text, so
  // callers may use it only after a true result.
  copy_text(buf, size, v.c_str());
  return strcasecmp(v.c_str(), kAbsent) != 0;
}

void read_section(const char* section, const Key* keys, size_t count, char* record) {
  const ProfileDocument text(file_text());
  char buf[1024];
  for (size_t i = 0; i < count; i++) {
    const Key& k = keys[i];
    char* field = record + k.offset;
    switch (k.kind) {
      case Kind::integer:
        if (read_key(text, section, k.name, buf, sizeof buf)) *reinterpret_cast<int32_t*>(field) = (int32_t)parse_long(buf);
        break;
      case Kind::character:
        // An empty value stores a zero character, which apply_engine_settings takes as no choice
        // for the output mode and the interface.
        if (read_key(text, section, k.name, buf, sizeof buf)) *field = buf[0];
        break;
      // For a field of 292 bytes, read_key gets a size of 291 and so keeps at most 290 characters.
      case Kind::text:
        // Read with room for size - 1 bytes, so the text fits with its terminator.
        if (read_key(text, section, k.name, buf, (size_t)k.size - 1 < sizeof buf ? (size_t)k.size - 1 : sizeof buf)) {
          copy_text(field, (size_t)k.size, buf);
        }
        break;
      case Kind::int_array:
      case Kind::byte_array:
        for (int e = 0; e < k.size; e++) {
          char name[128];
          std::snprintf(name, sizeof name, "%s%d", k.name, e);
          // Elements are independent: a missing one keeps its old value and the rest are still
          // read.
          if (!read_key(text, section, name, buf, sizeof buf)) continue;
          uint32_t v = (uint32_t)parse_long(buf);
          if (k.kind == Kind::int_array) {
            reinterpret_cast<int32_t*>(field)[e] = (int32_t)v;
          } else {
            // The lowest byte of the number comes first in the string: 29543 is 0x7367, which
            // gives the bytes 0x67 and 0x73, the text "gs".
            for (int b = 0; b < 4; b++) field[e * 4 + b] = (char)((v >> (8 * b)) & 0xff);
          }
        }
        // The file can fill all the bytes, so the last one is forced to zero to end the string.
        if (k.kind == Kind::byte_array) field[k.size * 4 - 1] = '\0';
        break;
    }
  }
}

void write_section(const char* section, const Key* keys, size_t count, const char* record) {
  // Starts from the file's present text and edits single keys in it. save_settings relies on this:
  // the second section is added to a text that already holds the first.
  ProfileDocument doc(file_text());
  auto put = [&doc, section](const char* key, const char* value) { doc.edit(section, key, value); };
  char buf[1024];
  for (size_t i = 0; i < count; i++) {
    const Key& k = keys[i];
    const char* field = record + k.offset;
    switch (k.kind) {
      case Kind::integer:
        std::snprintf(buf, sizeof buf, "%ld", (long)*reinterpret_cast<const int32_t*>(field));
        put(k.name, buf);
        break;
      case Kind::character:
        // A zero character ends the buffer at once, so the value written is empty.
        std::snprintf(buf, sizeof buf, "%c", *field);
        put(k.name, buf);
        break;
      case Kind::text:
        // The precision stops the read at size - 1 bytes, even if the field has no terminator.
        std::snprintf(buf, sizeof buf, "%.*s", k.size - 1, field);
        put(k.name, buf);
        break;
      case Kind::int_array:
      case Kind::byte_array:
        for (int e = 0; e < k.size; e++) {
          char name[128];
          std::snprintf(name, sizeof name, "%s%d", k.name, e);
          long v;
          if (k.kind == Kind::int_array) {
            v = reinterpret_cast<const int32_t*>(field)[e];
          } else {
            uint32_t u = 0;
            // Going through unsigned char keeps bytes of 0x80 and above from spreading their sign
            // over the higher bytes.
            for (int b = 0; b < 4; b++) u |= (uint32_t)(unsigned char)field[e * 4 + b] << (8 * b);
            // Words with the top bit set are written as negative numbers: four bytes of 0xff
            // become -1, which the cast to uint32_t in read_section turns back into the same
            // bytes.
            v = (int32_t)u;
          }
          std::snprintf(buf, sizeof buf, "%ld", v);
          put(name, buf);
        }
        break;
    }
  }
  // The result can be ignored here, because a failed write is reported where it happens.
  write_settings_text(doc.text());
}

int32_t flag(int32_t v) { return v ? 1 : 0; }

// Said once per run and file: the settings are not kept.
void report_unwritable(const std::string& what, int error) {
  static std::string said;
  // Only the path last reported is remembered. One failed save writes two sections but warns once,
  // and a different error on the same path stays silent too.
  if (said == what) return;
  said = what;
  cmsg(CMSG_WARNING, VERB_NORMAL, "Cannot write the settings file %s (%s): the settings are not kept", what.c_str(),
       std::strerror(error));
}
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

bool write_settings_text(const std::string& text) {
  if (settings_file_path.empty()) return false;
  // A temporary file beside the old one, renamed over it only once every
  // byte is on disk: a full disk or a crash leaves the old file whole.
  std::string temp = settings_file_path + ".XXXXXX";
  // mkstemp writes the name it chose over the X characters, so temp names the real file for the
  // rename or unlink below. Being in the same folder keeps it on one file system, which rename
  // needs.
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    report_unwritable(settings_file_path, errno);
    return false;
  }
  int error = 0;
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than offered, so the loop carries on from done until all are out.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the call before any byte is written is no failure; the same part is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so it is reported as a full disk instead of looping forever.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += (size_t)n;
  }
  if (error == 0) {
    struct stat old;
    // The new file keeps the old one's permissions (mkstemp makes it 0600).
    if (::stat(settings_file_path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    else ::fchmod(fd, 0644);
    if (::fsync(fd) != 0) error = errno;
  }
  // The file is closed on the failure path too, and an earlier error is kept because it names the
  // first cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  // The rename happens only without an error so far; after any failure the temporary file is
  // removed and the old settings stay in place.
  if (error == 0 && std::rename(temp.c_str(), settings_file_path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    report_unwritable(settings_file_path, error);
    return false;
  }
  return true;
}

// Only chooses a path and creates nothing; an empty result means that no folder was found. With no
// XDG value and an existing home of /home/user, it gives /home/user/.config/zanthorp.
std::string settings_folder(const char* xdg_config_home, const char* home, const char* passwd_home) {
  namespace fs = std::filesystem;
  // The XDG rules: $XDG_CONFIG_HOME when it is an absolute path, else
  // $HOME/.config; a HOME that is unset, relative or not a folder is no
  // home, and the account's home folder stands in. Never the current folder.
  auto usable_home = [](const char* h) {
    // The error code form makes an unreadable path count as no folder instead of throwing.
    std::error_code ec;
    return h != nullptr && h[0] == '/' && fs::is_directory(h, ec);
  };
  // Unlike the two homes, this folder is not required to exist; init_settings_paths creates what
  // is missing.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::string(xdg_config_home) + "/zanthorp";
  if (usable_home(home)) return std::string(home) + "/.config/zanthorp";
  if (usable_home(passwd_home)) return std::string(passwd_home) + "/.config/zanthorp";
  return {};
}

void init_settings_paths() {
  // A settings file beside the program wins (a portable install); otherwise
  // the files live in the user's configuration folder.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the search beside the program is skipped and the user's folder is
  // used.
  if (!ec) {
    std::filesystem::path beside = self.parent_path() / "zanthgui.ini";
    if (std::filesystem::exists(beside, ec)) {
      settings_file_path = beside.string();
      gui_config_file = (self.parent_path() / "zanthorp.cfg").string();
      // Equal names tell gui_core_startup that the configuration is the default one and not the
      // user's choice.
      gui_default_config_file = gui_config_file;
      return;
    }
  }
  // getpwuid returns null when the account has no entry, hence the test below. settings_folder
  // builds a new string, so nothing keeps a pointer into the entry.
  const struct passwd* account = getpwuid(getuid());
  std::string dir = settings_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"),
                                    account != nullptr ? account->pw_dir : nullptr);
  if (dir.empty()) {
    // Nowhere to keep them: the settings live for this run only.
    cmsg(CMSG_WARNING, VERB_NORMAL, "No home folder: the settings are not kept");
    // The empty path switches storage off: file_text then returns nothing, and write_settings_text
    // returns false without a second warning.
    settings_file_path.clear();
    gui_config_file = "zanthorp.cfg";
    return;
  }
  // A failure is not checked here; it shows up when write_settings_text cannot create its
  // temporary file, and is reported there.
  std::filesystem::create_directories(dir, ec);
  settings_file_path = dir + "/zanthgui.ini";
  gui_config_file = dir + "/zanthorp.cfg";
  gui_default_config_file = gui_config_file;
}

void default_gui_settings(GuiSettings* s) {
  *s = GuiSettings{};
  s->DebugWndStartFlag = 1;
  s->DebugWndFlag = 1;
  s->ConsoleWndFlag = 1;
  s->ListWndFlag = 1;
  s->SubWindowMax = 2;
  // Takes the path chosen by init_settings_paths, which must therefore have run before the
  // defaults are made.
  copy_text(s->ConfigFile, sizeof s->ConfigFile, gui_config_file.c_str());
  // The size is spelled out because f is a bare pointer, and sizeof would give the size of the
  // pointer.
  for (char* f : {s->SystemFont, s->WrdFont, s->DocFont, s->ListFont, s->TracerFont}) copy_text(f, 256, kDefaultFace);
  copy_text(s->PlayerFont, sizeof s->PlayerFont, kDefaultPlayerFace);
  s->MainWndX = s->MainWndY = kNoWindowPosition;
  s->SystemFontSize = 9;
  s->PlayerFontSize = s->WrdFontSize = s->DocFontSize = s->ListFontSize = s->TracerFontSize = 16;
  copy_text(s->DocFileExt, sizeof s->DocFileExt, "doc;txt;hed");
}

void load_gui_section(GuiSettings* gui) {
  read_section("PLAYER", kGuiKeys, std::size(kGuiKeys), reinterpret_cast<char*>(gui));
}

void load_settings(GuiSettings* gui, EngineSettings* engine) {
  load_gui_section(gui);
  read_section("ZANTHORP", kEngineKeys, std::size(kEngineKeys), reinterpret_cast<char*>(engine));
}

void save_settings(const GuiSettings* gui, const EngineSettings* engine) {
  // The sections are written one after the other, each replacing the file, so a failure of the
  // second can leave the first already saved.
  write_section("PLAYER", kGuiKeys, std::size(kGuiKeys), reinterpret_cast<const char*>(gui));
  write_section("ZANTHORP", kEngineKeys, std::size(kEngineKeys), reinterpret_cast<const char*>(engine));
}

void fill_gui_settings(GuiSettings* s) {
  *s = gui_settings;
  // Any nonzero flag becomes 1, so the file gets 0 or 1 from a freshly filled record.
  for (int32_t* f : {&s->InitMinimizeFlag, &s->DebugWndStartFlag, &s->ConsoleWndStartFlag, &s->ListWndStartFlag,
                     &s->TracerWndStartFlag, &s->DocWndStartFlag, &s->WrdWndStartFlag, &s->DebugWndFlag,
                     &s->ConsoleWndFlag, &s->ListWndFlag, &s->TracerWndFlag, &s->DocWndFlag, &s->WrdWndFlag,
                     &s->SoundSpecWndFlag, &s->WrdGraphicFlag, &s->TraceGraphicFlag})
    *f = flag(*f);
}

void apply_gui_settings(const GuiSettings* s) {
  // Corrections go to a copy, so the caller's record keeps what was loaded. If the file says
  // SubWindowMax 20, the program runs with 10 while the round trip saves 20 again.
  GuiSettings copy = *s;
  for (int32_t* f : {&copy.InitMinimizeFlag, &copy.DebugWndStartFlag, &copy.ConsoleWndStartFlag,
                     &copy.ListWndStartFlag, &copy.TracerWndStartFlag, &copy.DocWndStartFlag, &copy.WrdWndStartFlag,
                     &copy.DebugWndFlag, &copy.ConsoleWndFlag, &copy.ListWndFlag, &copy.TracerWndFlag,
                     &copy.DocWndFlag, &copy.WrdWndFlag, &copy.SoundSpecWndFlag, &copy.WrdGraphicFlag,
                     &copy.TraceGraphicFlag})
    *f = flag(*f);
  copy.SubWindowMax = clamp(copy.SubWindowMax, 1, 10);
  // Text fields are always terminated.
  for (char* t : {copy.ConfigFile, copy.PlaylistFile, copy.PlaylistHistoryFile, copy.MidiFileOpenDir,
                  copy.ConfigFileOpenDir, copy.PlaylistFileOpenDir})
    t[291] = '\0';
  for (char* t : {copy.SystemFont, copy.PlayerFont, copy.WrdFont, copy.DocFont, copy.ListFont, copy.TracerFont,
                  copy.DocFileExt})
    t[255] = '\0';
  gui_settings = copy;
  gui_config_file = gui_settings.ConfigFile;
}

void fill_engine_settings(EngineSettings* s) {
  s->free_instruments_afterwards = free_instruments_afterwards;
  s->quietchannels = (int32_t)quietchannels;
  s->presence_balance = clamp(presence_balance, -1, 2);
  s->presence_delay_msec = (int32_t)presence_delay_msec;
  s->do_reverb_flag = do_reverb_flag;
  s->drumchannels = (int32_t)drumchannels;
  s->drumchannel_mask = (int32_t)drumchannel_mask;
  s->default_drumchannels = (int32_t)drumchannels;
  s->default_drumchannel_mask = (int32_t)drumchannel_mask;
  s->play_mode_id_character = play_mode ? play_mode->id_character : 0;
  s->play_mode_encoding = play_mode ? play_mode->encoding : 0;
  // Read from the buffer and not from the mode, whose output_name may be null.
  copy_text(s->OutputName, sizeof s->OutputName, applied_output_name);
  s->antialiasing_allowed = antialiasing_allowed;
  s->fast_decay = fast_decay;
  s->adjust_panning_immediately = adjust_panning_immediately;
  // A rate given by -s or the configuration is the one in force; else the mode's own.
  int32_t rate = output_rate != 0 ? output_rate : output_format_of(play_mode, 0).rate;
  s->output_rate = clamp(rate, 4000, 65000);
  std::memcpy(s->default_program, default_program, sizeof s->default_program);
  s->amplification = clamp(amplification, 0, 800);
  // Depends on the rate stored just above, so it must come after the clamp.
  s->control_ratio = control_ratio_at(control_ratio, s->output_rate);
  s->voices = clamp(voices, 1, 256);
  s->modify_release = clamp(modify_release, 0, 3);
  s->allocate_cache_size = allocate_cache_size;
  s->ctl_verbosity = ctl->verbosity;
  s->ctl_id_character = ctl->id_character;
  s->ctl_trace_playing = ctl->trace_playing;
  s->buffer_fragments = play_mode ? play_mode->fragments : buffer_fragments;
  copy_text(s->output_text_code, sizeof s->output_text_code, output_text_code);
  s->opt_modulation_wheel = flag(opt_modulation_wheel);
  s->opt_portamento = flag(opt_portamento);
  s->opt_nrpn_vibrato = flag(opt_nrpn_vibrato);
  s->opt_reverb_control = flag(opt_reverb_control);
  s->opt_chorus_control = opt_chorus_control & 0x7f;
  s->opt_channel_pressure = flag(opt_channel_pressure);
  s->opt_trace_text_meta_event = flag(opt_trace_text_meta_event);
  s->opt_overlap_voice_allow = flag(opt_overlap_voice_allow);
  s->opt_default_mid = opt_default_mid;
  const char* mid = opt_default_mid == 0x41 ? "gs" : opt_default_mid == 0x43 ? "xg" : opt_default_mid == 0x7e ? "gm" : "";
  // The whole field is cleared, not just the text, because all of its words are written to the
  // file as separate keys.
  std::memset(s->opt_default_mid_str, 0, sizeof s->opt_default_mid_str);
  std::strcpy(s->opt_default_mid_str, mid);
  s->default_tonebank = default_tonebank;
  s->special_tonebank = special_tonebank;
  s->opt_realtime_playing = opt_realtime_playing;
  s->opt_rcpcv_dll = opt_rcpcv_dll;
  // A dash stands for no tracer, and apply_engine_settings uses the same sign for a zero
  // character.
  s->wrdt_id = wrdt ? wrdt->id_character : '-';
  std::snprintf(s->wrdt_open_opts, sizeof s->wrdt_open_opts, "%.60s", wrdt_open_opts);
  s->noise_shap_type = noise_shap_type;
  std::memcpy(s->ns_tap, ns_tap, sizeof s->ns_tap);
}

void apply_engine_settings(EngineSettings* s) {
  free_instruments_afterwards = s->free_instruments_afterwards;
  quietchannels = (ChannelSet)s->quietchannels;
  presence_balance = clamp(s->presence_balance, -1, 2);
  presence_delay_msec = s->presence_delay_msec;
  do_reverb_flag = flag(s->do_reverb_flag);
  drumchannels = (ChannelSet)s->drumchannels;
  drumchannel_mask = (ChannelSet)s->drumchannel_mask;
  default_drumchannels = (ChannelSet)s->default_drumchannels;
  default_drumchannel_mask = (ChannelSet)s->default_drumchannel_mask;
  // Driver selections take effect where they stand, so later keys act on the new driver.
  char letter[2] = {s->play_mode_id_character, '\0'};
  // A zero letter leaves the current output mode in place.
  if (letter[0]) select_output_mode(letter);
  if (play_mode) play_mode->encoding = s->play_mode_encoding;
  s->OutputName[sizeof s->OutputName - 1] = '\0';
  copy_text(applied_output_name, sizeof applied_output_name, s->OutputName);
  // The mode keeps a pointer, so it gets the file-level buffer and not the caller's record, which
  // is a local in settings_file_round_trip. An empty name becomes null.
  if (play_mode) play_mode->output_name = applied_output_name[0] ? applied_output_name : nullptr;
  antialiasing_allowed = flag(s->antialiasing_allowed);
  fast_decay = flag(s->fast_decay);
  adjust_panning_immediately = flag(s->adjust_panning_immediately);
  // The clamped rate goes back into the record, so the round trip saves the rate in force, and the
  // control ratio below is worked out from it. A stored 100000 becomes 65000.
  s->output_rate = clamp(s->output_rate, 4000, 65000);
  output_rate = s->output_rate;
  if (play_mode) play_mode->sample_rate = s->output_rate;
  std::memcpy(default_program, s->default_program, sizeof default_program);
  amplification = clamp(s->amplification, 0, 800);
  control_ratio = control_ratio_at(s->control_ratio, s->output_rate);
  voices = clamp(s->voices, 1, 256);
  modify_release = clamp(s->modify_release, 0, 3);
  allocate_cache_size = s->allocate_cache_size;
  letter[0] = s->ctl_id_character;
  // Comes before the two lines that set ctl's fields, so that verbosity and tracing land on the
  // interface chosen here.
  if (letter[0]) select_interface(letter);
  ctl->verbosity = s->ctl_verbosity;
  ctl->trace_playing = flag(s->ctl_trace_playing);
  // Kept as the opposite of trace_playing, so code that changes one outside this function has to
  // consider the other.
  synth_engine.trace.immediate = ctl->trace_playing == 0;
  // -1 leaves the mode's own fragment count; other values are brought into 3 to 1000.
  if (s->buffer_fragments != -1 && play_mode) play_mode->fragments = clamp(s->buffer_fragments, 3, 1000);
  opt_modulation_wheel = flag(s->opt_modulation_wheel);
  opt_portamento = flag(s->opt_portamento);
  opt_nrpn_vibrato = flag(s->opt_nrpn_vibrato);
  opt_reverb_control = flag(s->opt_reverb_control);
  opt_chorus_control = s->opt_chorus_control & 0x7f;
  opt_channel_pressure = flag(s->opt_channel_pressure);
  opt_trace_text_meta_event = flag(s->opt_trace_text_meta_event);
  opt_overlap_voice_allow = flag(s->opt_overlap_voice_allow);
  opt_default_mid = s->opt_default_mid;
  s->opt_default_mid_str[sizeof s->opt_default_mid_str - 1] = '\0';
  const char* mid = s->opt_default_mid_str;
  // A known name overrides the number stored just before: 0x43 together with "gs" ends as 0x41. An
  // empty or unknown text, mixed case such as "Gs" included, leaves the number. Editing only the
  // number in the file therefore has no effect while a known name stands beside it.
  if (!strcmp(mid, "gs") || !strcmp(mid, "GS"))
    opt_default_mid = 0x41;
  else if (!strcmp(mid, "xg") || !strcmp(mid, "XG"))
    opt_default_mid = 0x43;
  else if (!strcmp(mid, "gm") || !strcmp(mid, "GM"))
    opt_default_mid = 0x7e;
  default_tonebank = s->default_tonebank;
  special_tonebank = s->special_tonebank;
  opt_realtime_playing = flag(s->opt_realtime_playing);
  opt_rcpcv_dll = s->opt_rcpcv_dll;
  s->wrdt_open_opts[sizeof s->wrdt_open_opts - 1] = '\0';
  char tracer[66];
  // Joins the tracer's letter and its options into the single argument that select_wrd_tracer
  // takes; snprintf cuts the text to the buffer if it is longer.
  std::snprintf(tracer, sizeof tracer, "%c%s", s->wrdt_id ? s->wrdt_id : '-', s->wrdt_open_opts);
  select_wrd_tracer(tracer);
  char degree[16];
  // The number goes to apply_option as text. Sixteen bytes hold any 32-bit value, as the longest,
  // -2147483648, needs 12 with its terminator.
  std::snprintf(degree, sizeof degree, "%d", (int)s->noise_shap_type);
  apply_option('n', degree);
}

void settings_file_round_trip() {
  GuiSettings gui;
  EngineSettings engine{};
  fill_gui_settings(&gui);
  fill_engine_settings(&engine);
  // The records must be filled before this, because loading changes only the fields whose keys are
  // in the file.
  load_settings(&gui, &engine);
  apply_gui_settings(&gui);
  apply_engine_settings(&engine);
  // Copied after applying, so that the engine record includes the corrections
  // apply_engine_settings made to it.
  saved_gui_settings = gui;
  saved_engine_settings = engine;
  // Writes all listed keys, so a new or partial file is complete after the first run.
  save_settings(&gui, &engine);
}

// Does not read the file's values first, so a listed key edited by hand during the run is
// overwritten with the running value.
void save_settings_at_exit() {
  GuiSettings gui;
  EngineSettings engine{};
  fill_gui_settings(&gui);
  fill_engine_settings(&engine);
  save_settings(&gui, &engine);
}
