// SPDX-License-Identifier: MIT
#include "app/resource_list.hpp"

#include <tinyxml.h>

#include <algorithm>

namespace app {
namespace {

enum class Nesting { kWithin, kTooDeep, kAmbiguous };

// The end of the markup that starts at `from` ('<'), both as the first '>' and as the first '>'
// outside quotes; npos when either is missing or when they differ.
std::size_t MarkupEnd(std::string_view xml, std::size_t from) {
  const std::size_t naive = xml.find('>', from);
  char quote = 0;
  for (std::size_t i = from + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i == naive ? i : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Element nesting of a document, counted before the recursive parser sees it. The count never
// falls below the parser's: comments and CDATA are skipped exactly, and a tag whose end depends
// on how quotes are read (a '>' inside a quoted value) makes the document ambiguous, which a
// resource list never is.
Nesting CheckNesting(std::string_view xml, int max) {
  int depth = 0;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(i);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      end = xml.find("-->", i + 4);
      if (end == std::string_view::npos) return Nesting::kAmbiguous;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      end = xml.find("]]>", i + 9);
      if (end == std::string_view::npos) return Nesting::kAmbiguous;
      i = end + 3;
      continue;
    }
    end = MarkupEnd(xml, i);
    if (end == std::string_view::npos) return Nesting::kAmbiguous;
    if (rest.starts_with("</")) {
      // Outside every element an end tag closes nothing the parser knows of.
      if (depth > 0) --depth;
    } else if (!rest.starts_with("<!") && !rest.starts_with("<?") && xml[end - 1] != '/') {
      if (++depth > max) return Nesting::kTooDeep;
    }
    i = end + 1;
  }
  return Nesting::kWithin;
}

bool IsBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

bool HasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return IsBlankOrControl(static_cast<unsigned char>(c)); });
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// An element's text, "" when it has none.
std::string TextOf(const TiXmlElement* e) {
  const char* t = e == nullptr ? nullptr : e->GetText();
  return t == nullptr ? std::string() : std::string(t);
}

const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
  return parent == nullptr ? nullptr : parent->FirstChildElement(name);
}

// At most `max` bytes of `text`, cut before a UTF-8 character that would not fit whole.
std::string CutUtf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

// An attribute's text when present, non-empty and within `max` bytes.
bool RequiredAttribute(const TiXmlElement* e, const char* name, std::size_t max, std::string* out) {
  const char* v = e->Attribute(name);
  if (v == nullptr || *v == '\0') return false;
  const std::string_view text(v);
  if (text.size() > max) return false;
  *out = std::string(text);
  return true;
}

// An integer attribute read as a C integer scan would: leading blanks, a sign, digits. Present,
// an integer and not 0.
bool IsOpen(const TiXmlElement* e) {
  const char* v = e->Attribute("open");
  if (v == nullptr) return false;
  std::string_view text(v);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  bool digits = false, nonzero = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    digits = true;
    nonzero = nonzero || c != '0';
  }
  return digits && nonzero;
}

std::string Where(std::size_t resource, std::size_t cdn) {
  return "resource " + std::to_string(resource + 1) + " cdn " + std::to_string(cdn + 1) + ": ";
}

void ReadCdn(const TiXmlElement* e, std::size_t r, std::size_t c, const ResourceListLimits& limits,
             ResourceEntry& entry, std::vector<std::string>& refused) {
  ResourceCdn cdn;
  if (!RequiredAttribute(e, "id", limits.attribute_bytes, &cdn.id) ||
      !RequiredAttribute(e, "name", limits.attribute_bytes, &cdn.name) ||
      !RequiredAttribute(e, "middle-dir", limits.attribute_bytes, &cdn.middle_dir) ||
      !RequiredAttribute(e, "file-name", limits.attribute_bytes, &cdn.file_name)) {
    refused.push_back(Where(r, c) + "id, name, middle-dir or file-name missing, empty or too long");
    return;
  }
  if (!IsOpen(e)) return;  // switched off by the list itself: not a refusal
  if (!IsMirrorDir(cdn.middle_dir)) {
    refused.push_back(Where(r, c) + "middle-dir is not a plain path starting with '/'");
    return;
  }
  if (!IsMirrorFileName(cdn.file_name)) {
    refused.push_back(Where(r, c) + "file-name is not a plain file name");
    return;
  }
  const char* host = e->Attribute("host-name");
  // An empty host line would be dropped by the engine's line split and shift the host names of
  // every later source onto the wrong URL, so it counts as none.
  if (host == nullptr || *host == '\0') {
    cdn.host_name = "null";
  } else if (IsHostName(host)) {
    cdn.host_name = host;
  } else {
    refused.push_back(Where(r, c) + "host-name is not a host name");
    return;
  }
  std::size_t n = 0;
  for (const TiXmlElement* ip = e->FirstChildElement(); ip != nullptr && ip->ValueStr() == "ip";
       ip = ip->NextSiblingElement(), ++n) {
    if (n == limits.ips_per_cdn) {
      refused.push_back(Where(r, c) + "more than " + std::to_string(n) + " ip elements; the rest ignored");
      break;
    }
    std::string text = TextOf(ip);
    if (!IsHostPort(text)) {
      refused.push_back(Where(r, c) + "ip " + std::to_string(n + 1) + " is not host[:port]");
      continue;
    }
    cdn.ips.push_back(std::move(text));
  }
  entry.cdns.push_back(std::move(cdn));
}

}  // namespace

