// Catalog benchmarks: loading 1,000 generated attribute files (100,000 attributes), and
// lookups of qualified table names, object names, unqualified names and attribute names.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/zwbatrp.h"
#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/trx1.h"

namespace {

// The sizes are chosen together: 1,000 files of 100 attributes make 100,000 attributes per load,
// and 1,000,000 lookups go round 1,000 keys exactly 1,000 times. The key builders below take
// indexes under these limits, so every name they form was written to some file and a miss counts
// as an error.
constexpr int kFiles = 1000;
constexpr int kAttributesPerFile = 100;
constexpr int kLookups = 1000000;

// File 57 gives "APP17.TAB0057". The 40 prefixes are shared, but the part after the dot holds the
// whole file number, so it is unique even without its prefix.
std::string tableName(int file) {
  char name[32];
  std::snprintf(name, sizeof name, "APP%02d.TAB%04d", file % 40, file);
  return name;
}
std::string objectName(int file) { return "Object_Group_" + std::to_string(file); }
std::string attributeName(int attribute) { return "Attribute_" + std::to_string(attribute); }

// One generated attribute directory for the whole run.
class Corpus {
 public:
  Corpus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zwbbenchXXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a named string.
    dir_ = ::mkdtemp(pattern.data());
    for (int f = 0; f < kFiles; ++f) {
      std::string qualified = tableName(f);
      std::ofstream out(dir_ + "/k" + std::to_string(f) + ".atr");
      out << "* generated attribute file " << f << "\n";
      out << "appl " << qualified.substr(0, qualified.find('.')) << "\n";
      out << "tabl " << qualified.substr(qualified.find('.') + 1) << "\n";
      for (int a = 0; a < kAttributesPerFile; ++a) {
        out << "entr ATTR\nname " << objectName(f) << "." << attributeName(a) << "\n";
        out << "colu COL" << a << "\n";
        // Attribute 0 gets type 1 and length 4, attributes 1 and 2 type 2 and length 32, and so on
        // by threes.
        out << "type " << (a % 3 == 0 ? 1 : 2) << "\nslng " << (a % 3 == 0 ? 4 : 32) << "\n";
        if (a % 10 == 1) out << "scal 2\n";
        if (a % 25 == 2) out << "vale Low\nvali 1\nvale High\nvali 2\n";
      }
    }
  }
  ~Corpus() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

std::unique_ptr<WSQL_Catalog> loaded() {
  auto catalog = std::make_unique<WSQL_Catalog>();
  WSQL_AttrParser parser(catalog.get());
  // The parser fills the catalog through a plain pointer; ownership stays with the unique_ptr
  // handed to the caller.
  parser.parseDir(corpus().dir().c_str());
  return catalog;
}

WSQL_Catalog& shared() {
  // Loaded on the first call, which the benchmarks make before their timed loops. Initialization
  // of a local static is thread-safe, so the four-thread run also shares one catalog.
  static std::unique_ptr<WSQL_Catalog> c = loaded();
  return *c;
}

void BM_LoadAttributeFiles(benchmark::State& state) {
  TRX1_SetMask(TRX1_ERROR);
  // Writes the files before timing starts; otherwise the first iteration would pay for them.
  corpus();
  for (auto _ : state) {
    // The catalog dies at the end of each iteration, so its destruction is timed along with the
    // load.
    auto catalog = loaded();
    benchmark::DoNotOptimize(catalog.get());
    if (catalog->NumTables() != kFiles) state.SkipWithError("not every table was loaded");
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kAttributesPerFile);
  state.counters["attributes"] = kFiles * kAttributesPerFile;
}
BENCHMARK(BM_LoadAttributeFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each iteration is one pass of kLookups lookups over all names.
template <class Lookup>
void runLookups(benchmark::State& state, const std::vector<std::string>& keys, Lookup lookup) {
  long misses = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      // Misses are only counted here and reported after the loop; using the result also keeps the
      // lookup from being optimized away.
      if (!lookup(keys[i % keys.size()].c_str())) ++misses;
    }
  }
  if (misses) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_GetTable(benchmark::State& state) {
  WSQL_Catalog& catalog = shared();
  std::vector<std::string> keys;
  // 7919 shares no factor with 1,000, so the product visits every file once in scattered order: 0,
  // 919, 838 and so on.
  for (int f = 0; f < kFiles; ++f) keys.push_back(tableName((f * 7919) % kFiles));
  runLookups(state, keys, [&](const char* k) { return catalog.GetTable(k) != nullptr; });
}
BENCHMARK(BM_GetTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetTable)->Unit(benchmark::kMillisecond)->Threads(4)->UseRealTime();

void BM_GetTableByObject(benchmark::State& state) {
  WSQL_Catalog& catalog = shared();
  std::vector<std::string> keys;
  for (int f = 0; f < kFiles; ++f) keys.push_back(objectName((f * 7919) % kFiles));
  // Object names match without regard to case: half of the keys are upper-cased.
  for (size_t i = 0; i < keys.size(); i += 2) {
    for (char& c : keys[i]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  runLookups(state, keys, [&](const char* k) { return catalog.GetTableByObject(k) != nullptr; });
}
BENCHMARK(BM_GetTableByObject)->Unit(benchmark::kMillisecond);

void BM_GetUnqualifiedTable(benchmark::State& state) {
  WSQL_Catalog& catalog = shared();
  std::vector<std::string> keys;
  for (int f = 0; f < kFiles; ++f) {
    std::string q = tableName((f * 7919) % kFiles);
    keys.push_back(q.substr(q.find('.') + 1));
  }
  runLookups(state, keys, [&](const char* k) { return catalog.GetUnqualifiedTable(k) != nullptr; });
}
BENCHMARK(BM_GetUnqualifiedTable)->Unit(benchmark::kMillisecond);

// Attribute names: the table by object, then the attribute in the table (a linear walk of
// its 100 columns, 50 on average).
void BM_GetAttr(benchmark::State& state) {
  WSQL_Catalog& catalog = shared();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) {
    // Key 1 is "Object_Group_919.Attribute_31". The pairs repeat after 1,000 keys, and the literal
    // 100 must not exceed kAttributesPerFile, or lookups would miss.
    keys.push_back(objectName((i * 7919) % kFiles) + "." + attributeName((i * 31) % 100));
  }
  runLookups(state, keys, [&](const char* k) {
    const char* dot = std::strchr(k, '.');
    // Generated object names hold no dot, so the first one is the separator. Only the object part
    // needs a copy, whose cost is timed too; the attribute is already null-terminated.
    std::string object(k, dot - k);
    WSQL_Table* table = catalog.GetTableByObject(object.c_str());
    return table && table->GetAttr(dot + 1);
  });
}
BENCHMARK(BM_GetAttr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
