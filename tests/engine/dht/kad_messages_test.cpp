// SPDX-License-Identifier: MIT
#include "engine/dht/kad_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace engine::dht {
namespace {

// The count constructor yields 20 bytes even for a fill of '\0', which the reading test needs for
// its all-zero id.
std::string IdBytes(char fill) { return std::string(20, fill); }

// Whole strings are compared, so a changed key order, length prefix or closing e fails here.
// Bencode wants dictionary keys sorted, hence a, q, t, y in a query and r, t, y in a reply.
TEST(KadMessagesTest, builds_queries_replies_and_the_error_byte_exact) {
  const KadId own = KadId::FromBytes(IdBytes('A').data());
  const std::string tid = TransactionIdBytes(0x0102030405060708ull);
  // The lowest byte goes first: 0x0102030405060708 starts with 0x08 and ends with 0x01.
  EXPECT_EQ(tid, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(TransactionIdValue(tid), 0x0102030405060708ull);
  // Five bytes cannot hold the 64-bit value; the result is 0, not a partly filled number.
  EXPECT_EQ(TransactionIdValue("short"), 0u);

  EXPECT_EQ(BuildQuery(own, "ping", "", tid), "d1:ad2:id20:" + IdBytes('A') + "e1:q4:ping1:t8:" + tid + "1:y1:qe");
  EXPECT_EQ(BuildQuery(own, "find_node", "6:target20:" + IdBytes('B'), tid),
            "d1:ad2:id20:" + IdBytes('A') + "6:target20:" + IdBytes('B') + "e1:q9:find_node1:t8:" + tid + "1:y1:qe");
  // The length 2 is passed because the id starts with a zero byte. Without it the string would be
  // empty, and BuildReply refuses an empty transaction id.
  EXPECT_EQ(BuildReply(own, "", std::string("\0x", 2)),
            "d1:rd2:id20:" + IdBytes('A') + "e1:t2:" + std::string("\0x", 2) + "1:y1:re");
  EXPECT_EQ(BuildTokenError("ab"), "d1:eli203e20:Invalid Write Token!e1:t2:ab1:y1:ee");
  EXPECT_EQ(TokenArgument(std::string("\0\1", 2)), std::string("5:token2:\0\1", 11));
}

// A refusal shows as an empty string, so a caller has to test for that before sending the result.
TEST(KadMessagesTest, refuses_messages_it_must_not_send) {
  const KadId own(7);
  const std::string tid = TransactionIdBytes(1);
  EXPECT_TRUE(BuildQuery(own, "", "", tid).empty()) << "no method";
  EXPECT_TRUE(BuildReply(own, "", "").empty()) << "no transaction id";
  EXPECT_TRUE(BuildReply(own, "", std::string(33, 't')).empty());
  // Arguments and method name may take 1200 bytes together, not one more.
  EXPECT_FALSE(BuildQuery(own, "ping", std::string(1196, 'x'), tid).empty());
  // The name ping uses 4 bytes: 4 + 1196 = 1200 is accepted, 4 + 1197 = 1201 is refused.
  EXPECT_TRUE(BuildQuery(own, "ping", std::string(1197, 'x'), tid).empty());
}

TEST(KadMessagesTest, nodes_argument_writes_at_most_the_given_count) {
  std::vector<KadContact> contacts;
  for (int i = 1; i <= 10; ++i) contacts.emplace_back(KadId(i), 0x0100000A, 6881);
  // Ten contacts go in and eight come out: 8 entries of 26 bytes make the 208 in the prefix, which
  // is itself 11 characters long.
  const std::string arg = NodesArgument(contacts, kReplyNodeCount);
  EXPECT_EQ(arg.substr(0, 11), "5:nodes208:");
  EXPECT_EQ(arg.size(), 11u + 208u);
  EXPECT_EQ(NodesArgument({}, kReplyNodeCount), "5:nodes0:");
}

TEST(KadMessagesTest, reading_checks_every_required_field) {
  const std::string id = IdBytes('\0');  // ids that begin with 0 are data
  const std::string t8(8, '\0');
  struct Case {
    std::string bytes;
    KrpcReadError want;
  };
  // A query's transaction id passes with 2 or 32 bytes and fails with 0 or 33, while a reply
  // passes with 8 and fails with 2. The 20-digit length does not fit in 64 bits, and the 5000 open
  // lists probe nesting depth.
  const Case cases[] = {
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y1:qe", KrpcReadError::kNone},
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t32:" + std::string(32, 'x') + "1:y1:qe", KrpcReadError::kNone},
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t33:" + std::string(33, 'x') + "1:y1:qe", KrpcReadError::kBadTransaction},
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t0:1:y1:qe", KrpcReadError::kBadTransaction},
      {"d1:rd2:id20:" + id + "e1:t8:" + t8 + "1:y1:re", KrpcReadError::kNone},
      {"d1:rd2:id20:" + id + "e1:t2:aa1:y1:re", KrpcReadError::kBadTransaction},
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t2:aae", KrpcReadError::kNoKind},
      {"d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y1:xe", KrpcReadError::kNoKind},
      {"d1:ad2:id20:" + id + "e1:t2:aa1:y1:qe", KrpcReadError::kNoKindValue},
      {"d1:q4:ping1:t2:aa1:y1:qe", KrpcReadError::kNoBody},
      {"d1:a4:junk1:q4:ping1:t2:aa1:y1:qe", KrpcReadError::kNoBody},
      {"d1:ad2:id19:" + id.substr(1) + "e1:q4:ping1:t2:aa1:y1:qe", KrpcReadError::kBadSenderId},
      {"d1:ade1:q4:ping1:t2:aa1:y1:qe", KrpcReadError::kBadSenderId},
      // A standard error message does not parse in the engine's dialect; it is dropped.
      {"d1:eli201e7:Generice1:t2:aa1:y1:ee", KrpcReadError::kNotDictionary},
      {"d1:rd2:id20:" + id + "e1:t8:" + t8 + "1:y1:r", KrpcReadError::kNotDictionary},
      {"d1:a" + std::string(5000, 'l'), KrpcReadError::kNotDictionary},
      {"d1:a99999999999999999999:x", KrpcReadError::kNotDictionary},
      {"le", KrpcReadError::kNotDictionary},
      {std::string(kMaxDatagramBytes + 1, 'd'), KrpcReadError::kTooLong},
  };
  for (const Case& c : cases) {
    // A new message for each row keeps a tree from an earlier success out of the null check on
    // root.
    KrpcMessage message;
    EXPECT_EQ(ReadKrpcMessage(c.bytes.data(), c.bytes.size(), message), c.want) << c.bytes.substr(0, 60);
    if (c.want == KrpcReadError::kNone) {
      EXPECT_NE(message.body, nullptr);
      EXPECT_TRUE(message.sender_id.IsZero());
    } else {
      EXPECT_EQ(message.root, nullptr);
    }
  }
  KrpcMessage message;
  // The zero byte inside the id shows that it is read by its length prefix, not up to a
  // terminator.
  const std::string with_nul = "d1:ad2:id20:" + id + "e1:q4:ping1:t3:" + std::string("\0bc", 3) + "1:y1:qe";
  ASSERT_EQ(ReadKrpcMessage(with_nul.data(), with_nul.size(), message), KrpcReadError::kNone);
  EXPECT_EQ(message.tid, std::string("\0bc", 3));
  EXPECT_EQ(message.method, "ping");
  EXPECT_EQ(message.kind, KrpcKind::kQuery);
}

}  // namespace
}  // namespace engine::dht
