// SPDX-License-Identifier: MIT
#include "telemetry/inventory/collector_query.hpp"

#include "telemetry/text_utils.hpp"

namespace telemetry::inventory {

// Reads single properties of a query object and copies text into JSON members. A missing property
// and one of another type both give nullopt, and SetText then leaves the member as it was.
std::optional<std::string> TextOf(const QueryObject& item, std::string_view name) {
  const PropertyValue* value = item.Get(name);
  if (value == nullptr) return std::nullopt;
  const auto* text = std::get_if<std::wstring>(value);
  if (text == nullptr) return std::nullopt;
  return WideToCodePage(kCodePageAnsi, *text);
}

std::optional<std::uint32_t> NumberOf(const QueryObject& item, std::string_view name) {
  const PropertyValue* value = item.Get(name);
  if (value == nullptr) return std::nullopt;
  // Nothing is converted: a number delivered as text gives nullopt and has to be read through
  // TextOf.
  const auto* number = std::get_if<std::uint32_t>(value);
  if (number == nullptr) return std::nullopt;
  return *number;
}

void SetText(const QueryObject& item, std::string_view name, Json::Value& member, const char* key) {
  if (auto text = TextOf(item, name)) member[key] = *text;
}

}  // namespace telemetry::inventory
