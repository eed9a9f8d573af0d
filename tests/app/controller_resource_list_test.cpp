// SPDX-License-Identifier: MIT
// The resource list as the controller fetches it from a real nginx: the P2P switch, the expiry
// notice and the mirrors that reach the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/http_get.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using app_test::Base64;
using app_test::ControllerRig;
using Clock = std::chrono::steady_clock;

std::string Cdn(const std::string& extra, const std::vector<std::string>& ips, const std::string& open = "1") {
  std::string out =
      "<cdn id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"" + open + "\"" + extra + ">";
  for (const std::string& ip : ips) out += "<ip>" + ip + "</ip>";
  return out + "</cdn>";
}

// `task` is the download URL by which the controller finds the part, so a URL that belongs to no
// part makes a resource that must be passed over.
std::string Resource(const std::string& task, const std::string& cdns) {
  return "<resource id=\"r\" task=\"" + task + "\">" + cdns + "</resource>";
}

// An empty `p2p` or `expire` leaves the element out altogether, which is how the tests build a
// list that declares no switch or no expiry.
std::string Document(const std::string& p2p, const std::string& resources, const std::string& expire = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><project><configs>" + p2p + expire + "</configs><resources>" +
         resources + "</resources></project>";
}

std::string On() { return "<p2p-switch>on</p2p-switch>"; }

class ControllerResourceListTest : public ::testing::Test {
 protected:
  // Must run before Serve and MakeServed, because it sets root_ and creates nginx_. `extra` is
  // handed on as nginx configuration text, and tests use it for locations, rate limits and a TLS
  // listener.
  void StartServer(const std::string& extra = "") {
    root_ = rig_.dir.path() + "/www";
    std::filesystem::create_directories(root_);
    test_support::NginxOptions options;
    options.root = root_;
    options.extra = extra;
    nginx_ = std::make_unique<test_support::NginxServer>(rig_.dir.path(), options);
    ASSERT_TRUE(nginx_->WaitReady());
  }
  void Serve(const std::string& document) { test_support::WriteFile(root_ + "/list.xml", document); }

  // A controller whose list is at `list_url`, with all seven part tasks made.
  app::CDownloadController& Make(const std::string& list_url, std::uint32_t timeout_s = 5) {
    // The URL travels inside the job as Base64, so it has to be in place before LoadBuiltInJob
    // reads the job below.
    rig_.job.resource_list_url_base64 = Base64(list_url);
    app::ControllerServices services = rig_.Services();
    services.resource_list_timeout_s = timeout_s;
    rig_.controller = std::make_unique<app::CDownloadController>(services);
    app::CDownloadController& c = *rig_.controller;
    c.LoadBuiltInJob();
    EXPECT_EQ(c.Initialize(), 0);  // the data folder that the part tasks' torrents go to
    for (int i = 0; i < app::kPartCount; ++i) EXPECT_EQ(c.CreatePartTask(i), 0);
    // A snapshot: Url and Handle answer from this moment, so tasks made later do not show in them.
    // The handles must be non-zero, since the tests use them as keys for the recorded calls.
    view_ = c.View();
    for (int i = 0; i < app::kPartCount; ++i) EXPECT_NE(view_.handles[i], 0);
    // Drops what the setup itself recorded, so that the tests count only the calls of the refresh.
    rig_.engine.ClearCalls();
    return c;
  }
  app::CDownloadController& MakeServed() { return Make(nginx_->Url("/list.xml")); }

  const std::string& Url(int part) const { return view_.urls[part]; }
  app::EngineTaskHandle Handle(int part) const { return view_.handles[part]; }

  // Each task's web-source list as the engine holds it after the calls so far.
  std::map<app::EngineTaskHandle, std::vector<std::string>> WebLists() const {
    // Replays the recorded calls in order. A clear alone already makes an entry through
    // operator[], so a missing handle means that the task was neither cleared nor given a source.
    std::map<app::EngineTaskHandle, std::vector<std::string>> lists;
    // Refreshes may run on the controller's own thread, so the call record is read under the
    // engine's mutex.
    std::lock_guard<std::mutex> guard(rig_.engine.mutex);
    for (const app_test::EngineCall& call : rig_.engine.calls) {
      if (call.name == "EngineClearWebSources") lists[call.handle].clear();
      if (call.name == "EngineAddWebSources") lists[call.handle].push_back(call.text);
    }
    return lists;
  }
  std::vector<std::int64_t> P2PCalls() const {
    std::vector<std::int64_t> flags;
    for (const app_test::EngineCall& call : rig_.engine.CallsNamed("EngineSetP2PEnabled")) flags.push_back(call.a);
    return flags;
  }
  std::size_t ListRequests() const {
    std::size_t n = 0;
    // rfind with position 0 is a prefix test. The space after the path keeps longer paths such as
    // /list.xmlx out of the count.
    for (const std::string& line : nginx_->AccessLog()) n += line.rfind("GET /list.xml ", 0) == 0 ? 1 : 0;
    return n;
  }

