// Fuzz target for the attribute file parser: the input is one attribute file. The parser
// fills a private catalog, which is then walked, looked up and copied.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/zwbatrp.h"
#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"

namespace {

// Reads its lines from memory, the way the file reader hands them out.
class MemoryParser : public WSQL_AttrParser {
 public:
  MemoryParser(WSQL_Catalog* catalog, const uint8_t* data, size_t size)
      : WSQL_AttrParser(catalog), data_(data), size_(size) {}

  // Ignores the path and rewinds to the start of the input, so a second open would read the same
  // bytes again.
  int openFile(char const*) override {
    open_ = true;
    position_ = 0;
    return 0;
  }
  // Returns 0 with one line, 2 when not open, and 5 at the end of the input or when the buffer
  // cannot hold one character and its NUL. A long line is split over calls: with size 4,
  // "abcdef\n" gives "abc", "def" and "".
  int getLine(char* buffer, unsigned long size) override {
    if (!open_) return 2;
    if (position_ >= size_ || size < 2) return 5;
    size_t n = 0;
    while (n + 1 < size && position_ < size_) {
      char c = static_cast<char>(data_[position_++]);
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    // Input may hold NUL bytes, so the newline is stripped only if it ends the text before the
    // first NUL.
    size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
    return 0;
  }
  int closeFile() override {
    if (!open_) return 2;
    open_ = false;
    return 0;
  }

 private:
  // Borrowed, not copied: the input must outlive the parser.
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TRX1_SetMask(0);
  WSQL_Catalog catalog;
  MemoryParser parser(&catalog, data, size);
  parser.parseFile("/fuzz", "input.atr");

  std::vector<WSQL_Table*> tables;
  catalog.ForEachTable([&tables](WSQL_Table* t) { tables.push_back(t); });
  for (WSQL_Table* table : tables) {
    catalog.GetTableByObject(table->ObjectName());
    catalog.GetUnqualifiedTable(table->UnqualifiedTableName());
    auto copy = std::make_unique<WSQL_Table>(*table);
    // Walks the copy's columns but looks them up in the original table. Declared after the copy,
    // the iterator is destroyed before the list it walks.
    LinkedListIter it(copy->Columns());
    while (auto* column = static_cast<WSQL_Column*>(it.Next())) {
      table->GetColumn(column->ColName());
      if (column->AttrName()) table->GetAttr(column->AttrName());
      if (column->Enums()) {
        LinkedListIter pairs(column->Enums());
        while (auto* pair = static_cast<WSQL_Enum*>(pairs.Next())) {
          // The lookup takes a writable buffer, so it gets a copy of the pair's text.
          std::string stored = pair->Vali();
          column->GetEnumeration(stored.data());
        }
      }
    }
  }
  catalog.RemoveAttributeFile("input.atr");
  return 0;
}
