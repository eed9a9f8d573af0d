// SPDX-License-Identifier: MIT
#include "telemetry/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace telemetry {
namespace {

// Posts a form through libcurl and tries a list of URLs until one reply signals acceptance.
// PostToSubmitUrls calls HttpPostForm for each candidate, which uses a fresh easy handle and
// gathers the reply through AppendReply.
std::once_flag curl_init_once;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t AppendReply(char* data, std::size_t size, std::size_t count, void* target) {
  auto* reply = static_cast<std::string*>(target);
  const std::size_t n = size * count;
  // With 65530 bytes kept and 100 arriving, only the first 6 are added. The size test also keeps
  // the subtraction from wrapping.
  if (reply->size() < kReplyKeepBytes) reply->append(data, std::min(n, kReplyKeepBytes - reply->size()));
  return n;  // all taken, so that libcurl does not abort the transfer
}

}  // namespace

int HttpPostForm(const std::string& url, const std::string& form, std::string& reply, long connect_timeout_s,
                 long timeout_s) {
  // curl_global_init is not thread-safe; the first post does it once for the process.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl does not copy this buffer, so form must stay unchanged until curl_easy_perform
  // returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  return static_cast<int>(curl_easy_perform(h));
}

int PostToSubmitUrls(const std::vector<std::string>& urls, const std::string& form, long connect_timeout_s,
                     long timeout_s) {
  std::string reply;
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    // Without this, text from an earlier URL could count as this one's acceptance.
    reply.clear();
    (void)HttpPostForm(url, form, reply, connect_timeout_s, timeout_s);
    // An exact text match: a reply with a blank after the colon does not count.
    if (reply.find("\"error\":0") != std::string::npos) return 1;
  }
  return 0;
}

}  // namespace telemetry
