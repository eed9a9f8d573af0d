// SPDX-License-Identifier: MIT
#include "tools/job_embed/job_folder.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "engine/base/bencode.hpp"
#include "telemetry/telemetry_config.hpp"

namespace job_embed {
namespace {

constexpr char kIniName[] = "job.ini";
constexpr char kTelemetryIniName[] = "dataupload.tvconf";

// The whole file when it is a regular file of at most `cap` bytes; the error otherwise.
std::optional<std::string> ReadCapped(const std::filesystem::path& path, std::size_t cap, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    *error = path.string() + ": missing or not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path.string() + ": cannot be read";
    return std::nullopt;
  }
  std::string data;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (data.size() > cap) {
      *error = path.string() + ": larger than " + std::to_string(cap) + " bytes";
      return std::nullopt;
    }
  }
  if (in.bad()) {
    *error = path.string() + ": read error";
    return std::nullopt;
  }
  return data;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "http://" (or "https://" when allowed), a host and, optionally, a path; no blank.
bool IsHttpUrl(std::string_view text, bool allow_https) {
  std::size_t start;
  if (text.rfind("http://", 0) == 0) {
    start = 7;
  } else if (allow_https && text.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return false;
  }
  const std::size_t slash = text.find('/', start);
  const std::string_view host =
      text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  if (host.empty() || host.front() == ':' || host.find('@') != std::string_view::npos) return false;
  return text.find_first_of(" \\") == std::string_view::npos;
}

class Reader {
 public:
  Reader(const telemetry::IniText& ini, std::string* error) : ini_(ini), error_(error) {}

  // A value that must be present, within `cap` bytes, UTF-8 without control characters, and not
  // empty unless `may_be_empty`.
  std::string Get(const std::string& section, const std::string& key, std::size_t cap, bool may_be_empty = false) {
    if (!error_->empty()) return {};
    const auto value = ini_.Value(section, key, kJobIniCap + 1);
    if (!value) {
      if (!may_be_empty) Fail(section, key, "missing");
      return {};
    }
    if (value->empty() && !may_be_empty)
      Fail(section, key, "empty");
    else if (value->size() > cap)
      Fail(section, key, "longer than " + std::to_string(cap) + " bytes");
    else if (!IsValidUtf8(*value))
      Fail(section, key, "not UTF-8");
    else if (HasControl(*value))
      Fail(section, key, "holds a control character");
    return *value;
  }
  void Fail(const std::string& section, const std::string& key, const std::string& why) {
    if (error_->empty()) *error_ = std::string(kIniName) + ": [" + section + "] " + key + ": " + why;
  }
  bool Ok() const { return error_->empty(); }

 private:
  const telemetry::IniText& ini_;
  std::string* error_;
};

bool ParseSize(const std::string& text, std::uint32_t* size) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xffffffffu) return false;
  *size = static_cast<std::uint32_t>(v);
  return true;
}

void AppendLiteral(std::ostringstream& out, std::string_view text) {
  out << '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out << '\\' << ch;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << ch;
    } else {
      // Octal escapes take at most three digits, so a digit after one never joins it.
      const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.write(digits, sizeof digits);
    }
  }
  out << '"';
}

void AppendBytes(std::ostringstream& out, const std::string& name, std::string_view bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

}  // namespace

bool IsSafeFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
         name.find_first_of("/\\") == std::string_view::npos && !HasControl(name);
}

