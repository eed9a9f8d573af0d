// SPDX-License-Identifier: MIT
#include "engine/peers/peer_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/peers/source_url.hpp"
#include "platform/net_errors.hpp"
#include "telemetry/report.hpp"

namespace engine::peers {
namespace {

using engine::base::RefPtr;

// The octets are copied in memory order, so the first one lies at the lowest address whatever the
// byte order of the host. That is network order, and the tests compare it with ipv4 directly,
// without a swap.
std::uint32_t Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Answers from a table; a name not in it fails with "not found".
class TableLookup final : public HostLookup {
 public:
  int Lookup(const char* host, std::vector<std::uint32_t>* addresses) override {
    // The name is recorded before the table is consulted, so failed lookups count too. Tests read
    // this list to prove that a host was not looked up at all.
    asked.emplace_back(host);
    auto it = answers.find(host);
    if (it == answers.end()) return platform::kWsaHostNotFound;
    // An empty list stands for a temporary failure, as opposed to a name that is missing from the
    // table. The two codes must stay apart, because only the permanent one marks a host as failed.
    if (it->second.empty()) return platform::kWsaTryAgain;
    *addresses = it->second;
    return 0;
  }
  std::map<std::string, std::vector<std::uint32_t>> answers;
  std::vector<std::string> asked;
};

class EventSink final : public telemetry::ReportSink {
 public:
  void Report(const telemetry::StatisticsReport& report) override { reports.push_back(report); }
  std::vector<telemetry::StatisticsReport> reports;
};

// Puts a table in place of real name lookups and collects telemetry in memory. Both are installed
// through free functions whose setting outlives a test, so SetUp and TearDown must stay a matching
// pair.
class PeerIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup_.answers["web.test"] = {Addr(10, 0, 0, 1), Addr(10, 0, 0, 2)};
    lookup_.answers["ftp.test"] = {Addr(10, 0, 0, 3)};
    lookup_.answers["tracker.test"] = {Addr(10, 0, 0, 4)};
    lookup_.answers["zero.test"] = {0u, kNoAddress, Addr(10, 0, 0, 9)};
    lookup_.answers["flaky.test"] = {};
    // The table is filled and both hooks are in place before the ResolveHost() call below, which
    // goes through them and would fail without the ftp.test entry.
    SetHostLookup(&lookup_);
    telemetry::SetReportSink(&sink_);
    SetAnonymousFtpPassword("me@test");
    // A success releases the failure latch, whatever earlier tests left.
    std::vector<std::uint32_t> list;
    ASSERT_EQ(ResolveHost("ftp.test", &list), 1);
  }
  // The hooks hold raw pointers to members of this fixture, so they have to be taken back before
  // it is destroyed. The list of failed hosts is shared as well: missing.test would otherwise
  // still be marked when the next test starts.
  void TearDown() override {
    telemetry::SetReportSink(nullptr);
    SetHostLookup(nullptr);
    SetAnonymousFtpPassword("anonymous@");
    engine::base::ClearFailedHosts();
  }
  // Counts one report code only, so other reports that reach the sink do not change the figure.
  std::size_t DnsReports() const {
    return static_cast<std::size_t>(
        std::count_if(sink_.reports.begin(), sink_.reports.end(), [](const auto& r) { return r.code == "11500106"; }));
  }

  TableLookup lookup_;
  EventSink sink_;
};

TEST_F(PeerIdTest, parse_url_resolves_the_host_and_keeps_the_other_addresses) {
  // The escaped text is a URL written with backslashes throughout. ParseUrl() rewrites them as
  // slashes in url itself, before the parts are split off.
  RefPtr<TPeerId> p = TPeerId::InitFromUrl("http:\\\\web.test:8080\\dir\\my file.bin");
  EXPECT_EQ(p->type, kPeerNone);  // set, not parsed
  ASSERT_TRUE(p->ParseUrl());
  EXPECT_STREQ(p->url.GetText(), "http://web.test:8080/dir/my file.bin");
  EXPECT_EQ(p->type, kPeerHttp);
  EXPECT_TRUE(p->IsWebSource());
  EXPECT_TRUE(p->address_known);
  EXPECT_FALSE(p->lookup_failed);
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->ipv4, Addr(10, 0, 0, 1));
  EXPECT_TRUE(p->HasAddress());
  EXPECT_STREQ(p->GetHostName(), "web.test");
  // The space is escaped only in the path meant for a request. The stored url and the file name
  // keep it as it is.
  EXPECT_STREQ(p->GetUrlPath(), "/dir/my%20file.bin");
  EXPECT_STREQ(p->GetFileName(), "my file.bin");
  ASSERT_NE(p->GetAddressList(), nullptr);
  EXPECT_EQ(*p->GetAddressList(), std::vector<std::uint32_t>{Addr(10, 0, 0, 2)});
}

