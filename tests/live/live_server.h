// What the live synthesizer's tests share: the built zanthorp, processes
// started and stopped by their PID, a private JACK server on the dummy
// backend under a name of its own, and the configuration of a sine patch
// on every program and drum note.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace live_test {

std::string zanthorp_program();
// The program's full path from PATH, empty when it is not installed.
std::string find_in_path(const char* name);

// Starts argv[0] with standard output and error into log; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
// SIGTERM, then SIGKILL after timeout_s; the exit status, or -1.
int stop(pid_t pid, double timeout_s = 10);
// Waits for the process to end by itself; -1 when it had to be killed.
int wait_for(pid_t pid, double timeout_s);
std::string read_text(const std::string& path);

// A looped sine of exactly 100 frames a period at 44100 Hz with its root at
// 441 Hz (note 69 plays 440 Hz), a quick attack and release; the
// configuration puts it on every program of bank 0 and every note of drum
// set 0. Returns the configuration's path.
std::string write_sine_configuration(const std::string& dir);

}  // namespace live_test
