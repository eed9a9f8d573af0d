// SPDX-License-Identifier: MIT
#include "app/job_engine_settings.hpp"

#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_dht.hpp"
#include "platform/net.hpp"

namespace app {

// Applies a job's network settings to the engine and gathers every refusal into one string, so a
// bad listen address does not keep the rendezvous server or the bootstrap routers from being set.
std::string ApplyJobEngineSettings(const JobTable& job) {
  std::string refused;
  if (!job.listen_address.empty()) {
    const std::uint32_t address = platform::ParseInetAddr(job.listen_address.c_str());
    // This value counts as a parse failure; the setter is then skipped and the engine keeps the
    // address it had.
    if (address == 0xffffffffu) {
      refused = "listen address " + job.listen_address;
    } else {
      engine::base::SetEngineListenAddress(address);
    }
  }
  if (!job.rendezvous_host.empty() &&
      engine::task::EngineSetRendezvousServer(job.rendezvous_host.c_str(), job.rendezvous_port) !=
          engine::task::kEngineOk) {
    // The separator follows an earlier refusal only, as in "listen address x, rendezvous server
    // h:82".
    if (!refused.empty()) refused += ", ";
    refused += "rendezvous server " + job.rendezvous_host + ":" + std::to_string(job.rendezvous_port);
  }
  std::vector<engine::dht::KadBootstrapRouter> routers;
  routers.reserve(job.dht_bootstrap.size());
  for (const JobHostPort& r : job.dht_bootstrap) routers.push_back({r.host, r.port});
  engine::task::SetDhtBootstrapRouters(std::move(routers));
  return refused;
}

}  // namespace app
