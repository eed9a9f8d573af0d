// SPDX-License-Identifier: MIT
#include "engine/task/engine_ip_filter.hpp"

#include "engine/base/locks.hpp"

namespace engine::task {

using engine::base::EngineGlobalLock;
using engine::base::QAutoLock;
using engine::peers::CIPFilter;

namespace {

// Under EngineGlobalLock. Made on first use and never destroyed, so that a task thread that runs
// past the process's static destructors never meets a destroyed filter.
CIPFilter& EngineFilter() {
  static CIPFilter* filter = new CIPFilter();
  return *filter;
}

std::string& FilterPath() {
  static std::string* path = new std::string();
  return *path;
}

}  // namespace

void SetIpFilterPath(std::string_view path) {
  QAutoLock l(&EngineGlobalLock());
  FilterPath().assign(path);
}

std::string GetIpFilterPath() {
  QAutoLock l(&EngineGlobalLock());
  return FilterPath();
}

int LoadIpFilter(bool force) {
  QAutoLock l(&EngineGlobalLock());
  CIPFilter& filter = EngineFilter();
  if (!force && !filter.Ranges().empty()) return 0;
  filter.Clear();
  if (FilterPath().empty()) return 0;
  return filter.LoadFile(FilterPath());
}

void CopyEngineIpFilter(CIPFilter& task_filter) {
  QAutoLock l(&EngineGlobalLock());
  (void)LoadIpFilter(false);
  task_filter.Assign(EngineFilter());
}

bool IsBlockedByEngineIpFilter(std::uint32_t ipv4) {
  QAutoLock l(&EngineGlobalLock());
  return EngineFilter().IsBlocked(ipv4);
}

}  // namespace engine::task
