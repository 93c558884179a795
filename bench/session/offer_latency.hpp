#pragma once

namespace parlowind::bench {

// Prints the time from a viewer's arrival to the host's offer, and the parts of it.
void run_offer_latency();

}  // namespace parlowind::bench
