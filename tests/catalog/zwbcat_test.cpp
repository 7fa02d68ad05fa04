/*
 * Exercises the catalog with its tables, columns and enumeration pairs, and the instance shared by
 * the whole process. The single-threaded tests pin the lookup rules, who owns a refused table,
 * removal by attribute file and the independence of copied tables. Two threaded tests then run
 * readers against one writer and let eight threads race for the first load. Tables, columns and
 * pairs are created with new and handed over, so a raw pointer kept by a test is usable only while
 * its owner still holds the object.
 */
#include "catalog/zwbcat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/zwbatrp.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "catalog_fixture.h"
#include "foundation/zwblst.h"
#include "foundation/zwbutil.h"

namespace {

using catalog_test::ScopedEnv;
using catalog_test::TraceCapture;

// The catalog owns the table after a successful add. The pointer is returned so that lookups can
// be checked by identity.
WSQL_Table* addTable(WSQL_Catalog& catalog, const char* name, const char* object,
                     const char* file) {
  auto* table = new WSQL_Table(name, object, file);
  EXPECT_EQ(catalog.AddTable(table), 0) << name;
  return table;
}

LinkedList* pairs(std::initializer_list<std::pair<const char*, const char*>> values) {
  LinkedList* list = WSQL_NewEnumList();
  for (auto& [vale, vali] : values) list->AppendEntry(new WSQL_Enum(vale, vali));
  return list;
}

// Qualified and unqualified table names must match in case, while object names match in either
// case but only in full: "Share" does not find "Shared".
TEST(Catalog, LookupCaseRulesAndKeyOrder) {
  WSQL_Catalog catalog;
  WSQL_Table* sit = addTable(catalog, "Q9SRV.TSITDESC", "Situation_Definition", "a.atr");
  // Added in reverse key order: the first in key order must still win.
  WSQL_Table* zzz = addTable(catalog, "ZZZ.DUP", "Shared", "b.atr");
  WSQL_Table* aaa = addTable(catalog, "AAA.DUP", "shared", "b.atr");
  WSQL_Table* bare = addTable(catalog, "NODOT", "", "");

  EXPECT_EQ(catalog.GetTable("Q9SRV.TSITDESC"), sit);
  EXPECT_EQ(catalog.GetTable("q9srv.tsitdesc"), nullptr);
  EXPECT_EQ(catalog.GetTable(nullptr), nullptr);
  EXPECT_EQ(catalog.GetUnqualifiedTable("TSITDESC"), sit);
  EXPECT_EQ(catalog.GetUnqualifiedTable("tsitdesc"), nullptr);
  EXPECT_EQ(catalog.GetUnqualifiedTable("DUP"), aaa);
  EXPECT_EQ(catalog.GetUnqualifiedTable("NODOT"), bare);
  EXPECT_EQ(catalog.GetTableByObject("situation_definition"), sit);
  EXPECT_EQ(catalog.GetTableByObject("SHARED"), aaa);
  EXPECT_EQ(catalog.GetTableByObject("Share"), nullptr);
  EXPECT_EQ(catalog.GetTableByObject("nodot"), bare);  // object defaults to the name
  EXPECT_STREQ(bare->UnqualifiedTableName(), "NODOT");

  // A duplicate is refused and stays the caller's.
  WSQL_Table duplicate("AAA.DUP", "Other", "");
  // This table is on the stack, so the catalog must neither delete it nor keep a pointer to it.
  // The object lookup that follows checks that the refusal came before any entry was made.
  EXPECT_EQ(catalog.AddTable(&duplicate), DCT1_DUPLICATE);
  EXPECT_EQ(catalog.GetTableByObject("Other"), nullptr);
  EXPECT_EQ(catalog.GetUnqualifiedTable("DUP"), aaa);

  // Removing the first match uncovers the next one in key order.
  EXPECT_EQ(catalog.RemoveTable("AAA.DUP"), 0);
  EXPECT_EQ(catalog.RemoveTable("AAA.DUP"), DCT1_NOT_FOUND);
  EXPECT_EQ(catalog.GetUnqualifiedTable("DUP"), zzz);
  EXPECT_EQ(catalog.GetTableByObject("shared"), zzz);
  EXPECT_EQ(catalog.NumTables(), 3);
}

TEST(Catalog, RemoveAttributeFileWhileWalking) {
  WSQL_Catalog catalog;
  addTable(catalog, "A.ONE", "One", "k1.atr");
  addTable(catalog, "A.TWO", "Two", "k2.atr");
  addTable(catalog, "B.ONE", "One", "K1.ATR");
  addTable(catalog, "C.THREE", "Three", "k1.atr");
  // Matching no table also returns 0, so the result is a status and not a count.
  EXPECT_EQ(catalog.RemoveAttributeFile("none.atr"), 0);
  // File names are compared without regard to case, so k1.atr and K1.ATR both match. Three tables
  // go, on either side of A.TWO in key order, and the other two lookups must forget them as well.
  EXPECT_EQ(catalog.RemoveAttributeFile("k1.Atr"), 0);
  EXPECT_EQ(catalog.NumTables(), 1);
  EXPECT_NE(catalog.GetTable("A.TWO"), nullptr);
  EXPECT_EQ(catalog.GetUnqualifiedTable("ONE"), nullptr);
  EXPECT_EQ(catalog.GetTableByObject("Three"), nullptr);
  EXPECT_EQ(catalog.RemoveAttributeFile("k2.atr"), 0);
  EXPECT_EQ(catalog.NumTables(), 0);
}

TEST(Catalog, DumpWritesEveryTableAndColumn) {
  WSQL_Catalog catalog;
  WSQL_Table* t = addTable(catalog, "A.T", "Obj", "f.atr");
  t->AppendColumn(new WSQL_Column("C1", "Attr1", false));
  t->AppendColumn(new WSQL_Column("C2", nullptr, false));
  TraceCapture trace(TRX1_CATALOG);
  catalog.Dump(1);
  EXPECT_TRUE(trace.has("Table: A.T[Obj]"));
  EXPECT_TRUE(trace.has("--> C1[Attr1]"));
  EXPECT_TRUE(trace.has("--> C2[]"));
}

TEST(Table, ColumnLookupsAndEnumerations) {
  WSQL_Table table("DEMO.PROCESSES", "Process", "p.atr");
  auto* state = new WSQL_Column("STATE", "State", false);
  // Two pairs share the stored value 2, and the earlier one, Warning, must win. The pair with "w"
  // shows that stored values match in either case.
  state->SetEnums(pairs({{"Warning", "2"}, {"Critical", "5"}, {"Other", "2"}, {"Lower", "w"}}));
  ASSERT_EQ(table.AppendColumn(state), 0);
  auto* plain = new WSQL_Column("NOATTR", nullptr, true);
  ASSERT_EQ(table.AppendColumn(plain), 0);
  auto* first = new WSQL_Column("FIRST", "First", false);
  // Insertion puts the column at the front, unlike appending.
  ASSERT_EQ(table.InsertColumn(first), 0);

  EXPECT_EQ(table.GetColumn("state"), state);
  EXPECT_EQ(table.GetAttr("STATE"), state);
  EXPECT_EQ(table.GetColumn("noattr"), plain);
  EXPECT_EQ(table.GetAttr("NOATTR"), nullptr);
  EXPECT_EQ(table.GetAttr(nullptr), nullptr);
  EXPECT_EQ(static_cast<WSQL_Column*>(LinkedListIter(table.Columns()).Next()), first);
  // No type was set on this column; 2 is what construction leaves.
  EXPECT_EQ(plain->GetType(), 2);
  EXPECT_TRUE(plain->Hidden());
  EXPECT_FALSE(plain->Enumerated());
  EXPECT_TRUE(state->Enumerated());

  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {{"2", "Warning"}, {"5", "Critical"}, {"7", "7"}, {"W", "Lower"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string value = c.stored;
    EXPECT_STREQ(state->GetEnumeration(value.data()), c.shown);
  }
  char seven[] = "7";
  // This compares addresses: without pairs the caller's own buffer comes back.
  EXPECT_EQ(plain->GetEnumeration(seven), seven);

  // Only ASCII letters fold: punctuation one bit apart from a letter's case never matches.
  WSQL_Table names("A.N", "N", "");
  auto* odd = new WSQL_Column("AB_1", "X@Y[", false);
  names.AppendColumn(odd);
  struct Lookup {
    const char* name;
    bool column;
    bool hit;
  };
  // In ASCII the pairs @ and `, [ and {, _ and 0x7F differ by the bit 0x20, just as A and a do. A
  // comparison that ignored this bit for every character would wrongly match them. The literal
  // with \x7f is split because the hex escape would otherwise swallow the 1.
  const Lookup lookups[] = {{"ab_1", true, true},
                            {"AB_1", true, true},
                            {"AB_", true, false},
                            {"AB_1 ", true, false},
                            {"ab\x7f"
                             "1",
                             true, false},
                            {"x@y[", false, true},
                            {"X`Y[", false, false},
                            {"x@y{", false, false}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.name);
    WSQL_Column* found = l.column ? names.GetColumn(l.name) : names.GetAttr(l.name);
    EXPECT_EQ(found, l.hit ? odd : nullptr);
  }
}

TEST(Table, CopiesAreIndependent) {
  auto original = std::make_unique<WSQL_Table>("DEMO.CPU", "CPU", "c.atr");
  original->setDynamic(true);
  auto* id = new WSQL_Column("CPUID", "CPU_ID", false);
  id->SetType(496);
  id->SetScale(1);
  id->SetEnums(pairs({{"Aggregate", "-1"}}));
  original->AppendColumn(id);

  auto copy = std::make_unique<WSQL_Table>(*original);
  EXPECT_STREQ(copy->TableName(), "DEMO.CPU");
  EXPECT_STREQ(copy->ObjectName(), "CPU");
  // The attribute file name is not carried over to a copy, unlike the object name and the dynamic
  // flag.
  EXPECT_STREQ(copy->AttributeFilename(), "");
  EXPECT_TRUE(copy->dynamicAdd());
  WSQL_Column* copied = copy->GetColumn("CPUID");
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, id);
  // The addresses must differ, which shows that the copy has its own string.
  EXPECT_NE(copied->AttrName(), id->AttrName());
  EXPECT_EQ(copied->GetType(), 496);
  EXPECT_EQ(copied->GetScale(), 1);

