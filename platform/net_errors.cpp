// SPDX-License-Identifier: MIT
#include "platform/net_errors.hpp"

#include <netdb.h>

#include <cerrno>

namespace platform {

// Turns the failure codes of socket calls and name lookups into the engine's own numbers, through
// two switches that keep no state. The errno value comes in as an argument, so the caller has to
// save it before another call overwrites it. Several inputs share one result, so a number cannot
// be turned back into the code it came from. Each switch ends in a default that gives a nonzero
// number, so an unlisted failure still reads as a failure.
int WsaErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0:
      return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, this label would be a duplicate case and
    // would not compile.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
      // A non-blocking connect under way reads as "would block", as the callers expect.
      return kWsaEwouldblock;
    case EINTR:
      return kWsaEintr;
    case EBADF:
      return kWsaEbadf;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case ENOTSOCK:
      return kWsaEnotsock;
    case EDESTADDRREQ:
      return kWsaEdestaddrreq;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EPROTONOSUPPORT:
      return kWsaEprotonosupport;
    case EOPNOTSUPP:
      return kWsaEopnotsupp;
    case EAFNOSUPPORT:
      return kWsaEafnosupport;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ENETRESET:
      return kWsaEnetreset;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
    case EPIPE:
      // A send after the peer reset reads as a reset, not as a local fault.
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case EISCONN:
      return kWsaEisconn;
    case ENOTCONN:
      return kWsaEnotconn;
    case ESHUTDOWN:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTDOWN:
      return kWsaEhostdown;
    case EHOSTUNREACH:
      return kWsaEhostunreach;
    default:
      return kWsaEinval;
  }
}

int WsaErrorFromResolver(int eai, int errno_value) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kWsaNoData;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_MEMORY:
      return kWsaEnobufs;
    // Only this code looks at errno_value; the other cases ignore it. With EMFILE the result is
    // 11002, with EIO it is 11003.
    case EAI_SYSTEM:
      // An interrupted or resource-starved lookup is worth retrying; nothing here means "no such
      // name".
      return errno_value == EAGAIN || errno_value == EINTR || errno_value == EMFILE || errno_value == ENFILE
                 ? kWsaTryAgain
                 : kWsaNoRecovery;
    default:
      return kWsaNoRecovery;
  }
}

}  // namespace platform
