// SPDX-License-Identifier: MIT
#pragma once
// The fixture machine (fixtures/machine: a small /proc, /sys, package database and pci.ids with a
// known value for every inventory member), copied into a test's own folder so that a test can
// remove or change a source and see what the collectors make of it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>

#include "telemetry/inventory/system_source.hpp"
#include "tests/support/temp_dir.hpp"

namespace telemetry_test {

// JSON compared as compact text: jsoncpp's own equality also tells signed from unsigned numbers.
inline std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

inline std::string JsonText(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return Compact(value);
}

inline std::string FixtureMachineDir() {
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "machine").string();
}

class InventoryFixture : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
    std::filesystem::copy(FixtureMachineDir(), Root(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::string Root() const { return sandbox_ / "machine"; }
  std::string At(const std::string& relative) const { return Root() + "/" + relative; }
  void Remove(const std::string& relative) const { std::filesystem::remove_all(At(relative)); }
  void Write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(At(relative)).parent_path());
    test_support::WriteFile(At(relative), bytes);
  }

  // The fixture's facts: root file system id 0x1234ABCD, the addresses of the fixture's links.
  telemetry::inventory::SystemSource::Facts Facts() const {
    telemetry::inventory::SystemSource::Facts facts;
    facts.root_file_system_id = [] { return std::optional<std::uint32_t>(0x1234ABCDu); };
    facts.ipv4_addresses = [] {
      return std::vector<telemetry::inventory::InterfaceIpv4>{
          {"lo", 0x0100007Fu}, {"enp3s0", 0x0A01A8C0u}, {"enp3s0", 0x0B01A8C0u}, {"docker0", 0x010011ACu}};
    };
    facts.locale = "en_US.UTF-8";
    return facts;
  }

  std::shared_ptr<const telemetry::inventory::SystemSource> Source() const {
    return telemetry::inventory::SystemSource::Below(Root(), Facts());
  }
};

}  // namespace telemetry_test
