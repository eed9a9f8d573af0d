// SPDX-License-Identifier: MIT
// The main window's start when the resource list, served by nginx, says the job has expired.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/window/tolvane_ui_dlg.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/offscreen_backend.hpp"

namespace app::window {
namespace {

// The url goes into the XML unescaped, so a link holding & or < would break the list.
std::string ExpiredList(const std::string& url) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><project><configs><p2p-switch>on</p2p-switch>"
         "<expire-info><expired>true</expired><message>请下载新版</message><url>" +
         url + "</url></expire-info></configs><resources></resources></project>";
}

TEST(MainDialogExpiry, an_expired_job_shows_the_notice_opens_only_web_links_and_quits) {
  struct Case {
    const char* link;
    bool opened;
  };
  // Both links give the same notice and quit; only the https one may reach the shell, so the ftp
  // case expects an empty call list.
  const Case cases[] = {{"https://127.0.0.1/new", true}, {"ftp://127.0.0.1/new", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // A fresh rig and backend for each case keep the box and shell-call counts from adding up
    // across cases.
    app_test::ControllerRig rig;
    const std::string root = rig.dir.path() + "/www";
    std::filesystem::create_directories(root);
    test_support::WriteFile(root + "/list.xml", ExpiredList(c.link));
    test_support::NginxOptions options;
    options.root = root;
    test_support::NginxServer nginx(rig.dir.path(), options);
    ASSERT_TRUE(nginx.WaitReady());
    // The job holds its list address in base64; it is set before the dialog starts, since
    // OnInitDialog acts on the list.
    rig.job.resource_list_url_base64 = app_test::Base64(nginx.Url("/list.xml"));

    ui::OffscreenBackend backend;
    CzqpTolvaneUIDlg dlg(backend, rig.Services(), MainDialogOptions{rig.dir.path()});
    ASSERT_TRUE(backend.CreateNativeWindow(dlg.Window()));
    // Called directly, with no DoModal, so the notice, the link and the quit request must all have
    // happened when it returns.
    dlg.OnInitDialog();
    const std::vector<ui::ShownMessageBox> boxes = backend.FakeMessageBoxes().Shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "请下载新版");
    EXPECT_EQ(boxes[0].caption, "沃尔纳高速下载器");
    // Not async: the box is modal, shown on the thread that runs the start.
    EXPECT_FALSE(boxes[0].async);
    const auto& calls = backend.FakeShellCalls().Calls();
    if (c.opened) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], (ui::ShellCall{ui::ShellCall::Kind::kOpenUrl, c.link}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_TRUE(dlg.Quitting());
    EXPECT_TRUE(backend.QuitRequested());
    EXPECT_FALSE(dlg.TimersStarted());
  }
}

}  // namespace
}  // namespace app::window