bool IsLowerHexMd5(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool IsServerBase(std::string_view text) {
  if (!IsHttpUrl(text, true)) return false;
  const std::size_t start = text.find("://") + 3;
  const std::string_view rest = text.substr(start);
  if (rest.find('/') != std::string_view::npos) return false;
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > kHostCap) return false;
  // Only digits and dots: meant as an address, so it must be a whole one.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) return IsDottedIPv4(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::string ParseHostPortList(std::string_view text, std::vector<app::JobHostPort>* routers) {
  routers->clear();
  if (text.empty()) return {};
  std::size_t start = 0;
  for (std::size_t n = 1;; ++n) {
    const std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const std::string place = "item " + std::to_string(n);
    if (item.empty()) return place + " is empty";
    if (n > kMaxDhtRouters) return "more than " + std::to_string(kMaxDhtRouters) + " routers";
    const std::size_t colon = item.rfind(':');
    app::JobHostPort router;
    if (colon == std::string_view::npos || !ParsePort(item.substr(colon + 1), &router.port))
      return place + " is not host:port with a port from 1 to 65535";
    if (!IsHostName(item.substr(0, colon))) return place + ": not a host name or dotted IPv4 address";
    router.host = item.substr(0, colon);
    routers->push_back(std::move(router));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::int64_t TorrentFileLength(std::string_view torrent) {
  if (torrent.empty()) return -1;
  const std::unique_ptr<engine::base::QElement> root =
      engine::base::BencodeParse(torrent.data(), static_cast<std::int64_t>(torrent.size()));
  if (!root || root->GetType() != engine::base::kBencodeDictionary ||
      root->GetEncodedLength() != static_cast<std::int64_t>(torrent.size()))
    return -1;
  engine::base::QElement* info = root->FindValue("info", 4);
  if (info == nullptr || info->GetType() != engine::base::kBencodeDictionary) return -1;
  if (info->FindValue("files", 5) != nullptr) return -1;
  const engine::base::QElement* length = info->FindValue("length", 6);
  if (length == nullptr || !length->HasInteger() || length->GetInteger() <= 0) return -1;
  const engine::base::QElement* pieces = info->FindValue("pieces", 6);
  const engine::base::QElement* piece_length = info->FindValue("piece length", 12);
  if (pieces == nullptr || piece_length == nullptr || !piece_length->HasInteger() || piece_length->GetInteger() <= 0)
    return -1;
  const std::int64_t count = (length->GetInteger() + piece_length->GetInteger() - 1) / piece_length->GetInteger();
  if (pieces->GetBytesLength() != count * 20) return -1;
  return length->GetInteger();
}

std::string Base64Encode(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(in[at])); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = byte(i) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

JobFolderResult ReadJobFolder(const std::string& folder) {
  JobFolderResult result;
  std::string& error = result.error;
  JobFolderData& job = result.job;
  const std::filesystem::path dir(folder);
  const std::optional<std::string> ini_text = ReadCapped(dir / kIniName, kJobIniCap, &error);
  if (!ini_text) return result;
  if (ini_text->find('\0') != std::string::npos) {
    error = std::string(kIniName) + ": holds a NUL byte";
    return result;
  }
  const telemetry::IniText ini = telemetry::IniText::Parse(*ini_text);
  Reader r(ini, &error);

  job.caption = r.Get("Job", "Caption", kTextCap);
  job.version_caption = r.Get("Job", "VersionCaption", kTextCap);
  job.game_folder = r.Get("Job", "GameFolder", kNameCap);
  if (r.Ok() && !IsSafeFileName(job.game_folder)) r.Fail("Job", "GameFolder", "not a plain folder name");
  job.game_id = r.Get("Job", "GameId", kTextCap);
  job.g_version = r.Get("Job", "GVersion", kTextCap);
  job.channel = r.Get("Job", "Channel", kTextCap);
  job.app_version_fallback = r.Get("Job", "AppVersionFallback", kTextCap);
  job.resource_list_url = r.Get("Job", "ResourceListUrl", kUrlCap);
  if (r.Ok() && !IsHttpUrl(job.resource_list_url, true))
    r.Fail("Job", "ResourceListUrl", "not an http:// or https:// URL");
  job.listen_address = r.Get("Job", "ListenAddress", kTextCap, true);
  if (r.Ok() && !job.listen_address.empty() && !IsDottedIPv4(job.listen_address))
    r.Fail("Job", "ListenAddress", "not a dotted IPv4 address");
  job.upnp_interface = r.Get("Job", "UpnpInterface", kTextCap, true);
  if (r.Ok() && !job.upnp_interface.empty() && !IsDottedIPv4(job.upnp_interface))
    r.Fail("Job", "UpnpInterface", "not a dotted IPv4 address");
  job.telemetry_server = r.Get("Job", "TelemetryServer", kUrlCap, true);
  if (r.Ok() && !job.telemetry_server.empty() && !IsServerBase(job.telemetry_server))
    r.Fail("Job", "TelemetryServer", "not of the form http://host:port");
  job.rendezvous_host = r.Get("Job", "RendezvousHost", kHostCap, true);
  if (r.Ok() && !job.rendezvous_host.empty() && !IsHostName(job.rendezvous_host))
    r.Fail("Job", "RendezvousHost", "not a host name or dotted IPv4 address");
  const std::string rendezvous_port = r.Get("Job", "RendezvousPort", kTextCap, true);
  if (r.Ok() && !rendezvous_port.empty() && !ParsePort(rendezvous_port, &job.rendezvous_port))
    r.Fail("Job", "RendezvousPort", "not a number from 1 to 65535");
  const std::string dht_bootstrap = r.Get("Job", "DhtBootstrap", kUrlCap, true);
  if (r.Ok()) {
    const std::string why = ParseHostPortList(dht_bootstrap, &job.dht_bootstrap);
    if (!why.empty()) r.Fail("Job", "DhtBootstrap", why);
  }

  std::set<std::string> names;
  for (int i = 0; i < app::kPartCount && r.Ok(); ++i) {
    const std::string section = "Part" + std::to_string(i);
    JobFolderPart& p = job.parts[i];
    p.name = r.Get(section, "Name", kNameCap);
    if (r.Ok() && !IsSafeFileName(p.name)) r.Fail(section, "Name", "not a plain file name");
    if (r.Ok() && !names.insert(p.name).second) r.Fail(section, "Name", "the name of an earlier part");
    p.url = r.Get(section, "Url", kUrlCap);
    if (r.Ok() && !IsHttpUrl(p.url, false)) r.Fail(section, "Url", "not an http:// URL");
    p.md5 = r.Get(section, "Md5", 32);
    if (r.Ok() && !IsLowerHexMd5(p.md5)) r.Fail(section, "Md5", "not 32 lower-case hexadecimal digits");
    const std::string size = r.Get(section, "Size", 10);
    if (r.Ok() && !ParseSize(size, &p.size)) r.Fail(section, "Size", "not a number from 1 to 4294967295");
    p.torrent_file = r.Get(section, "Torrent", kNameCap);
    if (r.Ok() && !IsSafeFileName(p.torrent_file)) r.Fail(section, "Torrent", "not a plain file name");
    if (!r.Ok()) break;
    const std::optional<std::string> torrent = ReadCapped(dir / p.torrent_file, kTorrentCap, &error);
    if (!torrent) break;
    p.torrent = *torrent;
    const std::int64_t length = TorrentFileLength(p.torrent);
    if (length < 0) {
      r.Fail(section, "Torrent", p.torrent_file + " is not a single-file torrent");
    } else if (length != p.size) {
      r.Fail(section, "Size", size + " differs from the torrent's length " + std::to_string(length));
    }
  }
  if (!r.Ok()) return result;

  std::error_code ec;
  if (std::filesystem::exists(dir / kTelemetryIniName, ec)) {
    const std::optional<std::string> text = ReadCapped(dir / kTelemetryIniName, kTelemetryIniCap, &error);
    if (!text) return result;
    if (text->empty() || text->find('\0') != std::string::npos) {
      error = std::string(kTelemetryIniName) + ": empty or holds a NUL byte";
      return result;
    }
    job.telemetry_ini = *text;
  } else if (job.telemetry_server.empty()) {
    r.Fail("Job", "TelemetryServer", std::string("missing, and there is no ") + kTelemetryIniName);
    return result;
  } else {
    job.telemetry_ini = telemetry::ShippedTelemetryConfig(job.telemetry_server);
    if (job.telemetry_ini.size() > kTelemetryIniCap) {
      r.Fail("Job", "TelemetryServer", "too long for the telemetry INI");
      return result;
    }
  }
  return result;
}

std::string EmbeddedJobSource(const JobFolderData& job) {
  std::ostringstream out;
  out << "// Generated by job_embed from a job folder; do not edit.\n"
         "#include \"tools/job_embed/embedded_job.hpp\"\n\n"
         "namespace app::embedded {\nnamespace {\n\n";
  for (int i = 0; i < app::kPartCount; ++i) AppendBytes(out, "kTorrent" + std::to_string(i), job.parts[i].torrent);
  std::string duconf = Base64Encode(job.telemetry_ini);
  duconf.push_back('\0');
  AppendBytes(out, "kTelemetryIni", duconf);
  if (!job.dht_bootstrap.empty()) {
    out << "\nconst HostPort kDhtBootstrap[] = {\n";
    for (const app::JobHostPort& router : job.dht_bootstrap) {
      out << "    {";
      AppendLiteral(out, router.host);
      out << ", " << router.port << "},\n";
    }
    out << "};\n";
  }
  out << "\nconst Resource kResources[] = {\n";
  for (int i = 0; i < app::kPartCount; ++i) {
    out << "    {\"" << app::kResourceTorrent << "\", " << app::kFirstTorrentId + i << ", kTorrent" << i
        << ", sizeof kTorrent" << i << "},\n";
  }
  out << "    {\"" << app::kResourceTelemetryIni << "\", " << app::kTelemetryIniId
      << ", kTelemetryIni, sizeof kTelemetryIni},\n};\n\n}  // namespace\n\nconst Job kJob = {\n    {\n";
  for (int i = 0; i < app::kPartCount; ++i) {
    const JobFolderPart& p = job.parts[i];
    out << "        {";
    AppendLiteral(out, Base64Encode(p.url));
    out << ", ";
    AppendLiteral(out, Base64Encode(p.name));
    out << ", ";
    AppendLiteral(out, p.md5);
    out << ", " << p.size << "u, " << app::kFirstTorrentId + i << "u},\n";
  }
  out << "    },\n";
  for (const std::string* text :
       {&job.resource_list_url, &job.caption, &job.version_caption, &job.game_folder, &job.game_id, &job.g_version,
        &job.channel, &job.app_version_fallback, &job.listen_address, &job.upnp_interface}) {
    out << "    ";
    AppendLiteral(out, text == &job.resource_list_url ? Base64Encode(*text) : *text);
    out << ",\n";
  }
  out << "    ";
  AppendLiteral(out, job.rendezvous_host);
  out << ",\n    " << job.rendezvous_port << ",\n";
  if (job.dht_bootstrap.empty()) {
    out << "    nullptr,\n    0,\n";
  } else {
    out << "    kDhtBootstrap,\n    " << job.dht_bootstrap.size() << ",\n";
  }
  out << "    kResources,\n    sizeof kResources / sizeof kResources[0],\n};\n\n}  // namespace app::embedded\n";
  return out.str();
}

}  // namespace job_embed
