// The floor of a QX_Get on a PostgreSQL store: runs one SQL text with libpq the way the
// server's fetch consumes it (prepared once per connection, every value read as text) from
// THREADS connections at once for SECONDS, and prints the passes over all the rows per second.
// Used by scaleout_bench.sh beside the servers answering the same rows.
//
//   bare_pg URL SQL [THREADS] [SECONDS]   prints "rows <n> passes_per_s <r>"
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_pg URL SQL [THREADS] [SECONDS]\n");
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 5;
  std::atomic<long> passes{0}, rows{-1};
  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      PGconn* conn = PQconnectdb(argv[1]);
      if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "bare_pg: %s", PQerrorMessage(conn));
        failed = true;
        PQfinish(conn);
        return;
      }
      PGresult* prepared = PQprepare(conn, "q", argv[2], 0, nullptr);
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "bare_pg: %s", PQerrorMessage(conn));
        failed = true;
      }
      PQclear(prepared);
      std::size_t bytes = 0;
      while (!failed && std::chrono::steady_clock::now() < until) {
        PGresult* r = PQexecPrepared(conn, "q", 0, nullptr, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
          std::fprintf(stderr, "bare_pg: %s", PQerrorMessage(conn));
          failed = true;
        } else {
          const int n = PQntuples(r), columns = PQnfields(r);
          for (int i = 0; i < n; ++i) {
            for (int c = 0; c < columns; ++c)
              bytes += std::char_traits<char>::length(PQgetvalue(r, i, c));
          }
          rows = n;
          ++passes;
        }
        PQclear(r);
      }
      if (bytes == 0 && rows > 0) failed = true;
      PQfinish(conn);
    });
  }
  for (auto& w : workers) w.join();
  if (failed) return 1;
  std::printf("rows %ld passes_per_s %.0f\n", rows.load(), passes.load() / seconds);
  return 0;
}
