// Throughput of building the document tree against the same bytes through a bare expat parser
// whose handlers do nothing, both in one benchmark, and the memory the tree takes, on a
// generated 10 MB SOAP reply of ROW elements with 20 columns each; then the memory a 16 MiB
// hostile body costs.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "xml/zwbxmlxp.h"

namespace {

constexpr size_t kDocumentSize = 10u << 20;

struct Column {
  const char* name;
  bool number;
};

const Column kColumns[20] = {
    {"System_Name", false},    {"Timestamp", false},       {"Origin_Node", false},
    {"Situation_Name", false}, {"Status", false},          {"Delta_Time", true},
    {"Atomize", false},        {"Local_Timestamp", false}, {"Type", true},
    {"Severity", true},        {"Full_Name", false},       {"Process_ID", true},
    {"CPU_Percent", true},     {"Working_Set", true},      {"Thread_Count", true},
    {"Priority", true},        {"User_Name", false},       {"Command_Line", false},
    {"Description", false},    {"Node_Version", false},
};

std::string columnValue(int column, int row) {
  char text[96];
  switch (column) {
    case 0:
      std::snprintf(text, sizeof text, "Primary:HOST%04d:NT", row % 5000);
      break;
    case 1:
    case 7:
      std::snprintf(text, sizeof text, "1251223%06d%03d", row % 1000000, row % 1000);
      break;
    case 2:
      std::snprintf(text, sizeof text, "HOST%04d:NT", row % 5000);
      break;
    case 3:
      std::snprintf(text, sizeof text, "NT_Process_CPU_%s", row % 3 ? "High" : "Critical");
      break;
    case 4:
      std::snprintf(text, sizeof text, "%s", row % 4 ? "Open" : "Closed");
      break;
    case 6:
      std::snprintf(text, sizeof text, "proc%d", row % 977);
      break;
    case 10:
      std::snprintf(text, sizeof text, "C:\\Windows\\System32\\svc%03d.exe", row % 500);
      break;
    case 16:
      std::snprintf(text, sizeof text, "NT AUTHORITY\\SYSTEM");
      break;
    case 17:
      std::snprintf(text, sizeof text, "svc%03d.exe -k netsvcs -p", row % 500);
      break;
    case 18:
      std::snprintf(text, sizeof text, "Service host process &amp; worker %d", row % 61);
      break;
    case 19:
      std::snprintf(text, sizeof text, "06.30.%02d", row % 20);
      break;
    default:
      std::snprintf(text, sizeof text, "%d", (row * 37 + column * 101) % 100000);
      break;
  }
  return text;
}

struct Document {
  std::string text;
  size_t rows = 0;
  size_t elements = 0;
};

const Document& document() {
  static const Document doc = [] {
    Document d;
    d.text.reserve(kDocumentSize + 4096);
    d.text +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<SOAP-ENV:Body><SOAP-CHK:Success xmlns:SOAP-CHK=\"http://soaptest1/soaptest/\">"
        "<TABLE name=\"O4SRV.UTCTRL\">\n<OBJECT>Process_Detail</OBJECT>\n<DATA>\n";
    d.elements = 7;
    const std::string tail =
        "</DATA>\n</TABLE>\n</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    while (d.text.size() + tail.size() < kDocumentSize - 2048) {
      d.text += "<ROW>\n";
      for (int c = 0; c < 20; ++c) {
        d.text += '<';
        d.text += kColumns[c].name;
        if (kColumns[c].number) d.text += " dt=\"number\"";
        d.text += '>';
        d.text += columnValue(c, static_cast<int>(d.rows));
        d.text += "</";
        d.text += kColumns[c].name;
        d.text += ">\n";
      }
      d.text += "</ROW>\n";
      ++d.rows;
      d.elements += 21;
    }
    d.text += tail;
    return d;
  }();
  return doc;
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noData(void*, const XML_Char*, int) {}

bool bareExpat(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, noStart, noEnd);
  XML_SetCharacterDataHandler(parser, noData);
  void* buffer = XML_GetBuffer(parser, static_cast<int>(text.size()) + 1);
  std::memcpy(buffer, text.data(), text.size());
  bool ok = XML_ParseBuffer(parser, static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// Bare expat and parseMessage over the same bytes in every iteration, in alternating order, so
// that both see the same load; the counters are each one's rate (MB = 10^6 bytes) and
// parse_vs_expat, the rate of parseMessage as a share of bare expat's.
void BM_ParseVsExpat(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Document& doc = document();
  std::string text = doc.text;
  Clock::duration expat{};
  Clock::duration tree{};
  int64_t round = 0;
  for (auto _ : state) {
    auto parse = [&] {
      auto start = Clock::now();
      auto* xml = new ZWB_XML();
      if (xml->parseMessage(text.data(), static_cast<unsigned>(text.size())) != 0) {
        state.SkipWithError("parse failed");
      }
      benchmark::DoNotOptimize(xml->getRoot());
      tree += Clock::now() - start;
      state.PauseTiming();
      delete xml;
      state.ResumeTiming();
    };
    auto bare = [&] {
      auto start = Clock::now();
      if (!bareExpat(doc.text)) state.SkipWithError("expat failed");
      expat += Clock::now() - start;
    };
    if (round++ % 2 == 0) {
      bare();
      parse();
    } else {
      parse();
      bare();
    }
  }
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(text.size());
  double expatSeconds = std::chrono::duration<double>(expat).count();
  double treeSeconds = std::chrono::duration<double>(tree).count();
  if (expatSeconds > 0 && treeSeconds > 0) {
    state.counters["expat_MBps"] = bytes / expatSeconds / 1e6;
    state.counters["parse_MBps"] = bytes / treeSeconds / 1e6;
    state.counters["parse_vs_expat"] = expatSeconds / treeSeconds;
  }
}

// The whole life of a document: parse, then delete the tree.
void BM_ParseMessageAndDelete(benchmark::State& state) {
  std::string text = document().text;
  for (auto _ : state) {
    auto* xml = new ZWB_XML();
    if (xml->parseMessage(text.data(), static_cast<unsigned>(text.size())) != 0) {
      state.SkipWithError("parse failed");
    }
    delete xml;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseVsExpat)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_ParseMessageAndDelete)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Remembers the counters of the side-by-side run for the summary printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> counters;
};

long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Memory of a parse, measured in a child process so that earlier runs do not blur it: the
// heap the tree keeps after parsing (allocated and mapped blocks) and its resident growth
// (which also counts the document's own mappings, where its largest blocks live), the peak
// resident growth while parsing (which also holds the parser's buffer), and the resident
// growth that stays once the document is deleted.
struct Memory {
  int rc = -1;
  size_t treeHeap = 0;
  long treeResident = 0;
  long peak = 0;
  long kept = 0;
};

size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

Memory measure(const std::string& source) {
  Memory result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string text = source;
    malloc_trim(0);
    // The high-water mark starts from here (it is inherited across fork otherwise).
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
    long baseRss = statusKb("VmRSS:");
    size_t baseHeap = heapInUse();
    auto* xml = new ZWB_XML();
    Memory m;
    m.rc = xml->parseMessage(text.data(), static_cast<unsigned>(text.size()));
    m.treeHeap = heapInUse() - baseHeap;
    m.treeResident = (statusKb("VmRSS:") - baseRss) * 1024;
    m.peak = (statusKb("VmHWM:") - baseRss) * 1024;
    delete xml;
    m.kept = (statusKb("VmRSS:") - baseRss) * 1024;
    if (write(pipeFds[1], &m, sizeof m) < 0) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  ssize_t got = read(pipeFds[0], &result, sizeof result);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  if (got != static_cast<ssize_t>(sizeof result)) result = Memory();
  return result;
}

// Returns the peak of a parse of the reply document as a multiple of its size.
double reportMemory() {
  const Document& doc = document();
  Memory m = measure(doc.text);
  double size = static_cast<double>(doc.text.size());
  std::printf("document: %.2f MB, %zu rows, %zu elements, %.1f bytes per element\n", size / 1e6,
              doc.rows, doc.elements, size / static_cast<double>(doc.elements));
  std::printf(
      "tree after parseMessage: heap %.1f MB, resident %.1f MB = %.2f x document (%.0f bytes "
      "per element)\n",
      static_cast<double>(m.treeHeap) / 1e6, static_cast<double>(m.treeResident) / 1e6,
      static_cast<double>(m.treeResident) / size,
      static_cast<double>(m.treeResident) / static_cast<double>(doc.elements));
  std::printf(
      "peak resident growth during parseMessage: %.1f MB = %.2f x document (rc %d); "
      "%.1f MB kept after delete\n",
      static_cast<double>(m.peak) / 1e6, static_cast<double>(m.peak) / size, m.rc,
      static_cast<double>(m.kept) / 1e6);
  // A hostile body: 16 MiB of elements that are never closed.
  std::string hostile;
  while (hostile.size() < (16u << 20) - 3) hostile += "<a>";
  Memory h = measure(hostile);
  std::printf("16 MiB of unclosed elements: peak resident growth %.1f MB (rc %d), %.1f MB kept\n",
              static_cast<double>(h.peak) / 1e6, h.rc, static_cast<double>(h.kept) / 1e6);
  return static_cast<double>(m.peak) / size;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double peak = reportMemory();
  auto& c = reporter.counters;
  if (c.count("parse_vs_expat")) {
    std::printf(
        "parseMessage: %.1f MB/s, bare expat: %.1f MB/s (MB = 10^6 bytes, same run), "
        "parse_vs_expat %.2f (goal 0.70), peak memory %.2f x document\n",
        c["parse_MBps"], c["expat_MBps"], c["parse_vs_expat"], peak);
  }
  benchmark::Shutdown();
  return 0;
}
