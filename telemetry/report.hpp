// SPDX-License-Identifier: MIT
#pragma once
// The reporting entry points through which any thread reports an event to the statistics server.
// A report becomes one telemetry record in the upload queue (data_upload.hpp); while no upload
// thread runs (no sink is installed) reports are dropped. Any thread may report; a report never
// waits for the network.
#include <cstdint>
#include <string>

namespace telemetry {

// The fields of one report, in the order the record body gives them.
struct StatisticsReport {
  std::string code;  // an eight-digit event code
  std::string serverip;
  std::string httpresult;
  std::uint32_t totaltime = 0;
  std::uint64_t totalbytes = 0;
  std::uint64_t averagespeed = 0;
  std::string progress;
  std::uint64_t httptotalbytes = 0;
  std::uint64_t httpaveragespeed = 0;
  std::uint64_t p2ptotalbytes = 0;
  std::uint64_t p2paveragespeed = 0;
  std::uint32_t corruptpakid = 0;
  std::string filename;
  std::string url;
  std::string errormsg;
  std::int32_t value = 0;
};

// Where reports go: the upload thread installs itself while it runs.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void Report(const StatisticsReport& report) = 0;
};

// Installs the sink; null drops every later report. Returns after every report still inside the
// previous sink has left it, so that sink may be destroyed then. A sink must not call it.
void SetReportSink(ReportSink* sink);

void ReportStatistics(const StatisticsReport& report);
void ReportEvent(const std::string& code, const std::string& error_text, std::int32_t value);
void ReportFileEvent(const std::string& code, const std::string& file_name, const std::string& error_text);

}  // namespace telemetry
