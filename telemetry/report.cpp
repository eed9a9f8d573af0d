// SPDX-License-Identifier: MIT
#include "telemetry/report.hpp"

#include <atomic>

namespace telemetry {
namespace {
std::atomic<ReportSink*> sink{nullptr};
}  // namespace

void SetReportSink(ReportSink* s) { sink.store(s, std::memory_order_release); }

void ReportStatistics(const StatisticsReport& report) {
  if (ReportSink* s = sink.load(std::memory_order_acquire)) s->Report(report);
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
