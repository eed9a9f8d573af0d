// SPDX-License-Identifier: MIT
// Reads any bytes as a web source's response: the header as the source parses it, what the header
// announces (size, range start, file name, redirect target, retry delay), and what follows it as a
// chunked body, fed whole, a byte at a time and in two parts. A header must write back to one that
// parses the same; the three feeds must agree; a decoded body must write back to one chunk that
// decodes the same. A crash, a sanitizer report or an abort is a find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/peers/http_header.hpp"
#include "engine/peers/source_url.hpp"
#include "engine/peers/web_retry.hpp"

namespace {

using engine::peers::ChunkedDecoder;
using engine::peers::THttpHeader;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// What the source takes from a header, in one comparable record.
struct Announced {
  std::int64_t size;
  bool no_length;
  std::int64_t range_start;
  std::string file_name;
  bool chunked;
  engine::peers::LocationKind location_kind;
  std::string location;
  std::optional<std::int64_t> retry_after;
  bool operator==(const Announced&) const = default;
};

Announced Read(const THttpHeader& header) {
  Announced a{};
  a.size = engine::peers::ReadContentSize(header, &a.no_length);
  a.range_start = engine::peers::ReadContentRangeStart(header);
  a.file_name = engine::peers::ReadFileName(header);
  a.chunked = engine::peers::IsChunked(header);
  const engine::peers::ResolvedLocation target = engine::peers::ResolveLocation(
      header.GetValue("Location"), "http://127.0.0.1:8080/dir/part1.bin?x=1", "127.0.0.1", 8080);
  a.location_kind = target.kind;
  a.location = target.url;
  // A fixed "now", so that a date reads the same in every feed.
  a.retry_after = engine::peers::ParseRetryAfter(header.GetValue("Retry-After"), 1700000000);
  if (a.retry_after) {
    Check(*a.retry_after >= 0);
    const std::int64_t delay = engine::peers::RetryDelayMs(3, 60, a.retry_after);
    Check(delay >= 1000 && delay <= 60000);
  }

  Check(a.size >= -1 && a.range_start >= -1);
  if (!a.file_name.empty()) {
    Check(a.file_name != "." && a.file_name != ".." && a.file_name.find_first_of("/\\") == std::string::npos &&
          !HasControlByte(a.file_name));
  }
  if (a.location_kind == engine::peers::LocationKind::kFollow) {
    Check(engine::peers::HasPrefixNoCase(a.location, "http://") ||
          engine::peers::HasPrefixNoCase(a.location, "ftp://"));
    Check(!HasControlByte(a.location));
  }
  return a;
}

// The header written back: a status line from what was read, then every line.
void CheckWritesBack(const THttpHeader& header, const Announced& announced) {
  std::string text = "HTTP/" + std::string(header.Version().View()) + " " + std::to_string(header.StatusCode()) + " " +
                     std::string(header.Reason().View()) + "\r\n";
  for (std::int32_t i = 0; i < header.LineCount(); ++i) {
    const std::string_view line = header.Lines().GetAt(i).View();
    if (line.empty()) return;  // an empty line would end the written header early
    text.append(line).append("\r\n");
  }
  text += "\r\n";
  THttpHeader again;
  Check(again.Parse(text.data(), static_cast<std::int64_t>(text.size())) == static_cast<std::int64_t>(text.size()));
  Check(again.StatusCode() == header.StatusCode() && again.Reason().View() == header.Reason().View() &&
        again.Version().View() == header.Version().View() && again.LineCount() == header.LineCount());
  for (std::int32_t i = 0; i < header.LineCount(); ++i) {
    Check(again.Lines().GetAt(i).View() == header.Lines().GetAt(i).View());
  }
  Check(Read(again) == announced);
}

struct Decoded {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  bool failed = false;
  bool operator==(const Decoded&) const = default;
};

// Feeds `body` in parts of `part` bytes (0: whole) until the decoder stops taking bytes.
Decoded Decode(std::string_view body, std::size_t part) {
  ChunkedDecoder decoder;
  Decoded out;
  while (out.used < body.size()) {
    const std::size_t n = part == 0 ? body.size() - out.used : std::min(part, body.size() - out.used);
    const std::size_t used = decoder.Feed(body.data() + out.used, n, &out.data);
    Check(used <= n);
    out.used += used;
    if (used < n) {
      Check(decoder.Done() || decoder.Failed());
      break;
    }
  }
  out.done = decoder.Done();
  out.failed = decoder.Failed();
  Check(!(out.done && out.failed) && out.data.size() <= out.used);
  return out;
}

void CheckChunked(std::string_view body) {
  const Decoded whole = Decode(body, 0);
  Check(Decode(body, 1) == whole);
  if (body.size() > 1) {
    // Two parts, split where the body's first byte says.
    const std::size_t split = 1 + static_cast<unsigned char>(body[0]) % (body.size() - 1);
    ChunkedDecoder decoder;
    Decoded two;
    two.used = decoder.Feed(body.data(), split, &two.data);
    if (two.used == split) two.used += decoder.Feed(body.data() + split, body.size() - split, &two.data);
    two.done = decoder.Done();
    two.failed = decoder.Failed();
    Check(two == whole);
  }
  if (!whole.done) return;
  std::string chunk;
  if (!whole.data.empty()) {
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx", whole.data.size());
    chunk.assign(size, static_cast<std::size_t>(length)).append("\r\n").append(whole.data).append("\r\n");
  }
  chunk += "0\r\n\r\n";
  const Decoded again = Decode(chunk, 0);
  Check(again.done && again.data == whole.data && again.used == chunk.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const char*>(data);
  // The source parses what its socket buffered, and gives up on a header longer than the limit.
  const auto n = static_cast<std::int64_t>(std::min<std::size_t>(size, engine::peers::kMaxHttpHeaderBytes));
  THttpHeader header;
  const std::int64_t end = header.Parse(bytes, n);
  Check(end >= 0 && end <= n);
  if (end == 0) {
    Check(header.LineCount() == 0 && header.StatusCode() == 0);
    return 0;
  }
  const Announced announced = Read(header);
  CheckWritesBack(header, announced);
  CheckChunked(std::string_view(bytes + end, size - static_cast<std::size_t>(end)));
  return 0;
}
