// SPDX-License-Identifier: MIT
#include "app/job_table.hpp"

#include "tools/job_embed/embedded_job.hpp"

namespace app {

namespace {

// Turns the job record compiled into the program into the JobTable and the resource lookup that
// callers use. The table is a copy built on first use, while resources stay in the embedded data
// and are handed out as views. Both accessors return function-local statics, whose initialization
// is thread-safe.
JobTable MakeTable(const embedded::Job& e) {
  JobTable t;
  for (int i = 0; i < kPartCount; ++i) {
    t.parts[i].url_base64 = e.parts[i].url_base64;
    t.parts[i].name_base64 = e.parts[i].name_base64;
    t.parts[i].md5 = e.parts[i].md5;
    t.parts[i].size = e.parts[i].size;
    t.parts[i].torrent_id = e.parts[i].torrent_id;
  }
  t.resource_list_url_base64 = e.resource_list_url_base64;
  t.caption = e.caption;
  t.version_caption = e.version_caption;
  t.game_folder = e.game_folder;
  t.game_id = e.game_id;
  t.g_version = e.g_version;
  t.channel = e.channel;
  t.app_version_fallback = e.app_version_fallback;
  t.listen_address = e.listen_address;
  t.upnp_interface = e.upnp_interface;
  t.rendezvous_host = e.rendezvous_host;
  t.rendezvous_port = e.rendezvous_port;
  for (std::size_t i = 0; i < e.dht_bootstrap_count; ++i)
    t.dht_bootstrap.push_back({e.dht_bootstrap[i].host, e.dht_bootstrap[i].port});
  return t;
}

class EmbeddedResources final : public ResourceStore {
 public:
  std::span<const std::uint8_t> Find(const std::string& type, std::uint32_t id) const override {
    // Both id and type must match, and the first match wins, so a later duplicate would never be
    // returned.
    for (std::size_t i = 0; i < embedded::kJob.resource_count; ++i) {
      const embedded::Resource& r = embedded::kJob.resources[i];
      if (r.id == id && type == r.type) return {r.data, r.size};
    }
    // An empty span means not found; a stored resource of size 0 looks the same.
    return {};
  }
};

}  // namespace

const JobTable& BuiltInJobTable() {
  static const JobTable table = MakeTable(embedded::kJob);
  return table;
}

const ResourceStore& BuiltInResources() {
  static const EmbeddedResources store;
  return store;
}

}  // namespace app
