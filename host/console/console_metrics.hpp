// The memory module's figures as Prometheus series on the console's
// "/metrics": per zone (labelled by id), per account (labelled by name) and
// per space (labelled by name), read from the module at every scrape.
#pragma once

namespace vmhost {

struct MemorySetup;

// Registers the series; false when the console refused one.
bool add_memory_metrics(const MemorySetup& memory);

}  // namespace vmhost