TEST_F(PeerIdTest, parse_url_fills_ftp_tracker_and_btnode_records) {
  RefPtr<TPeerId> ftp = TPeerId::InitFromUrl("ftp://ftp.test/pub/f.bin");
  ASSERT_TRUE(ftp->ParseUrl());
  EXPECT_EQ(ftp->type, kPeerFtp);
  // The URL names neither port nor user. The port falls back to 21 and the login to "anonymous"
  // with the password that SetUp set.
  EXPECT_EQ(ftp->port, 21);
  EXPECT_STREQ(ftp->Info().ftp_user.GetText(), "anonymous");
  EXPECT_STREQ(ftp->Info().ftp_password.GetText(), "me@test");
  EXPECT_STREQ(ftp->GetFtpPath(), "/pub/f.bin");
  EXPECT_STREQ(ftp->GetFileName(), "f.bin");
  EXPECT_EQ(ftp->ipv4, Addr(10, 0, 0, 3));

  RefPtr<TPeerId> udp = TPeerId::InitFromUrl("tracker://udp://tracker.test:6969");
  ASSERT_TRUE(udp->ParseUrl());
  EXPECT_EQ(udp->type, kPeerTracker);
  EXPECT_EQ(udp->TrackerTransport(), 0);
  EXPECT_EQ(udp->port, 6969);
  EXPECT_STREQ(udp->GetFtpPath(), "/");
  EXPECT_STREQ(udp->GetFileName(), "");  // trackers have no file name

  RefPtr<TPeerId> bt = TPeerId::InitFromUrl("btnode://1.2.3.4:6881");
  // Taken after the ftp and tracker records were parsed, since those did ask for their hosts.
  const std::size_t asked_before = lookup_.asked.size();
  ASSERT_TRUE(bt->ParseUrl());
  EXPECT_EQ(lookup_.asked.size(), asked_before);  // no lookup for BitTorrent
  EXPECT_EQ(bt->type, kPeerBitTorrent);
  EXPECT_EQ(bt->ipv4, Addr(1, 2, 3, 4));
  EXPECT_EQ(bt->port, 6881);
  EXPECT_TRUE(bt->address_known);

  // Without a port in the URL, a btnode record keeps the port it already had, here 7000, and gets
  // no default.
  RefPtr<TPeerId> keep = TPeerId::InitFromUrl("btnode://5.6.7.8");
  keep->port = 7000;
  ASSERT_TRUE(keep->ParseUrl());
  EXPECT_EQ(keep->port, 7000);
}

TEST_F(PeerIdTest, dotted_hosts_and_invalid_addresses_skip_the_lookup) {
  // Three parts are filled up on the right, so 1.2.3 becomes 1.2.3.0. This differs from inet_aton,
  // which would read it as 1.2.0.3.
  RefPtr<TPeerId> p = TPeerId::InitFromUrl("http://1.2.3/x");
  ASSERT_TRUE(p->ParseUrl());
  EXPECT_EQ(p->ipv4, Addr(1, 2, 3, 0));

  // A dotted text that is no address is no lookup failure: parsed, no address.
  RefPtr<TPeerId> bad = TPeerId::InitFromUrl("http://0.0.0.0/x");
  ASSERT_TRUE(bad->ParseUrl());
  EXPECT_EQ(bad->ipv4, kNoAddress);
  EXPECT_FALSE(bad->lookup_failed);
  // ParseUrl() succeeded here, so its result alone does not say that there is an address to
  // connect to. HasAddress() has to be asked as well.
  EXPECT_FALSE(bad->HasAddress());
  EXPECT_EQ(std::count(lookup_.asked.begin(), lookup_.asked.end(), "0.0.0.0"), 0);

  std::vector<std::uint32_t> list;
  // ResolveHost() returns the number of usable addresses, or -1 for a failed lookup. An empty name
  // is no failure and gives 0.
  EXPECT_EQ(ResolveHost("", &list), 0);
  EXPECT_EQ(ResolveHost("zero.test", &list), 1);  // 0 and all-ones are dropped
  EXPECT_EQ(list, std::vector<std::uint32_t>{Addr(10, 0, 0, 9)});
}

