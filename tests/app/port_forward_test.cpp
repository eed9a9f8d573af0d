// SPDX-License-Identifier: MIT
#include "app/port_forward.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/event_codes.hpp"
#include "telemetry/report.hpp"
#include "tests/app/recording_port_forward_events.hpp"

namespace app {
namespace {

// Checks the port forwarding module from plain functions up to its threads. The first tests feed
// fixed inputs to the helpers that clean text for logs, pick a device name, validate a mapping
// request and read a device description. The engine tests then start real search and mapping
// threads on loopback, where the notifications land in a RecordingPortForwardEvents and telemetry
// in a ReportRecorder. Both recorders are filled by worker threads and read by the test thread, so
// they are declared before the engine and destroyed after it.
TEST(LoggableText, KeepsPrintableUtf8AndDropsControls) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // Long inputs and embedded zeros need explicit lengths: the third case passes 17 because its
  // literal has 16 characters, one of them a NUL in the middle, and the 17th byte is the
  // terminating NUL, which must be dropped as well. Controls vanish without a trace, while bytes
  // that are not valid UTF-8 turn into one question mark per byte.
  const std::vector<Case> cases = {
      {"Router X1", 128, "Router X1"},
      {"evil\r\nINJECTED line", 128, "evilINJECTED line"},
      {std::string("nul\0tab\tesc\x1b[31m", 17), 128, "nultabesc[31m"},
      {"del\x7f", 128, "del"},
      {"c1 \xc2\x85 next", 128, "c1  next"},  // U+0085, a C1 line break
      {"\xe8\xb7\xaf\xe7\x94\xb1\xe5\x99\xa8", 128, "\xe8\xb7\xaf\xe7\x94\xb1\xe5\x99\xa8"},
      {"bad \xff\xfe byte", 128, "bad ?? byte"},
      {"overlong \xc0\xaf", 128, "overlong ??"},
      {"cut \xe8\xb7", 128, "cut ??"},  // a character cut short by the sender
      {"abcdef", 4, "abcd"},
      {"ab\xe8\xb7\xaf", 4, "ab"},  // never cut inside a character
      {std::string(5000, 'x'), kLoggedNameMax, std::string(kLoggedNameMax, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableText(c.in, c.max), c.want) << c.in;
}

TEST(LoggableDeviceName, FriendlyNameFirstThenModelName) {
  DeviceInfo info;
  EXPECT_EQ(LoggableDeviceName(info), "");
  // The line break inside the model name must be gone from the result, so the chosen name passes
  // through the same cleaning as other logged text.
  info.texts[kModelName] = "Model\n7";
  EXPECT_EQ(LoggableDeviceName(info), "Model7");
  info.texts[kFriendlyName] = "\x01\x02";  // nothing printable: the model name stands in
  EXPECT_EQ(LoggableDeviceName(info), "Model7");
  info.texts[kFriendlyName] = "Home gateway";
  EXPECT_EQ(LoggableDeviceName(info), "Home gateway");
}

TEST(MakeMappingCall, ChecksEveryField) {
  // The two ports differ, so a call that swapped external and internal port would fail the
  // comparisons at the end of the loop.
  const MappingRequest good{"", "45000", "45001", "TCP", "10.0.0.2", "Yes", "upload/download"};
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(MappingRequest&);
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as the controller fills it", [](MappingRequest&) {}, true},
      {"udp", [](MappingRequest& r) { r.protocol = "UDP"; }, true},
      {"lowest and highest port", [](MappingRequest& r) { r.external_port = "1", r.internal_port = "65535"; }, true},
      {"port 0", [](MappingRequest& r) { r.external_port = "0"; }, false},
      {"port above 65535", [](MappingRequest& r) { r.internal_port = "65536"; }, false},
      {"port with sign", [](MappingRequest& r) { r.external_port = "+80"; }, false},
      {"port with trailing text", [](MappingRequest& r) { r.external_port = "80x"; }, false},
      {"empty port", [](MappingRequest& r) { r.internal_port = ""; }, false},
      {"lower-case protocol", [](MappingRequest& r) { r.protocol = "tcp"; }, false},
      {"no client", [](MappingRequest& r) { r.internal_client = ""; }, false},
      {"client with three parts", [](MappingRequest& r) { r.internal_client = "10.0.2"; }, false},
      {"client part above 255", [](MappingRequest& r) { r.internal_client = "10.0.0.256"; }, false},
      {"client with leading zero", [](MappingRequest& r) { r.internal_client = "10.0.0.02"; }, false},
      {"client with trailing dot", [](MappingRequest& r) { r.internal_client = "10.0.0.2."; }, false},
      {"client with five parts", [](MappingRequest& r) { r.internal_client = "1.2.3.4.5"; }, false},
      {"client name", [](MappingRequest& r) { r.internal_client = "localhost"; }, false},
      {"enabled in lower case", [](MappingRequest& r) { r.enabled = "yes"; }, false},
      {"not enabled", [](MappingRequest& r) { r.enabled = "No"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next, so a refusal can
    // be put down to the single field that was changed.
    MappingRequest request = good;
    c.change(request);
    MappingCall call;
    std::string error;
    EXPECT_EQ(MakeMappingCall(request, &call, &error), c.ok) << c.what;
    // The error text and the result must agree: a refusal has to explain itself, and an accepted
    // request must leave the text empty.
    EXPECT_EQ(error.empty(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(call.external_port, request.external_port);
      EXPECT_EQ(call.internal_port, request.internal_port);
      EXPECT_EQ(call.protocol, request.protocol);
      EXPECT_EQ(call.internal_client, request.internal_client);
      EXPECT_EQ(call.description, request.description);
    }
  }
}

// The icon list holds a png and a gif of 32 by 32 and a gif of 16 by 16; the expected pick is
// /b.gif, so neither the first icon nor the first gif will do. The embedded WANDevice carries its
// own friendlyName, which must not replace the one of the root device.
constexpr char kDescriptionXml[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>Home gateway</friendlyName>
    <manufacturer>Maker</manufacturer>
    <manufacturerURL>http://maker.invalid/</manufacturerURL>
    <modelDescription>A router</modelDescription>
    <modelName>R-7</modelName>
    <modelNumber>7</modelNumber>
    <modelURL>http://maker.invalid/r7</modelURL>
    <serialNumber>0042</serialNumber>
    <UDN>uuid:1234</UDN>
    <presentationURL>/</presentationURL>
    <iconList>
      <icon><mimetype>image/png</mimetype><width>32</width><height>32</height><depth>8</depth><url>/a.png</url></icon>
      <icon><mimetype>image/gif</mimetype><width>16</width><height>16</height><depth>8</depth><url>/s.gif</url></icon>
      <icon><mimetype>image/gif</mimetype><width>32</width><height>32</height><depth>8</depth><url>/b.gif</url></icon>
    </iconList>
    <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType></service></serviceList>
    <deviceList>
      <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><friendlyName>WAN</friendlyName></device>
      <device><deviceType>urn:schemas-upnp-org:device:LANDevice:1</deviceType></device>
    </deviceList>
  </device>
</root>)";

TEST(ReadDeviceDescription, FillsTheRecordFromTheRootDevice) {
  DeviceInfo info;
  ASSERT_TRUE(ReadDeviceDescription(kDescriptionXml, &info));
  // The count texts are built from the lists: two embedded devices give "Yes: 2 children", while a
  // single service is spelled out as "One service". Parent and root name get a fixed sentence
  // because the described device is the root itself.
  const std::vector<std::pair<DeviceText, std::string>> want = {
      {kChildCount, "Yes: 2 children"},
      {kDescription, "A router"},
      {kFriendlyName, "Home gateway"},
      {kHasChildren, "Yes"},
      {kIconUrl, "/b.gif"},
      {kIsRootDevice, "Yes"},
      {kManufacturerName, "Maker"},
      {kManufacturerUrl, "http://maker.invalid/"},
      {kModelName, "R-7"},
      {kModelNumber, "7"},
      {kModelUrl, "http://maker.invalid/r7"},
      {kParentName, "This is a topmost device"},
      {kPresentationUrl, "/"},
      {kRootName, "This is a topmost device"},
      {kSerialNumber, "0042"},
      {kServiceCount, "Yes: One service"},
      {kDeviceType, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
      {kUniqueDeviceName, "uuid:1234"},
      {kUpc, ""},  // absent: stays as it was
  };
  for (const auto& [index, text] : want) EXPECT_EQ(info.texts[index], text) << index;

  // Without a device list or a service list the count fields are still filled in, unlike a missing
  // plain text such as kUpc, which keeps its earlier value.
  DeviceInfo bare;
  ASSERT_TRUE(ReadDeviceDescription("<root><device><friendlyName>x</friendlyName></device></root>", &bare));
  EXPECT_EQ(bare.texts[kChildCount], "No: Zero children");
  EXPECT_EQ(bare.texts[kHasChildren], "No");
  EXPECT_EQ(bare.texts[kServiceCount], "No: Zero services");
}

TEST(ReadDeviceDescription, RefusesWhatIsNotADescription) {
  std::string deep;
  // A reader that recursed once per element would need 100000 stack frames here, so the input has
  // to be turned down before such a descent.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not xml", "HTTP/1.1 404 Not Found"},
      {"unclosed", "<root><device><friendlyName>x</device>"},
      {"other root", "<html><device/></html>"},
      {"no device", "<root><specVersion/></root>"},
      {"nested without end", "<root><device>" + deep},
      {"nested deep behind '/>' in text", "<root><device>" +
                                              [] {
                                                // The text "/>" after each start tag would cancel it
                                                // in a depth count that takes "/>" for an end
                                                // wherever it appears. The document is well formed
                                                // with 40 levels below the device, so the refusal
                                                // has to come from the real depth.
                                                std::string hidden;
                                                for (int i = 0; i < 40; ++i) hidden += "<a>/>";
                                                for (int i = 0; i < 40; ++i) hidden += "</a>";
                                                return hidden;
                                              }() +
                                              "</device></root>"},
      {"too large", "<root><device><friendlyName>" + std::string(100000, 'x') + "</friendlyName></device></root>"},
  };
  for (const auto& [what, xml] : cases) {
    DeviceInfo info;
    // The preset name shows that a refused description leaves the caller's record untouched, not
    // half filled or cleared.
    info.texts[kFriendlyName] = "kept";
    EXPECT_FALSE(ReadDeviceDescription(xml, &info)) << what;
    EXPECT_EQ(info.texts[kFriendlyName], "kept") << what;
  }
}

// Catches telemetry reports for as long as it lives, by registering itself on construction and
// clearing the sink on destruction. It must outlive any engine that may still report, or a worker
// thread could call into a destroyed object. Report runs on the worker's thread, hence the lock
// around the list and the copies handed out.
class ReportRecorder : public telemetry::ReportSink {
 public:
  ReportRecorder() { telemetry::SetReportSink(this); }
  ~ReportRecorder() override { telemetry::SetReportSink(nullptr); }
  void Report(const telemetry::StatisticsReport& report) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    arrived_.notify_all();
  }
  std::vector<telemetry::StatisticsReport> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The reports once there is one (waiting at most 30 s).
  std::vector<telemetry::StatisticsReport> WaitForReport() {
    std::unique_lock lock(mutex_);
    // The predicate covers a report that came in before the wait began as well as spurious
    // wake-ups. On a time-out the list comes back empty, so the test fails at its own checks and
    // does not hang.
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !reports_.empty(); });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<telemetry::StatisticsReport> reports_;
};

// No gateway answers on loopback: the search's multicast stays on this machine.
CPortForwardEngine::Options Loopback(std::uint32_t event_wait_ms = 60000) {
  // A 200 ms discovery keeps a search that finds nothing short. The event wait defaults to a
  // minute, far longer than these tests need, so a test that wants the time-out passes its own
  // value.
  CPortForwardEngine::Options o;
  o.discover_ms = 200;
  o.multicast_if = "127.0.0.1";
  o.event_wait_ms = event_wait_ms;
  return o;
}

const MappingRequest kRequest{"", "45000", "45000", "TCP", "127.0.0.1", "Yes", "upload/download"};

TEST(CPortForwardEngine, RefusesAMissingTargetAndASecondSearch) {
  RecordingPortForwardEvents events;  // outlives the engine's threads
  CPortForwardEngine engine(Loopback());
  EXPECT_FALSE(engine.StartDeviceSearch(nullptr));
  EXPECT_FALSE(engine.StartAddMapping(kRequest, nullptr, nullptr));
  // HoldSearch writes its flag without taking the mutex, so it has to come before the search
  // thread exists.
  events.HoldSearch();
  ASSERT_TRUE(engine.StartDeviceSearch(&events));
  EXPECT_FALSE(engine.StartDeviceSearch(&events));  // the first one is held at its start
  events.ReleaseSearch();
  events.WaitFor(18);
  // The finish notification may have only just been recorded, with the old thread still on its way
  // out, and a new search must be accepted even then.
  EXPECT_TRUE(engine.StartDeviceSearch(&events));  // an ended search may be started again
}

TEST(CPortForwardEngine, WithoutGatewayTheSearchFindsNothingAndTheMappingFails) {
  RecordingPortForwardEvents events;
  CPortForwardEngine engine(Loopback());
  auto searched = std::make_shared<DeviceEvent>();
  ASSERT_TRUE(engine.StartDeviceSearch(&events));
  // The mapping thread starts now but must stay silent until the shared event is set, which the
  // loop over the search notifications verifies.
  ASSERT_TRUE(engine.StartAddMapping(kRequest, &events, searched));
  const auto search = events.WaitFor(18);
  ASSERT_FALSE(search.empty());
  // Code 18 is what the recorder stores for SearchFinished and 33 for MappingProgress. The finish
  // is last because the search is over and the mapping still waits.
  EXPECT_EQ(search.back(), std::make_pair(18, std::int32_t{0}));
  for (const auto& [code, value] : search) EXPECT_NE(code, 33) << "the mapping thread ran before the event";
  const DeviceInfo info = engine.GetDeviceInfo();
  EXPECT_FALSE(info.connected_gateway);
  for (const std::string& text : info.texts) EXPECT_EQ(text, "");

  searched->Set();
  const auto all = events.WaitFor(34);
  // The size is asserted first because the next line steps back four entries from the end, which
  // would be undefined on a shorter list.
  ASSERT_GE(all.size(), 4u);
  const std::vector<std::pair<int, std::int32_t>> mapping(all.end() - 4, all.end());
  EXPECT_EQ(mapping, (std::vector<std::pair<int, std::int32_t>>{{33, 0}, {33, 1}, {33, 2}, {34, kPortForwardFailed}}));
}

TEST(CPortForwardEngine, AnEventNeverSetEndsTheMappingWithTheTimeOutReport) {
  ReportRecorder reports;
  RecordingPortForwardEvents events;
  {
    CPortForwardEngine engine(Loopback(/*event_wait_ms=*/50));
    ASSERT_TRUE(engine.StartAddMapping(kRequest, &events, std::make_shared<DeviceEvent>()));
    // Waiting for the report before the block ends matters: destroying the engine earlier would
    // interrupt the wait, and then no report is sent.
    reports.WaitForReport();
  }  // joins the mapping thread
  EXPECT_TRUE(events.Got().empty());
  const auto got = reports.Reports();
  // The mapping thread has been joined by now, so no second report can still be on its way when
  // the count is checked.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, telemetry::event_code::kPortMappingFailed);
  EXPECT_EQ(got[0].errormsg, "uPnP失败，获取IGD设备超时");
}

TEST(CPortForwardEngine, DestroyingTheEngineEndsAWaitingMappingWithoutReport) {
  ReportRecorder reports;
  RecordingPortForwardEvents events;
  {
    CPortForwardEngine engine(Loopback());
    // The event is never set and the wait is the default minute, so the destructor of the engine
    // has to wake the thread. Neither a notification nor a report may result, in contrast to a
    // real time-out.
    ASSERT_TRUE(engine.StartAddMapping(kRequest, &events, std::make_shared<DeviceEvent>()));
  }  // would hang for the full minute if the wait were not interrupted
  EXPECT_TRUE(events.Got().empty());
  EXPECT_TRUE(reports.Reports().empty());
}

}  // namespace
}  // namespace app