  ControllerRig rig_;
  std::string root_;
  std::unique_ptr<test_support::NginxServer> nginx_;
  app::ControllerView view_;
};

TEST_F(ControllerResourceListTest, mirrors_reach_the_matched_tasks_with_their_host_texts) {
  StartServer();
  app::CDownloadController& c = MakeServed();
  // In reverse part order, with a task that is no part of the job in between.
  Serve(Document(On(), Resource(Url(4), Cdn(" host-name=\"dl.example\"", {"127.0.0.2:8080", "mirror-b", "[::1]:81"})) +
                           Resource("http://127.0.0.1:18080/none", Cdn("", {"127.0.0.9"})) +
                           Resource(Url(1), Cdn("", {"127.0.0.3"}) + Cdn("", {"127.0.0.4"}, "0"))));
  EXPECT_EQ(c.ResourceListThread(), 0);

  const auto lists = WebLists();
  // Only parts 4 and 1 are touched. The resource in between matches no part and must not disturb
  // the one after it.
  EXPECT_EQ(lists.size(), 2u);
  // The text after the bar is the CDN's host name, given to each of its addresses. Ports and IPv6
  // brackets stay in the URL as they were in the list.
  EXPECT_EQ(lists.at(Handle(4)),
            (std::vector<std::string>{"http://127.0.0.2:8080/a/b.cab|dl.example", "http://mirror-b/a/b.cab|dl.example",
                                      "http://[::1]:81/a/b.cab|dl.example"}));
  EXPECT_EQ(lists.at(Handle(1)), (std::vector<std::string>{"http://127.0.0.3/a/b.cab|null"}));
  // One clear per matched task, not per CDN: part 1 has two CDN entries and is still cleared once.
  EXPECT_EQ(rig_.engine.CallsNamed("EngineClearWebSources").size(), 2u);
  EXPECT_EQ(P2PCalls(), (std::vector<std::int64_t>{1}));
}

// The result is -2 in each case because no resource adds a mirror, yet the switch is applied all
// the same. Only the exact lower-case "on" enables P2P; "ON" counts as off.
TEST_F(ControllerResourceListTest, p2p_switch_follows_the_list_text) {
  StartServer();
  struct Case {
    std::string configs;
    int result;
    std::vector<std::int64_t> p2p;
  } cases[] = {
      {"<p2p-switch>on</p2p-switch>", -2, {1}},
      {"<p2p-switch>off</p2p-switch>", -2, {0}},
      {"<p2p-switch>ON</p2p-switch>", -2, {0}},
      {"", -2, {}},  // no switch: nothing changes
  };
  for (const Case& k : cases) {
    // A new controller for each case, so that the switch of the previous case cannot leak into
    // this one. The list may be written afterwards because it is read only when the refresh
    // fetches it.
    app::CDownloadController& c = MakeServed();
    Serve(Document(k.configs, ""));
    EXPECT_EQ(c.ResourceListThread(), k.result) << k.configs;
    EXPECT_EQ(P2PCalls(), k.p2p) << k.configs;
    // The switch stays for the speed-text calls, which apply it again.
    rig_.engine.ClearCalls();
    char text[64];
    const std::int32_t capacity = sizeof text;
    c.GetSpeedText(text, &capacity);
    // Without a switch in the list the speed text still applies a value, namely the starting one,
    // 1. That is why the empty case expects {1} here but no call above.
    EXPECT_EQ(P2PCalls(), k.p2p.empty() ? std::vector<std::int64_t>{1} : k.p2p) << k.configs;
  }
  // A root other than "project" changes nothing either.
  app::CDownloadController& c = MakeServed();
  Serve("<list><configs><p2p-switch>off</p2p-switch></configs></list>");
  EXPECT_EQ(c.ResourceListThread(), -2);
  EXPECT_TRUE(P2PCalls().empty());
}

