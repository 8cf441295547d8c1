// Where the instruments come from at start-up: the SoundFont lines of the
// configuration, or, when no configuration exists at all, a General MIDI
// SoundFont of the system or the built-in bank installed beside the program.
// thread: the core thread, during start-up.
#pragma once

#include <string>
#include <vector>

// File name of the built-in General MIDI bank: beside the program in a build
// tree, in <prefix>/share/zanthorp/ once installed.
constexpr char kBuiltinSoundFontName[] = "zanthorp-gm.sf2";

// Where the built-in bank is looked for, in order: beside the program, the
// data folder relative to it (../share/zanthorp, so a moved installation still
// works), then the data folder of the prefix the build was configured for.
std::vector<std::string> builtin_soundfont_dirs(const std::string& program_dir);

// The directories searched for a system SoundFont, in order.
std::vector<std::string> system_soundfont_dirs();
// The directory of the running program ("" when unknown).
std::string program_directory();
// The fallback bank: "default-GM.sf2" of the first directory, then every other
// "*.sf2" or "*.sf3" of the directories in order (sorted by name), then the built-in bank
// in the folders of builtin_soundfont_dirs(program_dir). "" when there is none.
std::string find_fallback_soundfont(const std::vector<std::string>& system_dirs, const std::string& program_dir);
// Adds the fallback bank as a "soundfont" line would; 0 when one was found.
int add_fallback_soundfont();
// Hands the "soundfont" and "font" lines read so far to the SoundFont list
// (then forgets them) and opens and indexes every SoundFont; warns when
// there are no instruments at all (start-up says which were chosen).
void open_configured_soundfonts();