  // The history form: an extra first column on the copy only.
  copy->InsertColumn(new WSQL_Column("WRITETIME", "Write_Time", false));
  copied->SetType(452);
  EXPECT_EQ(original->GetColumn("WRITETIME"), nullptr);
  EXPECT_EQ(id->GetType(), 496);

  // Destroying the copy first would expose strings or pairs shared by both, since the original is
  // read right after.
  copy.reset();
  char aggregate[] = "-1";
  EXPECT_STREQ(original->GetColumn("CPUID")->GetEnumeration(aggregate), "Aggregate");
  EXPECT_STREQ(original->GetColumn("CPUID")->AttrName(), "CPU_ID");

  // And the other way round: a copy outlives its original.
  copy = std::make_unique<WSQL_Table>(*original);
  original.reset();
  EXPECT_STREQ(copy->GetAttr("cpu_id")->GetEnumeration(aggregate), "Aggregate");
}

TEST(Enum, Halves) {
  WSQL_Enum both("Shown", "1");
  EXPECT_STREQ(both.Vale(), "Shown");
  EXPECT_STREQ(both.Vali(), "1");
  {
    TraceCapture trace(TRX1_DETAIL);
    WSQL_Enum none(nullptr, "");
    EXPECT_TRUE(trace.has("Error: null or empty parms passed to constructor"));
    // Refused with 5 here, whereas the object built with a null second half below accepts one with
    // 0.
    EXPECT_EQ(none.addVali("x"), 5);
  }
  WSQL_Enum half("Shown", nullptr);
  // A half that is already filled is refused and keeps its first value.
  EXPECT_EQ(half.addVale("again"), 5);
  EXPECT_STREQ(half.Vale(), "Shown");
  EXPECT_EQ(half.addVali("3"), 0);
  std::string longValue(100, 'v');
  WSQL_Enum cut(longValue.c_str(), nullptr);
  EXPECT_EQ(std::strlen(cut.Vale()), WSQL_Enum::kEnumValueMax);
}