TEST_F(PeerIdTest, failed_lookup_marks_the_record_and_reports_once_per_run_of_failures) {
  RefPtr<TPeerId> p = TPeerId::InitFromUrl("http://missing.test/f");
  EXPECT_FALSE(p->ParseUrl());
  EXPECT_TRUE(p->lookup_failed);
  EXPECT_EQ(p->ipv4, kNoAddress);
  EXPECT_TRUE(engine::base::IsFailedHost("missing.test"));
  // The success in SetUp released the latch, so this first failure is reported. Further failures
  // stay silent until a lookup succeeds again.
  ASSERT_EQ(DnsReports(), 1u);
  // Only the start of the text is matched. The part about DNS servers that follows is left open
  // here and is covered by the DnsFailureText tests.
  EXPECT_NE(sink_.reports.back().errormsg.find("ErrCode : (11001) Host : (missing.test) "), std::string::npos);
  EXPECT_EQ(sink_.reports.back().value, 0);

  // A temporary failure is reported (once) but does not mark the host as missing.
  std::vector<std::uint32_t> list;
  EXPECT_EQ(ResolveHost("flaky.test", &list), -1);
  EXPECT_FALSE(engine::base::IsFailedHost("flaky.test"));
  // A different host fails, yet the count stays at 1: the latch covers all hosts together, not
  // each one by itself.
  EXPECT_EQ(ResolveHost("other-missing.test", &list), -1);
  EXPECT_EQ(DnsReports(), 1u);

  // Two addresses are a success and release the latch, so the next failure is reported again even
  // though missing.test was reported before.
  EXPECT_EQ(ResolveHost("web.test", &list), 2);
  EXPECT_EQ(ResolveHost("missing.test", &list), -1);
  EXPECT_EQ(DnsReports(), 2u);
}

TEST(DnsFailureText, names_the_error_host_and_servers) {
  EXPECT_EQ(FormatDnsFailureText("h.test", 11001, {}), "ErrCode : (11001) Host : (h.test) , no DNS");
  // A single empty server name counts as having no server.
  EXPECT_EQ(FormatDnsFailureText("h.test", 11004, {""}), "ErrCode : (11004) Host : (h.test) , no DNS");
  // The first server gets the plain label and each later one the label for a spare. An IPv6
  // address is written like the others, without brackets.
  EXPECT_EQ(FormatDnsFailureText("h", 11002, {"10.0.0.53", "10.0.0.54", "::1"}),
            "ErrCode : (11002) Host : (h) , DNS : (10.0.0.53), 备用 DNS : (10.0.0.54), 备用 DNS : (::1)");
  const std::string long_text = FormatDnsFailureText(std::string(5000, 'x'), 1, {"1.1.1.1"});
  // The host alone is longer than the limit, so the cut falls inside it and the server part is
  // lost entirely.
  EXPECT_EQ(long_text.size(), 4095u);
}

