// SPDX-License-Identifier: MIT
#pragma once
// The layout of the job that the build compiles in: plain constant data, written by job_embed
// into a generated source and turned into `app::JobTable` and the resource store by
// app/job_table.cpp.
#include <cstddef>
#include <cstdint>

#include "app/job_table.hpp"

namespace app::embedded {

struct Part {
  const char* url_base64;
  const char* name_base64;
  const char* md5;
  std::uint32_t size;
  std::uint32_t torrent_id;
};

struct HostPort {
  const char* host;
  std::uint16_t port;
};

struct Resource {
  const char* type;
  std::uint32_t id;
  const unsigned char* data;
  std::size_t size;
};

struct Job {
  Part parts[kPartCount];
  const char* resource_list_url_base64;
  const char* caption;
  const char* version_caption;
  const char* game_folder;
  const char* game_id;
  const char* g_version;
  const char* channel;
  const char* app_version_fallback;
  const char* listen_address;
  const char* upnp_interface;
  const char* rendezvous_host;
  std::uint16_t rendezvous_port;
  const HostPort* dht_bootstrap;  // null when there is none
  std::size_t dht_bootstrap_count;
  const Resource* resources;
  std::size_t resource_count;
};

// Defined by the generated source.
extern const Job kJob;

}  // namespace app::embedded
