// Echo service for the HTTP service library's tests and benchmark: answers what the request
// record holds, shaped by query items.
//   len=N       answer N bytes of 'x' instead of the echo text
//   open=1      leave the length open (chunked, or close-delimited for HTTP/1.0)
//   pieces=K    send the body in K puts
//   sleep=MS    wait before answering
//   via=shared  (with len) a patterned body: its first half by VWP1_PutShared, the rest by VWP1_Put
//   via=file    (with len) a patterned body written to a scratch file and sent by VWP1_PutFile
//   hold=1      wait before answering until the service is released (at most 60 s)
//   status=C    answer with library status C (decimal)
//   silent=1    return without answering
//   flush=1     (with pieces) VWP1_Flush after each put, as a routine streaming its answer;
//               the status of the last put or flush goes to `putStatus`
//   end=1       then VWP1_EndAnswer, whose status goes to `endStatus`
//   linger=1    (with end) then wait until released, put 4 more bytes (their status goes to
//               `putAfterEnd`) and return 8: work and a failure after the answer left
// EchoQuickRoutine, as the quick routine, answers on the network thread:
//   quick=1     (with len) a patterned body of N bytes by one VWP1_PutShared
//   file=1      (with quick) the body's bytes also in a scratch file given as its kept file
//   flush=1     (with quick) then calls VWP1_Flush, whose status goes to `quickFlush`
//   end=1       (with quick) then VWP1_EndAnswer, whose status goes to `endStatus`
#ifndef ZWB_TESTS_VWP1_VWP1_ECHO_H_
#define ZWB_TESTS_VWP1_VWP1_ECHO_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "foundation/platform/vwp1.h"

struct EchoService {
  std::string name;
  std::atomic<int> started{0};   // routines entered
  std::atomic<int> finished{0};  // routines returned
  std::atomic<int> holding{0};   // routines waiting for release
  std::atomic<int> quick{0};     // requests the quick routine answered
  std::atomic<int> quickFlush{-1};
  std::atomic<int> putStatus{-1};
  std::atomic<int> endStatus{-1};
  std::atomic<int> putAfterEnd{-1};

  // Lets every holding routine (and any later one) go on.
  void release() {
    std::lock_guard<std::mutex> lock(holdMutex);
    released = true;
    holdChanged.notify_all();
  }
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool released = false;  // guarded by holdMutex
};

// The service routine; the request's user data is an EchoService.
int EchoRoutine(VWP1_request_struct* request);
// The quick routine; declines every request without quick=1.
int EchoQuickRoutine(VWP1_request_struct* request);

#endif  // ZWB_TESTS_VWP1_VWP1_ECHO_H_
