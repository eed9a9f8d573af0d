// SPDX-License-Identifier: MIT
#pragma once
// KRPC messages: building the queries, replies and the error reply this node sends, and reading
// and checking a received datagram.
//
// As written (lengths are decimal ASCII, ids and tokens raw bytes, keys in sorted order):
//
//   query  d 1:a d 2:id 20:<own id> <arguments> e 1:q <n>:<method> 1:t <n>:<tid> 1:y 1:q e
//   reply  d 1:r d 2:id 20:<own id> <arguments> e 1:t <n>:<tid> 1:y 1:r e
//   error  d 1:e l i203e 20:Invalid Write Token! e 1:t <n>:<tid> 1:y 1:e e
//
// The node's own transaction ids are 8 bytes (a 64-bit counter, little-endian). A received query
// may carry any transaction id of 1 to `kMaxQueryTidBytes` bytes, which the answer echoes; a
// received reply must carry 8 bytes, since nothing else can be an id of ours.
//
// Reading keeps every binary field (ids, transaction ids, tokens, "nodes", "values") as pointer
// plus length: they often hold zero bytes.
//
// Threading: free functions, no state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/dht/kad_contact.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

inline constexpr std::size_t kOwnTidBytes = 8;
inline constexpr std::size_t kMaxQueryTidBytes = 32;
// The most that the arguments and the method name of one message may take together.
inline constexpr std::size_t kMaxMessageArguments = 1200;
// Larger datagrams are not KRPC messages of any node worth answering.
inline constexpr std::size_t kMaxDatagramBytes = 8192;
// The contacts a find_node or get_peers answer carries.
inline constexpr std::size_t kReplyNodeCount = 8;
inline constexpr std::int64_t kInvalidTokenCode = 203;

// The 8 bytes of one of our transaction ids, and back (0 unless exactly 8 bytes).
std::string TransactionIdBytes(std::uint64_t tid);
std::uint64_t TransactionIdValue(std::string_view bytes);

// The whole message, or empty when the method name is empty (a query), the transaction id is
// empty or too long, or arguments and method name exceed `kMaxMessageArguments`.
std::string BuildQuery(const KadId& own_id, std::string_view method, std::string_view arguments, std::string_view tid);
std::string BuildReply(const KadId& own_id, std::string_view arguments, std::string_view tid);
std::string BuildTokenError(std::string_view tid);

// "5:nodes<26n>:<n compact node infos>" for at most `most` contacts.
std::string NodesArgument(const std::vector<KadContact>& contacts, std::size_t most);
// "5:token<n>:<token>".
std::string TokenArgument(std::string_view token);

enum class KrpcKind { kQuery, kReply, kError };

enum class KrpcReadError {
  kNone = 0,
  kTooLong,         // over kMaxDatagramBytes
  kNotDictionary,   // does not parse as a bencoded dictionary (also: nested too deep)
  kNoKind,          // "y" missing, or not "q", "r" or "e"
  kNoKindValue,     // no value under the key "y" names
  kBadTransaction,  // "t" missing or of a length not allowed for the kind
  kNoBody,          // "a" / "r" missing or not a dictionary (every error message ends here)
  kBadSenderId,     // "id" missing or not 20 bytes
};

struct KrpcMessage {
  std::unique_ptr<base::QElement> root;  // owns everything below
  KrpcKind kind = KrpcKind::kQuery;
  std::string tid;
  KadId sender_id;
  std::string method;              // queries only
  base::QElement* body = nullptr;  // "a" of a query, "r" of a reply
};

// Parses and checks a datagram. On an error `out` is left empty.
[[nodiscard]] KrpcReadError ReadKrpcMessage(const void* bytes, std::size_t length, KrpcMessage& out);

// The bytes of a string value in a dictionary (null when absent or not a plain string).
const base::QElement* FindString(base::QElement* dictionary, const char* key);
// A 20-byte string value as an id; false when absent or of another length.
bool FindId(base::QElement* dictionary, const char* key, KadId& out);

}  // namespace engine::dht
