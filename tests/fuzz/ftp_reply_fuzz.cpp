// SPDX-License-Identifier: MIT
// Reads any bytes as the server side of an FTP control connection, one reply at a time as the
// control channel takes them off its buffer, and reads every reply's text as a 227 address and a
// 213 size. A reply must lie within the buffer, be whole on its own bytes and incomplete on fewer,
// and an address or size must write back to a reply that reads the same. A crash, a sanitizer
// report or an abort is a find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/peers/ftp_control.hpp"

namespace {

using engine::peers::FtpReplyScan;
using engine::peers::FtpScan;
using engine::peers::ScanFtpReply;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckPasv(std::string_view text) {
  std::string address;
  std::int32_t port = 0;
  if (!engine::peers::ParsePasvReply(text, &address, &port)) return;
  Check(port >= 1 && port <= 65535);
  Check(std::count(address.begin(), address.end(), '.') == 3 && address.size() <= 15);
  std::string fields = address;
  std::replace(fields.begin(), fields.end(), '.', ',');
  const std::string reply = "227 Entering Passive Mode (" + fields + "," + std::to_string(port >> 8) + "," +
                            std::to_string(port & 0xFF) + ").\r\n";
  const FtpReplyScan scan = ScanFtpReply(reply);
  Check(scan.status == FtpScan::kComplete && scan.code == 227 && scan.length == reply.size());
  std::string again_address;
  std::int32_t again_port = 0;
  Check(engine::peers::ParsePasvReply(scan.text, &again_address, &again_port));
  Check(again_address == address && again_port == port);
}

void CheckSize(std::string_view text) {
  const std::int64_t size = engine::peers::ParseFtpSizeText(text);
  Check(size >= -1);
  if (size < 0) return;
  const std::string reply = "213 " + std::to_string(size) + "\r\n";
  const FtpReplyScan scan = ScanFtpReply(reply);
  Check(scan.status == FtpScan::kComplete && scan.code == 213);
  Check(engine::peers::ParseFtpSizeText(scan.text) == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffered(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const FtpReplyScan scan = ScanFtpReply(buffered);
    if (scan.status != FtpScan::kComplete) break;
    Check(scan.length > 0 && scan.length <= buffered.size() && scan.length <= engine::peers::kFtpReplyLimit);
    Check(scan.code >= 100 && scan.code <= 599);
    // The text lies within the reply's first line.
    const std::size_t first_line = buffered.find('\n');
    Check(scan.text.empty() ||
          (scan.text.data() >= buffered.data() && scan.text.data() + scan.text.size() <= buffered.data() + first_line));
    const std::string_view reply = buffered.substr(0, scan.length);
    const FtpReplyScan alone = ScanFtpReply(reply);
    Check(alone.status == FtpScan::kComplete && alone.code == scan.code && alone.length == scan.length);
    // Any shorter part of it may still grow into it: a reply cut by the network is not refused.
    const auto incomplete = [&](std::size_t cut) {
      return ScanFtpReply(reply.substr(0, cut)).status == FtpScan::kIncomplete;
    };
    for (std::size_t cut = 1; cut < reply.size() && cut <= 8; ++cut) Check(incomplete(cut));
    if (reply.size() > 2) Check(incomplete(reply.size() - 2) && incomplete(reply.size() - 1));
    CheckPasv(scan.text);
    CheckSize(scan.text);
    buffered.remove_prefix(scan.length);
  }
  return 0;
}
