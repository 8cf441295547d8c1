// Built without ALSA: no sequencer client and no low-latency playback.
#include "platform/live_io.h"

bool seq_live_available() { return false; }

std::unique_ptr<SeqLiveClient> open_seq_live_client(const char*, const SeqLiveCallbacks&, std::string* error) {
  *error = "this zanthorp was built without ALSA";
  return nullptr;
}

std::unique_ptr<LivePcm> open_live_pcm(const char*, int32_t, int32_t, int32_t, std::string* error) {
  *error = "this zanthorp was built without ALSA";
  return nullptr;
}
