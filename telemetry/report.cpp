// SPDX-License-Identifier: MIT
#include "telemetry/report.hpp"

#include <mutex>
#include <shared_mutex>

namespace telemetry {
namespace {
// Reports hold it shared while they are inside the sink; changing the sink holds it exclusively,
// so a sink that was replaced is no longer in use when SetReportSink returns.
std::shared_mutex sink_mutex;
ReportSink* sink = nullptr;
}  // namespace

void SetReportSink(ReportSink* s) {
  std::unique_lock lock(sink_mutex);
  sink = s;
}

void ReportStatistics(const StatisticsReport& report) {
  std::shared_lock lock(sink_mutex);
  if (sink != nullptr) sink->Report(report);
}

void ReportEvent(const std::string& code, const std::string& error_text, std::int32_t value) {
  StatisticsReport r;
  r.code = code;
  r.errormsg = error_text;
  r.value = value;
  ReportStatistics(r);
}

void ReportFileEvent(const std::string& code, const std::string& file_name, const std::string& error_text) {
  StatisticsReport r;
  r.code = code;
  r.filename = file_name;
  r.errormsg = error_text;
  ReportStatistics(r);
}

}  // namespace telemetry
