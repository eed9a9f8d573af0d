// SPDX-License-Identifier: MIT
#include "engine/dht/kad_messages.hpp"

#include <cstring>

namespace engine::dht {
namespace {

// Builds and reads the bencoded KRPC messages of the DHT. The builders write each dictionary as
// text with its keys already in sorted order and return an empty string when an input breaks a
// limit. ReadKrpcMessage parses a datagram, checks its kind, transaction id, body and sender id in
// turn, and hands over the parsed tree together with a pointer to the body. FindString and FindId
// do the type checks for the reader, and lookups use FindString on reply bodies too.
void AppendString(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes.data(), bytes.size());
}

void AppendId(std::string& out, const KadId& id) {
  const auto bytes = id.Bytes();
  out += "20:";
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool TidAllowed(std::string_view tid) { return !tid.empty() && tid.size() <= kMaxQueryTidBytes; }

}  // namespace

std::string TransactionIdBytes(std::uint64_t tid) {
  std::string out(kOwnTidBytes, '\0');
  // Low byte first: 0x0102 gives 02, then 01, then zeros. TransactionIdValue reads the same order
  // back.
  for (std::size_t i = 0; i < kOwnTidBytes; ++i) out[i] = static_cast<char>(tid >> (8 * i));
  return out;
}

std::uint64_t TransactionIdValue(std::string_view bytes) {
  if (bytes.size() != kOwnTidBytes) return 0;
  std::uint64_t tid = 0;
  // The cast to an unsigned byte matters: where char is signed, 0xFF would widen to all ones and
  // overwrite the higher bytes.
  for (std::size_t i = 0; i < kOwnTidBytes; ++i) tid |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  return tid;
}

// The arguments are inserted unchecked right after the id, so the caller must pass bencoded pairs
// whose keys sort after "id". The outer keys follow as a, q, t, y.
std::string BuildQuery(const KadId& own_id, std::string_view method, std::string_view arguments, std::string_view tid) {
  if (method.empty() || !TidAllowed(tid) || method.size() + arguments.size() > kMaxMessageArguments) return {};
  std::string out;
  out.reserve(arguments.size() + method.size() + 100);
  out += "d1:ad2:id";
  AppendId(out, own_id);
  out.append(arguments.data(), arguments.size());
  out += "e1:q";
  AppendString(out, method);
  out += "1:t";
  AppendString(out, tid);
  out += "1:y1:qe";
  return out;
}

std::string BuildReply(const KadId& own_id, std::string_view arguments, std::string_view tid) {
  if (!TidAllowed(tid) || arguments.size() > kMaxMessageArguments) return {};
  std::string out;
  out.reserve(arguments.size() + 100);
  out += "d1:rd2:id";
  AppendId(out, own_id);
  out.append(arguments.data(), arguments.size());
  out += "e1:t";
  AppendString(out, tid);
  out += "1:y1:re";
  return out;
}

std::string BuildTokenError(std::string_view tid) {
  if (!TidAllowed(tid)) return {};
  // The error value is a list of code and text, and 20 is the exact length of the text; changing
  // the wording means changing the number.
  std::string out = "d1:eli" + std::to_string(kInvalidTokenCode) + "e20:Invalid Write Token!e1:t";
  AppendString(out, tid);
  out += "1:y1:ee";
  return out;
}

std::string NodesArgument(const std::vector<KadContact>& contacts, std::size_t most) {
  const std::size_t n = contacts.size() < most ? contacts.size() : most;
  // The length prefix must match the bytes written below: 8 contacts give "5:nodes208:", and none
  // give "5:nodes0:".
  std::string out = "5:nodes" + std::to_string(n * kCompactNodeBytes) + ":";
  const std::size_t at = out.size();
  out.resize(at + n * kCompactNodeBytes);
  for (std::size_t i = 0; i < n; ++i) contacts[i].WriteCompact(out.data() + at + i * kCompactNodeBytes);
  return out;
}

std::string TokenArgument(std::string_view token) {
  std::string out = "5:token";
  AppendString(out, token);
  return out;
}

const base::QElement* FindString(base::QElement* dictionary, const char* key) {
  if (dictionary == nullptr || dictionary->GetType() != base::kBencodeDictionary) return nullptr;
  const base::QElement* value = dictionary->FindValue(key, static_cast<std::int64_t>(std::strlen(key)));
  // Integers are leaves as well, so the type alone does not prove that the value is a string.
  if (value == nullptr || value->GetType() != base::kBencodeLeaf || value->HasInteger()) return nullptr;
  return value;
}

// On failure `out` keeps its old value.
bool FindId(base::QElement* dictionary, const char* key, KadId& out) {
  const base::QElement* value = FindString(dictionary, key);
  if (value == nullptr || value->GetBytesLength() != static_cast<std::int64_t>(kKadIdBytes)) return false;
  out = KadId::FromBytes(value->GetBytes());
  return true;
}

KrpcReadError ReadKrpcMessage(const void* bytes, std::size_t length, KrpcMessage& out) {
  // Reset first and filled only at the very end, so any error leaves an empty message rather than
  // a half-read one.
  out = KrpcMessage{};
  if (length > kMaxDatagramBytes) return KrpcReadError::kTooLong;
  if (bytes == nullptr || length == 0 || static_cast<const char*>(bytes)[0] != 'd') {
    return KrpcReadError::kNotDictionary;
  }
  std::unique_ptr<base::QElement> root = base::BencodeParse(bytes, static_cast<std::int64_t>(length));
  if (root == nullptr || root->GetType() != base::kBencodeDictionary) return KrpcReadError::kNotDictionary;

  const base::QElement* y = FindString(root.get(), "y");
  if (y == nullptr || y->GetBytesLength() < 1) return KrpcReadError::kNoKind;
  const char c = y->GetBytes()[0];
  KrpcMessage message;
  const char* body_key = nullptr;
  if (c == 'q') {
    message.kind = KrpcKind::kQuery;
    body_key = "a";
  } else if (c == 'r') {
    message.kind = KrpcKind::kReply;
    body_key = "r";
  } else if (c == 'e') {
    message.kind = KrpcKind::kError;
    body_key = "e";
  } else {
    return KrpcReadError::kNoKind;
  }
  // The kind letter doubles as a key that must be present: a query needs "q", a reply "r" and an
  // error "e".
  const char key[2] = {c, '\0'};
  if (root->FindValue(key, 1) == nullptr) return KrpcReadError::kNoKindValue;

  const base::QElement* t = FindString(root.get(), "t");
  if (t == nullptr) return KrpcReadError::kBadTransaction;
  const auto tid_length = static_cast<std::size_t>(t->GetBytesLength());
  // A query carries an id chosen by the other node, so any length from 1 to the limit will do.
  // Replies and errors bring back one of ours, which has a fixed length.
  const bool tid_ok = message.kind == KrpcKind::kQuery ? tid_length >= 1 && tid_length <= kMaxQueryTidBytes
                                                       : tid_length == kOwnTidBytes;
  if (!tid_ok) return KrpcReadError::kBadTransaction;
  message.tid.assign(t->GetBytes(), tid_length);

  base::QElement* body = root->FindValue(body_key, 1);
  if (body == nullptr || body->GetType() != base::kBencodeDictionary) return KrpcReadError::kNoBody;
  if (!FindId(body, "id", message.sender_id)) return KrpcReadError::kBadSenderId;
  if (message.kind == KrpcKind::kQuery) {
    const base::QElement* q = FindString(root.get(), "q");
    if (q == nullptr) return KrpcReadError::kNoKindValue;
    message.method.assign(q->GetBytes(), static_cast<std::size_t>(q->GetBytesLength()));
  }
  // The body points into the parsed tree. Moving root hands over ownership without moving the
  // tree, so the pointer stays valid for as long as the message keeps its root.
  message.body = body;
  message.root = std::move(root);
  out = std::move(message);
  return KrpcReadError::kNone;
}

}  // namespace engine::dht
