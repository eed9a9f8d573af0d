// SPDX-License-Identifier: MIT
#include "platform/code_page.hpp"

#include <iconv.h>

#include <cerrno>

namespace platform {

// Maps Windows code page numbers to iconv names and converts byte strings between them.
// ConvertCodePage looks up both names here, opens a descriptor through Converter, runs iconv until
// the input is used up, growing the output as needed, then flushes the shift state and trims the
// result. An unknown page or a failed step gives nullopt, not a partial text.
const char* CodePageName(int code_page) {
  switch (code_page) {
    case 0:
    case 65001:
      return "UTF-8";
    case 936:
      return "GBK";
    case 54936:
      return "GB18030";
    case 950:
      return "BIG5";
    case 932:
      return "SHIFT_JIS";
    case 949:
      return "CP949";
    case 437:
      return "CP437";
    case 850:
      return "CP850";
    case 866:
      return "CP866";
    case 874:
      return "CP874";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 28591:
      return "ISO-8859-1";
    case 28592:
      return "ISO-8859-2";
    case 28595:
      return "ISO-8859-5";
    default:
      break;
  }
  if (code_page >= 1250 && code_page <= 1258) {
    static const char* const kNames[] = {"CP1250", "CP1251", "CP1252", "CP1253", "CP1254",
                                         "CP1255", "CP1256", "CP1257", "CP1258"};
    return kNames[code_page - 1250];
  }
  return nullptr;
}

namespace {
// Owns one iconv descriptor. It cannot be copied, since two owners would close the same descriptor
// twice.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};
}  // namespace

std::optional<std::string> ConvertCodePage(std::string_view bytes, int from_code_page, int to_code_page) {
  const char* from = CodePageName(from_code_page);
  const char* to = CodePageName(to_code_page);
  if (from == nullptr || to == nullptr) return std::nullopt;
  Converter conv(to, from);
  if (!conv.ok()) return std::nullopt;

  std::string out;
  // A first guess only: 3 input bytes get 28 bytes of room, and E2BIG below doubles it.
  out.resize(bytes.size() * 4 + 16);
  char* in_p = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  for (;;) {
    // Taken afresh on each pass, because the resize after E2BIG may move the buffer.
    char* out_p = out.data() + done;
    size_t out_left = out.size() - done;
    // iconv advances in_p and in_left itself, so a retry goes on after the part already converted.
    size_t rc = iconv(conv.get(), in_left > 0 ? &in_p : nullptr, &in_left, &out_p, &out_left);
    done = out.size() - out_left;
    if (rc != static_cast<size_t>(-1)) {
      // A positive count is of characters iconv had to approximate: that is a failed conversion.
      if (rc > 0) return std::nullopt;
      break;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // EILSEQ or EINVAL: a sequence that does not convert
  }
  // Flush the shift state (stateful encodings).
  char* out_p = out.data() + done;
  size_t out_left = out.size() - done;
  if (iconv(conv.get(), nullptr, nullptr, &out_p, &out_left) == static_cast<size_t>(-1)) return std::nullopt;
  done = out.size() - out_left;
  out.resize(done);
  return out;
}

}  // namespace platform