const char* ResourceListErrorText(ResourceListError error) {
  switch (error) {
    case ResourceListError::kNone:
      return "no error";
    case ResourceListError::kTooLarge:
      return "resource list too large";
    case ResourceListError::kTooDeep:
      return "resource list nested too deeply";
    case ResourceListError::kBadXml:
      return "resource list is not well-formed XML";
    case ResourceListError::kNoRoot:
      return "resource list has no root element";
  }
  return "unknown error";
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), IsHostChar);
}

bool IsHostPort(std::string_view text) {
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1 || close > 64) return false;
    for (char c : text.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    return IsPort(after.substr(1));
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    port = text.substr(colon + 1);
    text = text.substr(0, colon);
    if (!IsPort(port)) return false;
  }
  return IsHostName(text);
}

bool IsMirrorDir(std::string_view text) {
  return !text.empty() && text.front() == '/' && text.find("..") == std::string_view::npos &&
         text.find('\\') == std::string_view::npos && !HasBlankOrControl(text);
}

bool IsMirrorFileName(std::string_view text) {
  return !text.empty() && text.size() <= 255 && text != "." && text != ".." &&
         text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos &&
         !HasBlankOrControl(text);
}

std::string MirrorUrl(const std::string& ip, const ResourceCdn& cdn) {
  return "http://" + ip + cdn.middle_dir + cdn.file_name;
}

ResourceListError ParseResourceList(std::string_view xml, ResourceList& out, const ResourceListLimits& limits) {
  out = ResourceList{};
  if (xml.size() > limits.document_bytes) return ResourceListError::kTooLarge;
  switch (CheckNesting(xml, limits.nesting)) {
    case Nesting::kWithin:
      break;
    case Nesting::kTooDeep:
      return ResourceListError::kTooDeep;
    case Nesting::kAmbiguous:
      return ResourceListError::kBadXml;
  }
  TiXmlDocument doc;
  // The parser reads up to a NUL, but steps over it when the document ends inside a UTF-8
  // sequence or an entity; the padding keeps those reads inside the copy.
  std::string text(xml);
  text.append(16, '\0');
  doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    return doc.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY ? ResourceListError::kNoRoot
                                                                  : ResourceListError::kBadXml;
  }
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr) return ResourceListError::kNoRoot;
  out.root_name = root->ValueStr();

  const TiXmlElement* configs = Child(root, "configs");
  if (const TiXmlElement* p2p = Child(configs, "p2p-switch")) {
    out.has_p2p_switch = true;
    out.p2p_on = TextOf(p2p) == "on";
  }
  const TiXmlElement* expire = Child(configs, "expire-info");
  if (const TiXmlElement* expired = Child(expire, "expired"); expired != nullptr && TextOf(expired) == "true") {
    out.expired = true;
    out.expire_message = CutUtf8(TextOf(Child(expire, "message")), limits.expire_text_bytes);
    out.expire_url = CutUtf8(TextOf(Child(expire, "url")), limits.expire_text_bytes);
  }

  std::size_t r = 0;
  for (const TiXmlElement* e = Child(Child(root, "resources"), "resource"); e != nullptr && e->ValueStr() == "resource";
       e = e->NextSiblingElement(), ++r) {
    if (r == limits.resources) {
      out.refused.push_back("more than " + std::to_string(r) + " resources; the rest ignored");
      break;
    }
    ResourceEntry entry;
    if (!RequiredAttribute(e, "id", limits.attribute_bytes, &entry.id)) {
      out.refused.push_back("resource " + std::to_string(r + 1) + " has no id; the list ends there");
      break;
    }
    const char* task = e->Attribute("task");
    if (task != nullptr && std::string_view(task).size() <= 4096) entry.task = task;
    std::size_t c = 0;
    for (const TiXmlElement* cdn = e->FirstChildElement(); cdn != nullptr && cdn->ValueStr() == "cdn";
         cdn = cdn->NextSiblingElement(), ++c) {
      if (c == limits.cdns_per_resource) {
        out.refused.push_back("resource " + std::to_string(r + 1) + ": more than " + std::to_string(c) +
                              " cdn groups; the rest ignored");
        break;
      }
      ReadCdn(cdn, r, c, limits, entry, out.refused);
    }
    out.resources.push_back(std::move(entry));
  }
  return ResourceListError::kNone;
}

std::vector<MirrorAddition> PlanMirrors(const ResourceList& list, std::span<const std::string> part_urls,
                                        std::span<const bool> complete, int verify_part, std::size_t per_part) {
  std::vector<MirrorAddition> plan;
  std::vector<std::size_t> counts(part_urls.size(), 0);
  for (const ResourceEntry& entry : list.resources) {
    if (entry.task.empty()) continue;
    const auto match = std::find(part_urls.begin(), part_urls.end(), entry.task);
    if (match == part_urls.end()) continue;
    const auto part = static_cast<std::size_t>(match - part_urls.begin());
    // Decided by the part that receives the sources: a finished part needs no mirrors unless a
    // repair is fetching it again.
    if (part < complete.size() && complete[part] && static_cast<int>(part) != verify_part) continue;
    for (const ResourceCdn& cdn : entry.cdns)
      for (const std::string& ip : cdn.ips) {
        if (counts[part] >= per_part) break;
        ++counts[part];
        plan.push_back({static_cast<int>(part), MirrorUrl(ip, cdn), cdn.host_name});
      }
  }
  return plan;
}

}  // namespace app