TEST(DnsFailureText, reads_nameserver_lines_in_order) {
  // Leading blanks, a tab as separator and a trailing comment are accepted. A nameserver line
  // without an address is skipped, and "nameservers" must not match as a longer form of the
  // keyword.
  EXPECT_EQ(ParseNameServers("# comment\nsearch lan\nnameserver 10.0.0.53\n  nameserver\t10.0.0.54 # x\n"
                             "nameserver\noptions ndots:1\nnameservers 1.1.1.1\n"),
            (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  EXPECT_TRUE(ParseNameServers("").empty());
}

// An id_byte of 0 leaves the id all zero, which Equals() treats as unknown. Two such records do
// not match by id.
RefPtr<TPeerId> Bt(std::uint32_t ipv4, std::int32_t port, std::uint8_t id_byte) {
  RefPtr<TPeerId> p = RefPtr<TPeerId>::Adopt(new TPeerId());
  p->type = kPeerBitTorrent;
  p->ipv4 = ipv4;
  p->port = port;
  p->peer_id.fill(0);
  if (id_byte != 0) p->peer_id.fill(id_byte);
  return p;
}

TEST(PeerIdEquals, compares_by_the_identity_of_each_type) {
  const std::uint32_t a = Addr(10, 0, 0, 1), b = Addr(10, 0, 0, 2);
  struct Case {
    const char* what;
    RefPtr<TPeerId> x, y;
    bool equal;
  };
  // Sets the type by hand and never parses, so Equals() has only the type and the url text to go
  // by.
  auto web = [](std::int32_t type, const char* url) {
    RefPtr<TPeerId> p = TPeerId::InitFromUrl(url);
    p->type = type;
    return p;
  };
  auto tracker = [](std::uint32_t ip, std::int32_t port, std::int32_t transport) {
    RefPtr<TPeerId> p = RefPtr<TPeerId>::Adopt(new TPeerId());
    p->type = kPeerTracker;
    p->ipv4 = ip;
    p->port = port;
    // A tracker record keeps its transport in remote_pieces. Equals() has to take this field into
    // account for trackers, as the "tracker transport" case shows.
    p->remote_pieces = transport;
    return p;
  };
  // For BitTorrent either the address or a known id is enough: the first two cases each differ in
  // one and match by the other. A shared port alone, 6881 in the third, is not.
  Case cases[] = {
      {"bt same address", Bt(a, 6881, 1), Bt(a, 6881, 2), true},
      {"bt same id, other address", Bt(a, 6881, 7), Bt(b, 6882, 7), true},
      {"bt other id and address", Bt(a, 6881, 7), Bt(b, 6881, 8), false},
      {"bt unknown ids are no identity", Bt(a, 6881, 0), Bt(b, 6881, 0), false},
      {"http case", web(kPeerHttp, "http://H.test/F"), web(kPeerHttp, "http://h.test/f"), true},
      {"http other path", web(kPeerHttp, "http://h.test/f"), web(kPeerHttp, "http://h.test/g"), false},
      {"ftp case", web(kPeerFtp, "ftp://H/f"), web(kPeerFtp, "FTP://h/F"), true},
      {"type differs", web(kPeerHttp, "x"), web(kPeerFtp, "x"), false},
      {"tracker same", tracker(a, 80, 1), tracker(a, 80, 1), true},
      {"tracker transport", tracker(a, 80, 1), tracker(a, 80, 0), false},
      {"tracker port", tracker(a, 80, 1), tracker(a, 81, 1), false},
      {"untyped", web(kPeerNone, "x"), web(kPeerNone, "x"), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.x->Equals(*c.y), c.equal);
    EXPECT_EQ(c.y->Equals(*c.x), c.equal);
    // This holds for the "untyped" case too, although two untyped records with the same text are
    // unequal. The very same object has to be recognised before the types are compared.
    EXPECT_TRUE(c.x->Equals(*c.x));
  }
}

TEST(SameWebSource, compares_scheme_host_port_and_path_of_any_spelling) {
  // Split without a lookup: the address stays unknown unless the case sets it.
  auto parsed = [](const char* url) {
    RefPtr<TPeerId> p = TPeerId::InitFromUrl(url);
    const std::string_view text(url);
    EXPECT_TRUE(text.starts_with("http://") ? p->ParseHttpUrl(text.substr(7)) : p->ParseFtpUrl(text.substr(6))) << url;
    return p;
  };
  // Sets the address a lookup would have found, so two names can share one address, or one name
  // can have two, without the table.
  auto at = [&](const char* url, std::uint32_t ip) {
    RefPtr<TPeerId> p = parsed(url);
    p->ipv4 = ip;
    p->address_known = true;
    return p;
  };
  // Not split into its parts yet.
  auto bare = [](const char* url) {
    RefPtr<TPeerId> p = TPeerId::InitFromUrl(url);
    p->type = kPeerHttp;
    return p;
  };
  const std::uint32_t a = Addr(10, 0, 0, 1), b = Addr(10, 0, 0, 2);
  struct Case {
    const char* what;
    RefPtr<TPeerId> x, y;
    bool same;
  } cases[] = {
      {"default port named", parsed("http://h.test/f"), parsed("http://h.test:80/f"), true},
      {"host case", parsed("http://h.test/f"), parsed("http://H.TEST/f"), true},
      {"path case", parsed("http://h.test/F.bin"), parsed("http://h.test/f.BIN"), true},
      {"other port", parsed("http://h.test/f"), parsed("http://h.test:8080/f"), false},
      {"other path", parsed("http://h.test/f"), parsed("http://h.test/g"), false},
      {"other host", parsed("http://h.test/f"), parsed("http://i.test/f"), false},
      {"other scheme", parsed("http://h.test/f"), parsed("ftp://h.test/f"), false},
      {"ftp default port named", parsed("ftp://h.test/d/f"), parsed("ftp://h.test:21/d/f"), true},
      // Virtual hosts of one server answer for themselves: one's 404 says nothing of the other.
      {"another host name on the address", at("http://h.test/f", a), at("http://alias.test/f", a), false},
      {"another host name, one address not known", at("http://h.test/f", a), parsed("http://alias.test/f"), false},
      {"the address named as the host", at("http://10.0.0.1/f", a), at("http://h.test/f", a), false},
      {"the host's further address", at("http://h.test/f", a), at("http://h.test/f", b), false},
      {"one address not known yet", at("http://h.test/f", a), parsed("http://H.test:80/f"), true},
      {"both known, the same host", at("http://h.test/f", a), at("http://H.TEST:80/f", a), true},
      {"a URL alone, other text", bare("http://a/x"), bare("http://c/x"), false},
      {"a URL alone, same text", bare("http://a/x"), bare("HTTP://A/X"), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsSameWebSource(*c.x, *c.y), c.same);
    EXPECT_EQ(IsSameWebSource(*c.y, *c.x), c.same);
    // A key kept without its record compares as the record did.
    const WebSourceKey key(*c.x);
    EXPECT_EQ(IsSameWebSource(key.View(), IdentityOf(*c.y)), c.same);
  }
}

TEST(PeerIdRecord, assign_copies_the_detail_record_but_not_the_attempts) {
  RefPtr<TPeerId> from = TPeerId::InitFromUrl("http://h/f");
  from->type = kPeerHttp;
  from->port = 80;
  from->score = 29;
  from->connection_attempts = 5;
  from->checked_pieces = 3;
  from->Info().host_name.Assign("h");
  from->Info().resolved_addresses = {Addr(1, 1, 1, 1)};
  // The length is given because the body starts with a zero byte. A copy made as text would end up
  // empty instead of 3 bytes long.
  from->Info().memory_body.AssignBytes("\0ab", 3);

  RefPtr<TPeerId> to = RefPtr<TPeerId>::Adopt(new TPeerId());
  to->connection_attempts = 9;
  to->Assign(*from);
  EXPECT_EQ(to->connection_attempts, 9);
  EXPECT_EQ(to->score, 29);
  EXPECT_EQ(to->checked_pieces, 3);
  EXPECT_STREQ(to->url.GetText(), "http://h/f");
  EXPECT_STREQ(to->GetHostName(), "h");
  EXPECT_EQ(to->GetMemoryBody()->Length(), 3);
  // A copy of its own: changing one leaves the other.
  from->Info().host_name.Assign("other");
  EXPECT_STREQ(to->GetHostName(), "h");

  RefPtr<TPeerId> bare = RefPtr<TPeerId>::Adopt(new TPeerId());
  // The source has no detail record, so the target loses the one it had rather than keeping stale
  // details.
  to->Assign(*bare);
  EXPECT_FALSE(to->HasInfo());
  to->Assign(*to);  // itself: nothing changes
}

TEST(PeerIdRecord, reset_keeps_url_and_type_and_clears_the_rest) {
  // No fixture is needed, because a btnode URL is parsed without a host lookup.
  RefPtr<TPeerId> p = TPeerId::InitFromUrl("btnode://1.2.3.4:5");
  ASSERT_TRUE(p->ParseUrl());
  p->score = 40;
  p->peer_id.fill(3);
  // Called for its effect: it creates the detail record, without which the HasInfo() check after
  // Reset() would prove nothing.
  p->Info();
  p->Reset();
  EXPECT_EQ(p->type, kPeerBitTorrent);
  EXPECT_STREQ(p->url.GetText(), "btnode://1.2.3.4:5");
  // A cleared score is 1, not 0.
  EXPECT_EQ(p->score, 1);
  EXPECT_EQ(p->ipv4, kNoAddress);
  EXPECT_EQ(p->port, 0);
  EXPECT_FALSE(p->address_known);
  EXPECT_FALSE(p->HasInfo());
  EXPECT_EQ(p->peer_id[0], 0);
}

TEST(PeerIdRecord, memory_fetch_and_failure_figures) {
  RefPtr<TPeerId> p = TPeerId::InitFromUrl("http://h/t.torrent");
  p->type = kPeerHttp;
  p->max_connections = 4;
  // A fetch into memory uses one connection, so the limit of 4 set above is lowered.
  p->SetMemoryFetch(true);
  EXPECT_TRUE(p->IsMemoryFetch());
  EXPECT_EQ(p->max_connections, 1);
  p->Info().memory_body.Assign("body");
  p->SetFetchComplete(true);
  EXPECT_TRUE(p->IsWebSourceWithInfo());
  EXPECT_EQ(p->GetMemoryBody()->Length(), 4);
  // Taking the completion back also empties the body, so old bytes cannot be mixed with a new
  // fetch.
  p->SetFetchComplete(false);
  EXPECT_FALSE(p->IsWebSourceWithInfo());
  EXPECT_EQ(p->GetMemoryBody()->Length(), 0);

  struct Case {
    std::int32_t checked, failures, percent;
    bool unreliable;
  };
  // The percentage is cut, not rounded: 32 of 65 is 49.2 and gives 49, just under the bar. A share
  // of 50 is not enough by itself, since 5 of 10 is not yet unreliable while 32 of 64 is. With
  // nothing checked the result is 0, without a division.
  const Case cases[] = {
      {0, 5, 0, false}, {10, 5, 50, false}, {64, 32, 50, true}, {65, 32, 49, false}, {40, 40, 100, true}};
  for (const Case& c : cases) {
    p->checked_pieces = c.checked;
    p->Info().hash_failures = c.failures;
    EXPECT_EQ(p->FailurePercent(), c.percent) << c.checked << "/" << c.failures;
    EXPECT_EQ(p->IsUnreliable(), c.unreliable) << c.checked << "/" << c.failures;
  }
  // The counts of the last case, 40 of 40, are still set, so the 0 comes from the type alone.
  p->type = kPeerBitTorrent;
  EXPECT_EQ(p->FailurePercent(), 0);

  p->score = 34;
  EXPECT_FALSE(p->IsPreferred());
  p->score = 35;
  EXPECT_TRUE(p->IsPreferred());
}

TEST(CompareSources, ranks_by_score_checked_pieces_closes_attempts_and_hold_off) {
  auto make = [](const char* name, std::int32_t score, std::int32_t checked, std::int32_t closes, std::int32_t attempts,
                 std::int32_t hold_off) {
    RefPtr<TPeerId> p = TPeerId::InitFromUrl(name);
    p->score = score;
    p->checked_pieces = checked;
    p->close_count = closes;
    p->connection_attempts = attempts;
    p->hold_off = hold_off;
    return p;
  };
  // The names spell the expected order. Score outweighs everything, so "a" leads despite its
  // closes and attempts; "b" beats "c" by one checked piece. Among the 19s, "f" comes before "g"
  // because attempts weigh more than hold-off, and "g" before "h" because closes weigh more than
  // attempts.
  std::vector<RefPtr<TPeerId>> owned = {
      make("f", 19, 0, 0, 0, 9), make("c", 29, 0, 0, 0, 0), make("a", 35, 0, 5, 5, 5), make("d", 19, 2, 3, 0, 0),
      make("e", 19, 0, 0, 0, 1), make("g", 19, 0, 0, 1, 0), make("b", 29, 1, 9, 9, 9), make("h", 19, 0, 1, 0, 0),
  };
  // One null at each end shows that nulls sort last wherever they start. They must also compare
  // equal to each other, or the sort would lack a consistent order.
  std::vector<TPeerId*> list = {nullptr};
  for (auto& p : owned) list.push_back(p.get());
  list.push_back(nullptr);
  std::stable_sort(list.begin(), list.end(),
                   [](const TPeerId* x, const TPeerId* y) { return CompareSources(x, y) < 0; });
  std::string order;
  for (const TPeerId* p : list) order += p ? p->url.GetText() : "-";
  EXPECT_EQ(order, "abcdefgh--");
  EXPECT_EQ(CompareSources(nullptr, nullptr), 0);
  EXPECT_EQ(CompareSources(owned[0].get(), owned[0].get()), 0);
}

}  // namespace
}  // namespace engine::peers