TEST_F(ControllerResourceListTest, expiry_notice_is_read_only_when_declared) {
  // This location sends a well-formed expiry notice under status 404, so the test can tell whether
  // the status is looked at before the body.
  StartServer(
      "location = /gone.xml { return 404 '<project><configs><expire-info><expired>true</expired>"
      "<message>m</message><url>https://h/</url></expire-info></configs></project>'; }");
  struct Case {
    std::string path, expire;
    bool expired;
  } cases[] = {
      {"/list.xml",
       "<expire-info><expired>true</expired><message>请下载新版</message><url>https://h/new</url></expire-info>", true},
      {"/list.xml", "<expire-info><expired>True</expired><message>m</message></expire-info>", false},
      {"/list.xml", "", false},
      {"/gone.xml", "", false},     // 404 with a body that declares expiry
      {"/missing.xml", "", false},  // nginx's own 404
  };
  for (const Case& k : cases) {
    Serve(Document(On(), "", k.expire));
    app::CDownloadController& c = Make(nginx_->Url(k.path));
    // The marker texts show that a fetch without a notice leaves the caller's strings alone
    // instead of emptying them.
    std::string message = "untouched", url = "untouched";
    EXPECT_EQ(c.FetchExpiryNotice(&message, &url), k.expired) << k.path << " " << k.expire;
    if (k.expired) {
      EXPECT_EQ(message, "请下载新版");
      EXPECT_EQ(url, "https://h/new");
    } else {
      EXPECT_EQ(message, "untouched");
    }
  }
}

TEST_F(ControllerResourceListTest, an_error_status_with_a_body_is_a_failed_fetch) {
  StartServer("location = /list.xml { return 404 '<project/>'; }");
  std::string body, error;
  long status = 0;
  // Failure is reported by the return value, while the status and the body of the error reply are
  // still handed back to the caller.
  EXPECT_FALSE(app::HttpGetToString(nginx_->Url("/list.xml"), body, error, status, 5));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "<project/>");
  EXPECT_EQ(error, "Failed to get " + nginx_->Url("/list.xml"));

  app::CDownloadController& c = MakeServed();
  // A failed fetch is -1, unlike the -2 of a list that arrived but added nothing. The switch and
  // the sources stay as they were.
  EXPECT_EQ(c.ResourceListThread(), -1);
  EXPECT_TRUE(WebLists().empty());
  EXPECT_TRUE(P2PCalls().empty());
}

TEST_F(ControllerResourceListTest, fetch_follows_a_few_http_redirects_and_caps_the_body) {
  StartServer(
      "location = /moved.xml { return 302 /list.xml; }\n"
      "location = /loop.xml { return 302 /loop.xml; }\n"
      "location = /file.xml { return 302 file:///etc/passwd; }");
  Serve("<project/>");
  // One byte more than the limit, the smallest body that has to be refused.
  test_support::WriteFile(root_ + "/big.xml", std::string(app::kHttpGetBodyMax + 1, ' '));
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"/moved.xml", true}, {"/loop.xml", false}, {"/file.xml", false}, {"/big.xml", false}};
  // Only the single hop to /list.xml succeeds. The endless loop runs into the redirect limit, and
  // a redirect that leaves http for a file URL is not followed.
  for (const Case& k : cases) {
    std::string body, error;
    long status = 0;
    EXPECT_EQ(app::HttpGetToString(nginx_->Url(k.path), body, error, status, 5), k.ok) << k.path;
    if (k.ok) {
      EXPECT_EQ(body, "<project/>");
    }
    // Holds for failed fetches too: the oversized body may be handed back in part, but not beyond
    // the limit.
    EXPECT_LE(body.size(), app::kHttpGetBodyMax);
  }
}

