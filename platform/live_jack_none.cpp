// Built without JACK: the live synthesizer has no JACK client.
#include "platform/live_io.h"

bool jack_live_available() { return false; }

std::unique_ptr<JackLiveClient> open_jack_live_client(const char*, const JackLiveCallbacks&, std::string* error) {
  *error = "this zanthorp was built without JACK";
  return nullptr;
}
