// SPDX-License-Identifier: MIT
#pragma once
// The engine's socket and resolver error numbers.
//
// Every socket and resolver failure in the engine is reported with these numbers, whichever back
// end produced it: the TCP sockets (from errno), the resolver (from getaddrinfo's codes) and the
// engine's own UDP transport, which speaks them natively. The values are the classic socket-API
// numbers the engine's callers test for (10035 would block, 11001 host not found, ...), so a
// "last error" means the same thing on every back end. The translation from errno and from the
// resolver's codes lives in this one place.
#include <cstdint>

namespace platform {

inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEdestaddrreq = 10039;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEnetreset = 10052;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostdown = 10064;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaNotinitialised = 10093;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// The engine number of an errno value from a socket call. 0 gives 0; EAGAIN, EWOULDBLOCK,
// EINPROGRESS and EALREADY all give kWsaEwouldblock (the one "try later" the engine tests for); a
// value without a number of its own gives kWsaEinval, never 0 or "would block".
int WsaErrorFromErrno(int errno_value);

// The engine number of a getaddrinfo result (`eai`), with the errno value that EAI_SYSTEM
// carries. 0 gives 0. A name that does not exist is kWsaHostNotFound; a name without IPv4
// addresses kWsaNoData; a temporary failure kWsaTryAgain (never "not found", which the engine
// remembers); anything else kWsaNoRecovery.
int WsaErrorFromResolver(int eai, int errno_value);

}  // namespace platform
