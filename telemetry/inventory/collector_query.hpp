// SPDX-License-Identifier: MIT
#pragma once
// The query loop that every collector shares: one member object reused across the query's objects
// (a property missing on one object keeps the value the previous object gave), appended after
// each object is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "telemetry/inventory/system_info_collector.hpp"
#include "telemetry/inventory/wmi_query.hpp"

namespace telemetry::inventory {

// The property as text (UTF-8), or nullopt when it is missing or not text.
std::optional<std::string> TextOf(const QueryObject& item, std::string_view name);
// The property as a 32-bit number, or nullopt when it is missing or not a number.
std::optional<std::uint32_t> NumberOf(const QueryObject& item, std::string_view name);
// Sets member[key] to the property's text when it is present.
void SetText(const QueryObject& item, std::string_view name, Json::Value& member, const char* key);

// Runs `wql` over the session's source and fills `array`: `fill(item, member)` reads one object
// into the reused member and returns whether the member is appended. 1 without a session, the
// query's failing result, or 0.
template <typename Fill>
int RunCollectorQuery(const CSystemInfoCollector& session, std::string_view wql, Json::Value& array, Fill&& fill) {
  if (session.services == nullptr) return 1;
  const QueryResult result = ExecQuery(*session.services, wql);
  if (!result.succeeded) return kQueryFailed;
  Json::Value member(Json::objectValue);
  for (const QueryObject& item : result.objects)
    if (fill(item, member)) array.append(member);
  return 0;
}

}  // namespace telemetry::inventory
