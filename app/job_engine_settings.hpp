// SPDX-License-Identifier: MIT
#pragma once
// The job's network settings handed to the engine before its first task: the listen address, the
// rendezvous server of the UDP transport and the DHT bootstrap routers. The program and the job
// driver both start the engine this way.
#include <string>

#include "app/job_table.hpp"

namespace app {

// Sets the listen address (when the job names one), the rendezvous server (when the job names a
// host; otherwise the engine keeps its own, empty by default) and the bootstrap routers (the job's
// list, possibly empty). Returns what the engine refused, empty when it took everything; the job
// checker refuses such values, so a refusal means a table that did not come from a checked folder.
std::string ApplyJobEngineSettings(const JobTable& job);

}  // namespace app