// Lookups on many threads while one thread adds and removes dynamic tables and appends
// columns to a loaded table (run under TSan as well).
TEST(Catalog, ConcurrentLookupsDuringAdditions) {
  WSQL_Catalog catalog;
  for (int i = 0; i < 50; ++i) {
    char name[32], object[32];
    // The application number follows from i, so a reader can rebuild the whole name: i = 7 gives
    // APP02.TAB07.
    std::snprintf(name, sizeof name, "APP%02d.TAB%02d", i % 5, i);
    std::snprintf(object, sizeof object, "Object_%02d", i);
    WSQL_Table* t = addTable(catalog, name, object, "load.atr");
    t->AppendColumn(new WSQL_Column("COL", "Attr", false));
  }
  WSQL_Table* growing = catalog.GetTable("APP00.TAB00");
  ASSERT_NE(growing, nullptr);

  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  // The writer waits until this reaches kReaders, so its changes do not start before the readers
  // do.
  std::atomic<int> reading{0};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      char name[32];
      long hits = 0;
      ++reading;
      // Every reader makes at least one pass, however late it is scheduled.
      for (int n = 0; n == 0 || !stop.load(); ++n) {
        int i = (n + r) % 50;
        std::snprintf(name, sizeof name, "APP%02d.TAB%02d", i % 5, i);
        WSQL_Table* t = catalog.GetTable(name);
        // The tables from load.atr are not removed during the test, so a found pointer may be used
        // here.
        if (t && t->GetAttr("attr")) ++hits;
        std::snprintf(name, sizeof name, "TAB%02d", i);
        if (catalog.GetUnqualifiedTable(name)) ++hits;
        std::snprintf(name, sizeof name, "object_%02d", i);
        if (catalog.GetTableByObject(name)) ++hits;
        // Dynamic tables come and go: only their presence is checked.
        std::snprintf(name, sizeof name, "DYN.T%d", n % 20);
        catalog.GetTable(name);
        // This column is appended when n is 70 and stays, so its pointer remains valid once found.
        // Before that the lookup gives null.
        if (WSQL_Column* c = growing->GetColumn("EXTRA7")) c->GetType();
        growing->dynamicAdd();
      }
      found += hits;
    });
  }
  std::thread writer([&] {
    while (reading.load() < kReaders) std::this_thread::yield();
    char name[32];
    for (int n = 0; n < 400; ++n) {
      std::snprintf(name, sizeof name, "DYN.T%d", n % 20);
      // In each 40 steps the first 20 add DYN.T0 to DYN.T19 and the next 20 remove them. The 400
      // steps are 10 such rounds, so the last one ends with removals.
      if (n % 40 < 20) {
        auto* t = new WSQL_Table(name, name, "DynamicObject");
        t->setDynamic(true);
        // A refused table still belongs to the caller and has to be deleted here.
        if (catalog.AddTable(t) != 0) delete t;
      } else {
        catalog.RemoveTable(name);
      }
      if (n % 10 == 0) {
        std::snprintf(name, sizeof name, "EXTRA%d", n / 10);
        growing->AppendColumn(new WSQL_Column(name, name, false));
      }
      // Changes the type while readers may be fetching it from the same column.
      if (WSQL_Column* c = growing->GetColumn("EXTRA7")) c->SetType(452 + (n & 1));
      growing->setDynamic(n & 1);
    }
    catalog.RemoveAttributeFile("DynamicObject");
    stop = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(catalog.NumTables(), 50);
  // One column from the setup plus EXTRA0 to EXTRA39, one for every tenth of 400 steps, makes 41.
  EXPECT_EQ(growing->Columns()->NumEntries(), 41);
}

// The process-wide catalog is loaded once, from the attribute directory, whichever thread
// comes first. No other test of this program touches it.
TEST(CatalogSingleton, LoadsOnceFromTheAttributeDirectory) {
  std::string attrlib = std::string(WEBSQL_SOURCE_DIR) + "/data/attrlib";
  // Set before the first WSQL_GetCatalog call, because a load happens once and a later change of
  // directory would have no effect.
  ScopedEnv qx("QX_ATTRLIB", attrlib.c_str());
  TraceCapture trace(TRX1_ERROR);
  // This call reports the catalog without loading it, so it is still null.
  EXPECT_EQ(WSQL_CurrentCatalog(), nullptr);
  std::vector<WSQL_Catalog*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value since the loop goes on changing i, and each thread writes an
  // element of its own, so the vector needs no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = WSQL_GetCatalog(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (WSQL_Catalog* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(WSQL_CurrentCatalog(), seen[0]);
  EXPECT_NE(seen[0]->GetTable("Q9SRV.TSITDESC"), nullptr);
  EXPECT_NE(seen[0]->GetTableByObject("Disk"), nullptr);
  EXPECT_TRUE(trace.lines().empty());
}

}  // namespace
