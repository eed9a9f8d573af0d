// SPDX-License-Identifier: MIT
#include "platform/network_facts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/net.hpp"

namespace platform {
namespace {

// Answers whether a TCP port is taken and which IPv4 address the machine has. The port check goes
// from narrow to broad: the number's range, a trial bind on the listen address, then the kernel's
// socket tables, read as text and parsed line by line. An unusable listen address or a failed
// socket call counts as in use, while a table that cannot be opened counts as showing no listener.
constexpr size_t kMaxTableBytes = 64 * 1024 * 1024;

bool ParseHex(std::string_view text, std::uint32_t* value) {
  // Eight hex digits fill 32 bits exactly, so this limit keeps the sum below from overflowing.
  // "1F90" runs through 1, 31, 505 and 8080. On failure *value keeps what it held.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<std::uint32_t>(digit);
  }
  *value = v;
  return true;
}

// The next blank-separated field of `line` from `*pos`, "" at the end.
std::string_view NextField(std::string_view line, size_t* pos) {
  while (*pos < line.size() && (line[*pos] == ' ' || line[*pos] == '\t')) ++*pos;
  size_t start = *pos;
  while (*pos < line.size() && line[*pos] != ' ' && line[*pos] != '\t') ++*pos;
  return line.substr(start, *pos - start);
}

bool ParseListenLine(std::string_view line, std::uint16_t* port) {
  size_t pos = 0;
  std::string_view slot = NextField(line, &pos);
  std::string_view local = NextField(line, &pos);
  std::string_view remote = NextField(line, &pos);
  std::string_view state = NextField(line, &pos);
  // The header line stops here, because its first field "sl" has no colon at the end. The line "0:
  // 0100007F:1F90 00000000:0000 0A" passes all the checks and gives port 8080.
  if (slot.empty() || slot.back() != ':' || remote.empty()) return false;
  size_t colon = local.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view address = local.substr(0, colon);
  // An IPv4 address is 8 hex digits and an IPv6 address 32. The loop checks them in groups of
  // eight, the most ParseHex takes; the address value itself is not used.
  if (address.size() != 8 && address.size() != 32) return false;
  std::uint32_t ignored = 0;
  for (size_t i = 0; i < address.size(); i += 8) {
    if (!ParseHex(address.substr(i, 8), &ignored)) return false;
  }
  std::string_view port_text = local.substr(colon + 1);
  std::uint32_t value = 0;
  std::uint32_t state_value = 0;
  if (port_text.size() != 4 || !ParseHex(port_text, &value)) return false;
  if (!ParseHex(state, &state_value) || state_value != 0x0A) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool KernelShowsListener(const char* table, int port) {
  std::ifstream in(table, std::ios::binary);
  if (!in) return false;
  std::string text;
  std::string line;
  // The size is tested before a line is added, so the text can pass the cap by one line at most;
  // what follows in the table is not looked at.
  while (std::getline(in, line) && text.size() < kMaxTableBytes) {
    text += line;
    text += '\n';
  }
  std::vector<std::uint16_t> ports = ListeningPortsInProcNetTcp(text);
  return std::find(ports.begin(), ports.end(), static_cast<std::uint16_t>(port)) != ports.end();
}

}  // namespace

std::vector<std::uint16_t> ListeningPortsInProcNetTcp(std::string_view text) {
  std::vector<std::uint16_t> ports;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then lands past the end of the text and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::uint16_t port = 0;
    if (ParseListenLine(text.substr(start, end - start), &port)) ports.push_back(port);
    start = end + 1;
  }
  return ports;
}

bool SystemNetworkFacts::IsPortInUse(int port) {
  if (port <= 0 || port > 65535) return true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!listen_address_.empty() && inet_pton(AF_INET, listen_address_.c_str(), &address.sin_addr) != 1) return true;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be bound: the engine could not listen there either.
  if (fd < 0) return true;
  // The socket is bound but never listens or connects, so closing it frees the port again for the
  // caller's own bind.
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) return true;
  // A listener on another address of this machine leaves the bind above free but still owns the
  // port for peers that reach that address.
  return KernelShowsListener("/proc/net/tcp", port) || KernelShowsListener("/proc/net/tcp6", port);
}

bool SystemNetworkFacts::LocalIPv4(std::string* text) {
  if (text == nullptr) return false;
  in_addr address{};
  if (!listen_address_.empty()) {
    if (inet_pton(AF_INET, listen_address_.c_str(), &address) != 1) return false;
  } else {
    std::vector<std::uint32_t> addresses = ListInterfaceAddresses();
    if (addresses.empty()) return false;
    // The value goes into s_addr unconverted, so the list has to hold addresses in network byte
    // order.
    address.s_addr = addresses.front();
  }
  char buffer[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, buffer, sizeof buffer) == nullptr) return false;
  *text = buffer;
  return true;
}

}  // namespace platform
