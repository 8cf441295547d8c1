// The command-line player's song loop: every song into one output (the
// device, one file, or one stream on standard output), or one file per song
// rendered by worker processes, with every write checked.
#pragma once

#include <string>
#include <vector>

struct OutputRequest {
  std::string output_dir;  // --output-dir, empty when not given
  int jobs = 0;            // --jobs; 0: one per processor
};

// The long options of the song loop: "--output-dir DIR", "--output-dir=DIR",
// "--jobs N", "--jobs=N". When argv[index] is one, stores it, advances index
// past it and returns 1; returns 0 when it is another argument, -1 after a
// message for a bad one. With apply false it stores and says nothing.
int take_output_long_option(int argc, char** argv, int& index, OutputRequest& request, bool apply = true);

// After the options and before anything is opened: picks the mode from the
// -o extension when no file mode was chosen, plans one file per song when -o
// names a folder or --output-dir is given, refuses an output that is one of
// the songs, and keeps standard output for the audio alone when it carries
// it. 0, or 1 after a message.
int prepare_output(const std::vector<std::string>& songs, const std::string& output_name, int output_rate,
                   OutputRequest& request);

// Plays or renders the songs; the control interface is open. The exit status
// (0, or 1 when a song or a write failed); status is the status so far.
int render_songs(const std::vector<std::string>& songs, int status);
