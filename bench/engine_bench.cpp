// Request engine benchmarks: InitReq + Start + Fetch of a 1,000-row, 20-column result into a
// response buffer, against the bare SQL client fetch of the same rows (the limit of what the
// engine adds); the ratio is reported from one run, with the result bytes written per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench_store.h"
#include "dataserver/zwbdsr.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/zwbreq.h"

namespace {

constexpr int kRows = 1000;
char kSql[] = "SELECT * FROM BENCH.WIDE";

// The store with BENCH.WIDE, and the catalog read once before the first round.
struct BenchStore : bench::WideStore {
  BenchStore() : WideStore("engine_bench", kRows) {
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    WSQL_GetCatalog();
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

// A request context whose sends are dropped. Each round has its own, as each request has in
// the server: the result limit counts the bytes of one reply, and the buffer grows as there.
class NullContext : public WSQL_HttpServer {
 public:
  NullContext() { setBuffer(0); }
  char* getRequestMethod() override { return empty_; }
  char* getQueryString() override { return empty_; }
  char* getPathInfo() override { return empty_; }
  char* getPathTranslated() override { return empty_; }
  char* getRequestClient() override { return empty_; }
  int writeHeaders(VWP1_stc_t, VWP1_media_t, unsigned, unsigned, VWP1_sendhdr_struct*) override {
    return 0;
  }
  int writeClient(void*, unsigned long*) override { return 0; }
  int readClient(void**, unsigned long*) override { return 0; }
  int writeClientUTF8(void*, unsigned long*) override { return 0; }

 private:
  char empty_[1] = "";
};

WSQL_Hub& Hub() {
  static WSQL_Hub hub("bench", "websql", "websql", nullptr);
  return hub;
}

double engineRound(size_t* bytes) {
  auto start = std::chrono::steady_clock::now();
  NullContext context;
  WSQL_Request_t record{};
  record.methods = WSQL_QX_SQL;
  record.sql = kSql;
  WSQL_Request req(&Hub(), &context);
  char action[] = "start";
  // A fault after the rows began (a result limit, say) leaves Fetch's status 0: it is the
  // reply's error message that tells a short result.
  if (req.InitReq(&record, action) != 0 || req.Start() != 0 || req.Fetch(action, true) != 0 ||
      context.getErrorMessage() != nullptr) {
    const char* message = context.getErrorMessage();
    std::fprintf(stderr, "engine_bench: request failed: %s\n", message ? message : "");
    std::exit(1);
  }
  req.Done(0);
  *bytes = context.resultBytes();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double clientRound() {
  auto start = std::chrono::steady_clock::now();
  DS_SQLSelect select(&Hub(), kSql);
  select.useGlobalPath();
  int rows = 0;
  if (select.login(0) == 0 && select.create(0, nullptr) == 0 && select.open() == 0) {
    while (select.fetch() == 0) ++rows;
    select.close();
  }
  select.drop();
  if (rows != kRows) {
    std::fprintf(stderr, "engine_bench: bare fetch read %d rows\n", rows);
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EngineFetch1000Rows(benchmark::State& state) {
  Store();
  size_t bytes = 0;
  for (auto _ : state) engineRound(&bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EngineFetch1000Rows)->Unit(benchmark::kMillisecond);

void BM_BareClientFetch1000Rows(benchmark::State& state) {
  Store();
  for (auto _ : state) clientRound();
}
BENCHMARK(BM_BareClientFetch1000Rows)->Unit(benchmark::kMillisecond);

// Both in alternation within one run, so the ratio compares like with like.
void BM_EngineToClientRatio(benchmark::State& state) {
  Store();
  size_t bytes = 0;
  double engine = 0, client = 0;
  for (auto _ : state) {
    engine += engineRound(&bytes);
    client += clientRound();
  }
  state.counters["engine_over_client"] = engine / client;
}
BENCHMARK(BM_EngineToClientRatio)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