TEST_F(ControllerResourceListTest, https_keeps_its_certificate_checks) {
  // A certificate that no trusted authority signed, for the very address that is fetched.
  const std::string openssl = test_support::RequireProgram("openssl", "openssl");
  ASSERT_FALSE(openssl.empty());
  const std::string cert = rig_.dir.path() + "/cert.pem", key = rig_.dir.path() + "/key.pem";
  // The subjectAltName names the very address that is fetched, so the name check has nothing to
  // object to and the missing trust is what makes the fetch fail.
  test_support::RunChecked({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  const int tls_port = test_support::FreePort("127.0.0.1");
  ASSERT_NE(tls_port, 0);
  StartServer("listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\nssl_certificate " + cert +
              ";\nssl_certificate_key " + key + ";");
  Serve(Document(On(), ""));
  std::string body, error;
  long status = 0;
  EXPECT_FALSE(
      app::HttpGetToString("https://127.0.0.1:" + std::to_string(tls_port) + "/list.xml", body, error, status, 5));
  // The handshake fails before any HTTP reply exists, so there is no status and no body.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
  // Shows that the server and the file are in order, which leaves the certificate as the reason
  // for the failure above.
  EXPECT_TRUE(app::HttpGetToString(nginx_->Url("/list.xml"), body, error, status, 5));  // the same file over http
}

TEST_F(ControllerResourceListTest, a_server_that_never_answers_fails_within_the_time_limit) {
  // Connections complete in the kernel's backlog and are never answered.
  engine::base::QStreamSocket listener;
  // Listening is enough for a TCP connect to succeed, so the time limit must also cover the wait
  // for the reply and not just the connect.
  const int port = test_support::ListenOnFreePort(listener, engine::base::MakeIPv4(127, 0, 0, 1));
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/list.xml";
  app::CDownloadController& c = Make(url, 1);

  auto start = Clock::now();
  EXPECT_EQ(c.ResourceListThread(), -1);
  // Well above the 1 s limit given to Make, to leave room for a slow machine while still catching
  // a fetch that hangs.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  start = Clock::now();
  std::string message, link;
  EXPECT_FALSE(c.FetchExpiryNotice(&message, &link));  // its own 2 s
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

TEST_F(ControllerResourceListTest, a_complete_part_gets_no_mirrors) {
  StartServer();
  app::CDownloadController& c = MakeServed();
  c.MarkPartComplete(2);
  Serve(Document(On(), Resource(Url(2), Cdn("", {"h2"})) + Resource(Url(3), Cdn("", {"h3"}))));
  EXPECT_EQ(c.ResourceListThread(), 0);
  const auto lists = WebLists();
  // WebLists makes an entry even for a bare clear, so a count of 0 shows that the complete part's
  // sources were not cleared either.
  EXPECT_EQ(lists.count(Handle(2)), 0u);
  EXPECT_EQ(lists.at(Handle(3)), (std::vector<std::string>{"http://h3/a/b.cab|null"}));

  // Nothing left to add is "nothing added".
  c.MarkPartComplete(3);
  // The same list is fetched again, but both parts it names are now complete.
  EXPECT_EQ(c.ResourceListThread(), -2);
}

TEST_F(ControllerResourceListTest, repeated_refreshes_do_not_grow_the_lists) {
  StartServer();
  app::CDownloadController& c = MakeServed();
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("m" + std::to_string(i));
  Serve(Document(On(), Resource(Url(0), Cdn("", {"a", "b"})) + Resource(Url(5), Cdn("", many))));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(c.ResourceListThread(), 0);
  const auto lists = WebLists();
  // Each refresh clears before it adds. Without the clear, three rounds would leave six entries
  // here instead of two.
  EXPECT_EQ(lists.at(Handle(0)), (std::vector<std::string>{"http://a/a/b.cab|null", "http://b/a/b.cab|null"}));
  EXPECT_EQ(lists.at(Handle(5)).size(), 32u);  // capped per part
  // Two matched tasks in each of three rounds: 2 * 3 = 6 clears.
  EXPECT_EQ(rig_.engine.CallsNamed("EngineClearWebSources").size(), 6u);
}

TEST_F(ControllerResourceListTest, one_refresh_runs_at_a_time) {
  // A slow reply keeps the first refresh busy for about two seconds.
  StartServer("location = /list.xml { limit_rate 2k; }");
  app::CDownloadController& c = MakeServed();
  // The padding follows the root element as an XML comment, so it slows the transfer without
  // changing the list: 4096 bytes at 2k per second take about two seconds.
  Serve(Document(On(), Resource(Url(6), Cdn("", {"h6"}))) + "<!--" + std::string(4096, 'p') + "-->");
  const auto added = [&] { return rig_.engine.CallsNamed("EngineAddWebSources").size(); };
  // Polls every 20 ms for up to 20 s. The last call of done() decides the result, so a condition
  // that comes true right at the deadline still counts.
  const auto wait_for = [&](const auto& done) {
    for (const auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline && !done();)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  c.StartResourceListThread();
  // This start and the next fall into the running refresh and must do nothing. The list holds one
  // mirror for one part, so each finished refresh shows as exactly one added source.
  c.StartResourceListThread();
  c.StartResourceListThread();
  ASSERT_TRUE(wait_for([&] { return added() == 1; }));
  // The next start joins the ended refresh and runs a new one.
  c.StartResourceListThread();
  ASSERT_TRUE(wait_for([&] { return added() == 2; }));
  // nginx logs a request once it has finished, which can be after the controller has used the
  // reply, so the log is polled as well.
  ASSERT_TRUE(wait_for([&] { return ListRequests() == 2; }));
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(ControllerResourceListTest, ending_the_controller_cancels_a_hanging_refresh) {
  engine::base::QStreamSocket listener;
  const int port = test_support::ListenOnFreePort(listener, engine::base::MakeIPv4(127, 0, 0, 1));
  ASSERT_NE(port, 0);
  // The 60 s limit is far beyond the 5 s allowed below, so a quick end can come only from the
  // cancel and not from the timeout.
  app::CDownloadController& c = Make("http://127.0.0.1:" + std::to_string(port) + "/list.xml", 60);
  c.StartResourceListThread();
  // Without this wait the controller could be destroyed before the refresh has connected, and the
  // test would not cover a fetch in progress.
  EXPECT_TRUE(listener.WaitReadable(10));  // the refresh has connected
  const auto start = Clock::now();
  // Destroying the controller has to stop the hanging fetch itself, since the listener never
  // replies.
  rig_.controller.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
