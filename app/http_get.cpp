// SPDX-License-Identifier: MIT
#include "app/http_get.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace app {
namespace {

// Fetches one URL over HTTP or HTTPS into a string with libcurl, bounded in size, redirects and
// time, and stoppable through a cancel flag. HttpGetToString makes a fresh handle for each call
// and blocks until the transfer ends; meanwhile libcurl hands data to AppendBody and progress to
// WatchCancel. Both callbacks leave their reason for stopping in one Transfer on the caller's
// stack, which the failure text is then built from.
std::once_flag curl_init_once;

// Lets unique_ptr free the handle on every return path.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Borrows the body and the cancel flag, so both must outlive curl_easy_perform.
struct Transfer {
  std::string* body = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool too_large = false;
  bool cancelled = false;
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto* t = static_cast<Transfer*>(target);
  if (t == nullptr || t->body == nullptr || data == nullptr) return 0;
  const std::size_t n = size * count;
  // Subtracting avoids the overflow that adding n to the size could cause, and cannot go below
  // zero because the body never passes the limit. With a limit of 100 and 90 bytes stored, a chunk
  // of 10 fits and one of 11 ends the transfer.
  if (n > kHttpGetBodyMax - t->body->size()) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body->append(data, n);
  return n;
}

int WatchCancel(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(target);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

bool HttpGetToString(const std::string& url, std::string& body, std::string& error, long& status, long timeout_s,
                     const std::atomic<bool>* cancel) {
  body.clear();
  status = 0;
  // curl_global_init is not safe against itself on other threads: once for the process.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    std::fputs("Failed to create CURL connection\n", stderr);
    error = "Failed to create CURL connection\n";
    return false;
  }
  CURL* h = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{&body, cancel};

  CURLcode code = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const char* failure = nullptr;
  if (code != CURLE_OK) {
    std::fprintf(stderr, "Failed to set error buffer [%d]\n", static_cast<int>(code));
  } else {
    if ((code = curl_easy_setopt(h, CURLOPT_URL, url.c_str())) != CURLE_OK) {
      failure = "Failed to set URL [%s]\n";
    } else if ((code = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)) != CURLE_OK ||
               (code = curl_easy_setopt(h, CURLOPT_MAXREDIRS, kHttpGetMaxRedirects)) != CURLE_OK ||
               (code = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")) != CURLE_OK ||
               (code = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) != CURLE_OK) {
      failure = "Failed to set redirect option [%s]\n";
    } else if ((code = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody)) != CURLE_OK) {
      failure = "Failed to set writer [%s]\n";
    } else if ((code = curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer)) != CURLE_OK) {
      failure = "Failed to set write data [%s]\n";
    } else {
      // Limits: not fatal to the fetch when libcurl refuses one, so not checked.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kHttpGetConnectTimeoutS);
      // Refuses a reply by its announced length; AppendBody still counts the bytes of replies that
      // announce none.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpGetBodyMax));
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      // A positive timeout caps the whole transfer. Otherwise only a stall ends it, so a slow but
      // moving download may run on.
      if (timeout_s > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
      } else {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kHttpGetStallTimeoutS);
      }
      if (cancel != nullptr) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, WatchCancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        // Progress callbacks are off by default in libcurl; without this WatchCancel would not
        // run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      }
    }
  }
  if (code != CURLE_OK) {
    if (failure != nullptr) std::fprintf(stderr, failure, error_buffer);
    std::fputs("Connection initializion failed\n", stderr);
    error = "Connection initializion failed\n";
    return false;
  }

  code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error still counts as a completed transfer for libcurl, so 404 or 503 must be caught
  // here; the body then holds the server's error page.
  if (code == CURLE_OK && (status < 400 || status > 599)) return true;

  std::string detail = error_buffer;
  // The callbacks' own reasons come first, because libcurl would report only a write error or an
  // aborted callback.
  if (transfer.too_large) {
    detail = "reply larger than " + std::to_string(kHttpGetBodyMax) + " bytes";
  } else if (transfer.cancelled) {
    detail = "cancelled";
  } else if (code == CURLE_OK) {
    detail = "HTTP status " + std::to_string(status);
  } else if (detail.empty()) {
    detail = curl_easy_strerror(code);
  }
  std::fprintf(stderr, "Failed to get '%s' [%s]\n", url.c_str(), detail.c_str());
  error += "Failed to get " + url;
  return false;
}

}  // namespace app
