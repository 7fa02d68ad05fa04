/*
 * Accepts connections on a background thread, one at a time, and serves one request on each before
 * closing it. The constructor has the socket listening before the thread starts, so a client can
 * connect as soon as the object exists. Each request is stored under the mutex before the handler
 * runs on that same thread, so a silent answer keeps later clients waiting.
 */
#include "cmxeditsit_httpstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

CmxHttpStub::CmxHttpStub(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads it back for url().
  address.sin_port = 0;
  bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listenFd_, 16);
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CmxHttpStub::~CmxHttpStub() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  // Closed only after the join, since the thread still polls this descriptor until it ends.
  close(listenFd_);
}

std::string CmxHttpStub::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/websql";
}

std::vector<CmxHttpStub::Request> CmxHttpStub::requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void CmxHttpStub::serve() {
  while (!stopping_) {
    pollfd waiting{listenFd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to check stopping_ when no client comes.
    if (poll(&waiting, 1, 100) <= 0) continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}

void CmxHttpStub::answer(int fd) {
  std::string data;
  char chunk[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    data.append(chunk, n);
  }
  Request request;
  request.head = data.substr(0, headEnd);
  size_t contentLength = 0;
  for (const char* name : {"Content-Length:", "content-length:"}) {
    size_t at = request.head.find(name);
    // 15 is the length of "Content-Length:"; strtoul skips the blank after it, so "Content-Length:
    // 42" gives 42. Without the header the length stays 0.
    if (at != std::string::npos) contentLength = std::strtoul(request.head.c_str() + at + 15, nullptr, 10);
  }
  // The last recv may have read part of the body along with the head.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < contentLength) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.body.append(chunk, n);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(request);
  }
  Answer reply = handler_(request);
  if (reply.silent) {
    // Hold the connection until the client gives up or the stub stops.
    while (!stopping_) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 100) > 0 && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n" +
                    "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    reply.body;
  for (size_t sent = 0; sent < out.size();) {
    // send may take only part of the data; MSG_NOSIGNAL turns a closed connection into an error
    // instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += n;
  }
}
