// Small libcurl client for tests that talk to a server started in the test process, and a
// service runner that starts the web-services server on a free loopback port.
#ifndef ZWB_TESTS_SUPPORT_ZWBHTTP_CURL_H_
#define ZWB_TESTS_SUPPORT_ZWBHTTP_CURL_H_

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

struct HttpReply {
  long code = 0;
  std::string body;
  std::string headers;
  int curlStatus = 0;

  // Value of a response header (name matched without regard to case), or "".
  std::string header(const std::string& name) const {
    std::string all(1, '\n');
    all += lower(headers);
    std::string key(1, '\n');
    key += lower(name);
    key += ':';
    size_t at = all.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size() - 1;
    size_t end = headers.find('\r', start);
    std::string value = headers.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

inline size_t zwbCurlCollect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request. `method` is "GET", "HEAD" or "POST" (with `body`).
inline HttpReply httpFetch(const std::string& url, const std::string& method = "GET",
                           const std::string& body = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.curlStatus = -1;
    return reply;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, zwbCurlCollect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, zwbCurlCollect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  struct curl_slist* extra = nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    extra = curl_slist_append(extra, "Content-Type: text/xml");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  reply.curlStatus = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(extra);
  curl_easy_cleanup(curl);
  return reply;
}

// Polls `url` until it answers 200 or about ten seconds pass.
inline bool waitForServer(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (httpFetch(url).code == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

#endif  // ZWB_TESTS_SUPPORT_ZWBHTTP_CURL_H_
