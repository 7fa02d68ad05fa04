// A one-thread HTTP server on 127.0.0.1 for tests of SOAP clients: each request is answered by
// a handler, and the raw requests are kept for inspection.
#ifndef ZWB_TESTS_SUPPORT_CMXEDITSIT_HTTPSTUB_H_
#define ZWB_TESTS_SUPPORT_CMXEDITSIT_HTTPSTUB_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CmxHttpStub {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // hold the connection without answering
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit CmxHttpStub(Handler handler);
  ~CmxHttpStub();
  CmxHttpStub(const CmxHttpStub&) = delete;
  CmxHttpStub& operator=(const CmxHttpStub&) = delete;

  // http://127.0.0.1:PORT/websql
  std::string url() const;
  std::vector<Request> requests();

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

#endif  // ZWB_TESTS_SUPPORT_CMXEDITSIT_HTTPSTUB_H_
