// A plug-in that records the interrupt events the real registry delivers to it, as
// "S<event>/<instance>", "F<event>/<instance>" or "H<event>", with ":<text>" when there is one.
#pragma once

#include <string>
#include <vector>

#include "swd_records.h"

namespace recorder {

// "" when the registry's queues can be used here, else why the test is skipped.
std::string prepare();
// The registry with the recording plug-in for card; started: its event threads run.
void start(swd_card_info_t *card, swd_cb_t *cb, bool started);
// Every event received so far, once the ones sent before the call have arrived.
std::vector<std::string> events();
void stop();

} // namespace recorder
