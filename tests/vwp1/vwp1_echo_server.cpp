// Echo test server: the service "echo" and a fallback service that takes every other path.
// Listens on VWP_LISTEN (and the other VWP_ settings), prints "ready <port>" once listening,
// and stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <thread>

#include "foundation/platform/vwp1.h"
#include "vwp1/vwp1_echo.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  EchoService echo, fallback;
  echo.name = "echo";
  fallback.name = "fallback";
  uint32_t h1 = 0, h2 = 0;
  if (VWP1_New(&h1, "echo", EchoRoutine, &echo, 0, 0) != 0 ||
      VWP1_New(&h2, "", EchoRoutine, &fallback, 0, 0) != 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  VWP1_PublishService(h1, 0, 0, "Echo", 0, "echo_point", 0);
  std::thread t1([&] { VWP1_Listen(h1, 0); });
  std::thread t2([&] { VWP1_Listen(h2, 0); });
  std::printf("ready %d\n", VWP1_LocalPort(0));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  VWP1_Delete(h1);
  VWP1_Delete(h2);
  t1.join();
  t2.join();
  return 0;
}
