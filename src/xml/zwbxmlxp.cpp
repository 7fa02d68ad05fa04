#include "xml/zwbxmlxp.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "foundation/platform/plt1.h"
#include "foundation/platform/sax1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"

// Storage of one document's nodes, attributes, names and short values. Objects are taken
// from the top of a block downwards (8-aligned), texts from the bottom upwards (unaligned),
// so the text most recently taken can grow in place: the pieces of one value arrive one after
// the other. Everything is released at once when the document dies.
struct ZWB_XMLArena {
  struct Block {
    Block* next;
    size_t mapped;  // the size of the block's own mapping, 0 for a block from the heap
  };
  static constexpr size_t kFirstBlock = 4096;
  // The largest blocks have a mapping of their own, aligned and marked for huge pages: a
  // large tree then costs one page fault per block rather than one per 4 KiB page (faults
  // were a tenth of the time of parsing a 10 MB document), and each mapping goes back to the
  // system whole when the document dies. Without huge pages the kernel uses small ones.
  static constexpr size_t kMaxBlock = 2 << 20;

  Block* blocks = nullptr;
  char* lo = nullptr;
  char* hi = nullptr;
  size_t nextSize = kFirstBlock;

  ZWB_XMLArena() = default;
  ZWB_XMLArena(const ZWB_XMLArena&) = delete;
  ZWB_XMLArena& operator=(const ZWB_XMLArena&) = delete;
  ~ZWB_XMLArena() {
    while (blocks) {
      Block* next = blocks->next;
      if (blocks->mapped) {
        munmap(blocks, blocks->mapped);
      } else {
        std::free(blocks);
      }
      blocks = next;
    }
  }

  Block* newBlock(size_t size) {
    size_t mapped = size == kMaxBlock ? size : 0;
    void* memory = mapped ? mapAligned(size) : nullptr;
    if (!memory) {
      mapped = 0;
      memory = std::malloc(size);
    }
    if (!memory) return nullptr;
    auto* block = static_cast<Block*>(memory);
    block->next = blocks;
    block->mapped = mapped;
    blocks = block;
    return block;
  }

  // `size` bytes aligned to `size`, or null.
  static void* mapAligned(size_t size) {
    void* area =
        mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(area);
    uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
    if (aligned > start) munmap(area, aligned - start);
    if (start + size > aligned) {
      munmap(reinterpret_cast<void*>(aligned + size), start + size - aligned);
    }
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  // Makes a fresh current block with room for `bytes`. Large requests get a block of their
  // own, so that the current block keeps serving small ones.
  bool grow(size_t bytes) {
    size_t need = bytes + sizeof(Block) + 8;
    if (need > nextSize / 4) {
      if (!newBlock(need)) return false;
      dedicated_ = reinterpret_cast<char*>(blocks) + sizeof(Block);
      return true;
    }
    Block* block = newBlock(nextSize);
    if (!block) return false;
    lo = reinterpret_cast<char*>(block) + sizeof(Block);
    hi = reinterpret_cast<char*>(block) + nextSize;
    if (nextSize < kMaxBlock) nextSize *= 2;
    return true;
  }

  void* allocObject(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (static_cast<size_t>(hi - lo) < size) {
      dedicated_ = nullptr;
      if (!grow(size)) return nullptr;
      if (dedicated_) return alignUp(dedicated_);
    }
    hi -= size;
    return hi;
  }

  char* allocText(size_t size) {
    if (static_cast<size_t>(hi - lo) < size) {
      dedicated_ = nullptr;
      if (!grow(size)) return nullptr;
      if (dedicated_) return dedicated_;
    }
    char* p = lo;
    lo += size;
    return p;
  }

  // Grows the text taken last from `oldSize` to `newSize` bytes where it stands.
  bool extendText(char* p, size_t oldSize, size_t newSize) {
    if (p + oldSize != lo || static_cast<size_t>(hi - p) < newSize) return false;
    lo = p + newSize;
    return true;
  }

  // Empties the arena for another document when all it holds is its first block (a small
  // document's); false, nothing changed, when it holds more.
  bool reset() {
    if (!blocks || blocks->next || nextSize != 2 * kFirstBlock) return false;
    lo = reinterpret_cast<char*>(blocks) + sizeof(Block);
    hi = reinterpret_cast<char*>(blocks) + kFirstBlock;
    dedicated_ = nullptr;
    // The names of the last document are forgotten by a new epoch; only a wrapped counter
    // clears the slots.
    if (++epoch_ == 0) {
      for (NameSlot& slot : names_) slot = NameSlot{};
      epoch_ = 1;
    }
    return true;
  }

  char* copyText(char const* text, size_t length) {
    char* p = allocText(length + 1);
    if (!p) return nullptr;
    std::memcpy(p, text, length);
    p[length] = '\0';
    return p;
  }

  // Element and attribute names repeat throughout a document (every row has the same
  // columns), so nodes share one copy of a recently seen name. A small direct-mapped cache
  // keeps this bounded: a collision just makes another copy. Attribute values are shared
  // the same way; element values never are (they grow in place). Takes a NUL-terminated
  // text and returns its length in `length`.
  char* copyName(char const* text, size_t* length) {
    size_t n = std::strlen(text);
    *length = n;
    Key key = keyOf(text, n);
    // Two slots per name, so that two names that meet in one slot do not evict each other.
    size_t i = slotOf(key);
    for (size_t probe : {i, i ^ 1}) {
      if (matches(names_[probe], key, text)) return names_[probe].text;
    }
    char* copy = copyText(text, n);
    if (copy) names_[live(names_[i]) && !live(names_[i ^ 1]) ? i ^ 1 : i] = {copy, key, epoch_};
    return copy;
  }

 private:
  // A name's length and its first and last eight bytes (zero-padded when shorter).
  struct Key {
    size_t length = 0;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  static Key keyOf(char const* text, size_t n) {
    Key key;
    key.length = n;
    if (n >= 8) {
      std::memcpy(&key.first, text, 8);
      std::memcpy(&key.last, text + n - 8, 8);
    } else {
      for (size_t i = 0; i < n; ++i)
        key.first |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return key;
  }
  // Names differ in their length and at their ends; a collision only costs a copy.
  static size_t slotOf(const Key& key) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = (key.length * kMul) ^ key.first;
    h = (h * kMul) ^ key.last;
    h *= kMul;
    h ^= h >> 32;
    h *= kMul;
    return (h >> 32) & (kNameSlots - 1);  // the high half, where every input bit has an effect
  }
  struct NameSlot {
    char* text = nullptr;
    Key key;
    uint32_t epoch = 0;  // the slot holds a name of this document when it is epoch_
  };
  bool live(const NameSlot& slot) const { return slot.text && slot.epoch == epoch_; }
  // The first and last eight bytes cover a name of up to 16 bytes whole.
  bool matches(const NameSlot& slot, const Key& key, char const* text) const {
    return live(slot) && slot.key.length == key.length && slot.key.first == key.first &&
           slot.key.last == key.last &&
           (key.length <= 16 || std::memcmp(slot.text, text, key.length) == 0);
  }
  static void* alignUp(char* p) {
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t{7});
  }
  static constexpr size_t kNameSlots = 256;
  char* dedicated_ = nullptr;
  uint32_t epoch_ = 1;
  NameSlot names_[kNameSlots] = {};
};

namespace {

// Each thread keeps the arena of its last small document for its next one: a new arena (its
// name cache and first block) costs as much as building the tree of a small request.
struct KeptArena {
  ZWB_XMLArena* arena = nullptr;
  ~KeptArena() { delete arena; }
};
thread_local KeptArena tKeptArena;

ZWB_XMLArena* takeArena() {
  if (ZWB_XMLArena* kept = std::exchange(tKeptArena.arena, nullptr)) return kept;
  return new (std::nothrow) ZWB_XMLArena();
}

void releaseArena(ZWB_XMLArena* arena) {
  if (!arena) return;
  if (!tKeptArena.arena && arena->reset()) {
    tKeptArena.arena = arena;
    return;
  }
  delete arena;
}

// Values shorter than this stay in the arena; longer ones live on the heap with a capacity of
// the next power of two, so that a value built from many pieces grows in amortised linear time.
constexpr uint32_t kArenaValueMax = 256;

size_t heapCapacity(size_t length) { return std::bit_ceil(length + 1); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allBlank(char const* data, int length) {
  for (int i = 0; i < length; ++i) {
    if (!isBlank(data[i])) return false;
  }
  return true;
}

// Formats into a string sized to fit.
std::string format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

// ----- Writing text -------------------------------------------------------------------------

// Counts the bytes of a text (first pass) or writes them (second pass).
struct Sink {
  char* cursor = nullptr;  // null while counting
  size_t count = 0;
  void put(char c) {
    if (cursor) *cursor++ = c;
    ++count;
  }
  void put(char const* text, size_t length) {
    if (cursor) {
      std::memcpy(cursor, text, length);
      cursor += length;
    }
    count += length;
  }
  void put(char const* text) { put(text, std::strlen(text)); }
};

bool isMarkup(char c) { return c == '&' || c == '<' || c == '>'; }

enum class ValueForm { kRaw, kEntities, kSections };

// The parser hands over character data in pieces split at every reference and drops pieces
// made only of blanks. A value is written so that it parses again into the same text:
// without markup characters as it is; with them as entity references, unless that would leave
// a blank-only run between references (such a value can only have come from a CDATA section),
// in which case it is written as CDATA sections.
ValueForm chooseForm(char const* v, size_t n) {
  bool markup = false;
  bool blankRun = false;
  size_t runStart = 0;
  bool runBlank = true;
  for (size_t i = 0; i < n; ++i) {
    if (isMarkup(v[i])) {
      markup = true;
      if (i > runStart && runBlank) blankRun = true;
      runStart = i + 1;
      runBlank = true;
    } else if (!isBlank(v[i])) {
      runBlank = false;
    }
  }
  if (n > runStart && runBlank) blankRun = true;
  if (!markup) return ValueForm::kRaw;
  return blankRun ? ValueForm::kSections : ValueForm::kEntities;
}

void putEntities(Sink& out, char const* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (v[i]) {
      case '&':
        out.put("&amp;", 5);
        break;
      case '<':
        out.put("&lt;", 4);
        break;
      case '>':
        out.put("&gt;", 4);
        break;
      default:
        out.put(v[i]);
    }
  }
}

bool hasMarkup(char const* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (isMarkup(v[i])) return true;
  }
  return false;
}

void putSegment(Sink& out, char const* v, size_t n) {
  if (!hasMarkup(v, n)) {
    out.put(v, n);
    return;
  }
  out.put("<![CDATA[", 9);
  out.put(v, n);
  out.put("]]>", 3);
}

// CDATA form. Inside a section the parser also starts a new piece at every "]", so the value
// is cut into segments that each begin with "]" (except the first); a segment with markup
// becomes a section of its own (it cannot hold "]]>"), one without is written raw. A blank
// first segment is joined to the following "]" as raw text, so that it is not dropped.
void putSections(Sink& out, char const* v, size_t n) {
  size_t start = 0;
  while (start < n) {
    size_t end = start + 1;
    while (end < n && v[end] != ']') ++end;
    if (start == 0 && v[0] != ']' && end < n && allBlank(v, static_cast<int>(end))) {
      out.put(v, end + 1);
      start = end + 1;
      continue;
    }
    putSegment(out, v + start, end - start);
    start = end;
  }
}

void putValue(Sink& out, char const* v, size_t n) {
  switch (chooseForm(v, n)) {
    case ValueForm::kRaw:
      out.put(v, n);
      break;
    case ValueForm::kEntities:
      putEntities(out, v, n);
      break;
    case ValueForm::kSections:
      putSections(out, v, n);
      break;
  }
}

// Attribute values: the parser turns literal tabs and line ends into blanks, so they are
// written as character references, like the markup characters.
void putAttributeValue(Sink& out, char const* v) {
  for (; *v; ++v) {
    switch (*v) {
      case '&':
        out.put("&amp;", 5);
        break;
      case '<':
        out.put("&lt;", 4);
        break;
      case '"':
        out.put("&quot;", 6);
        break;
      case '\t':
        out.put("&#9;", 4);
        break;
      case '\n':
        out.put("&#10;", 5);
        break;
      case '\r':
        out.put("&#13;", 5);
        break;
      default:
        out.put(*v);
    }
  }
}

// A password element under any prefix or letter case is masked in the trace: the copy traced
// must never show a value that some reader could take for the password.
bool isPasswordName(char const* name) {
  char const* local = std::strrchr(name, ':');
  local = local != nullptr ? local + 1 : name;
  static char const kPassword[] = "password";
  for (std::size_t i = 0; i < sizeof kPassword; ++i) {
    char c = local[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPassword[i]) return false;
  }
  return true;
}

void putStart(Sink& out, ZWB_DOMNode* node, bool maskPasswords) {
  out.put('<');
  out.put(node->getName());
  if (node->getAttributes()) {
    node->resetAttributeListIter();
    char* name = nullptr;
    char* value = nullptr;
    while (node->getNextAttribute(&name, &value) == 0) {
      out.put(' ');
      out.put(name);
      out.put("=\"", 2);
      putAttributeValue(out, value);
      out.put('"');
    }
  }
  out.put('>');
  if (node->getValue()) {
    if (maskPasswords && isPasswordName(node->getName())) {
      out.put(TRX1_PASSWORD_MASK);
    } else {
      putValue(out, node->getValue(), node->getValueLength());
    }
  }
}

void putEnd(Sink& out, ZWB_DOMNode* node) {
  out.put("</", 2);
  out.put(node->getName());
  out.put('>');
}

// Writes the subtree depth first without recursion (documents may nest very deeply), using
// each node's own child cursor as the position of the walk.
void putTree(Sink& out, ZWB_DOMNode* top, bool maskPasswords, bool traceNames) {
  ZWB_TRACE_BLOCK("zwbxmlxp");
  ZWB_DOMNode* node = top;
  if (traceNames) ZWB_TRACE(TRX1_STATE, "     name:        %s", node->getName());
  putStart(out, node, maskPasswords);
  node->resetChildIter();
  for (;;) {
    if (ZWB_DOMNode* child = node->getNextChild()) {
      if (traceNames) ZWB_TRACE(TRX1_STATE, "     name:        %s", child->getName());
      putStart(out, child, maskPasswords);
      child->resetChildIter();
      node = child;
      continue;
    }
    putEnd(out, node);
    if (node == top) break;
    node = node->getParent();
  }
}

}  // namespace

// ----- ZWB_DOMNode --------------------------------------------------------------------------

static_assert(sizeof(ZWB_DOMNode) <= 56, "a node is six pointers and its lengths");

ZWB_DOMNode::ZWB_DOMNode(char* name, char** attributes)
    : ZWB_DOMNode(static_cast<ZWB_XMLArena*>(nullptr), name, attributes) {}

ZWB_DOMNode::ZWB_DOMNode(char* name, const ZWB_XMLAttribute* attributes)
    : ZWB_DOMNode(static_cast<ZWB_XMLArena*>(nullptr), name, attributes) {}

ZWB_DOMNode::ZWB_DOMNode(ZWB_XMLArena* arena, char const* text, char** attributeArray)
    : name(nullptr),
      value(nullptr),
      parent(nullptr),
      valueLength(0),
      nameLength(0),
      flags_(arena ? kInArena : 0) {
  initName(arena, text);
  if (!name || !attributeArray) return;
  size_t count = 0;
  while (attributeArray[2 * count] && attributeArray[2 * count + 1]) ++count;
  initAttributes(arena, attributeArray, nullptr, count);
}

ZWB_DOMNode::ZWB_DOMNode(ZWB_XMLArena* arena, char const* text,
                         const ZWB_XMLAttribute* attributeChain)
    : name(nullptr),
      value(nullptr),
      parent(nullptr),
      valueLength(0),
      nameLength(0),
      flags_(arena ? kInArena : 0) {
  initName(arena, text);
  if (!name) return;
  size_t count = 0;
  for (const ZWB_XMLAttribute* a = attributeChain; a; a = a->next) ++count;
  initAttributes(arena, nullptr, attributeChain, count);
}

ZWB_DOMNode::~ZWB_DOMNode() {
  if (flags_ & kInArena) {
    releaseHeapParts();
    return;
  }
  // A free-standing node: its attributes are one heap block with their texts.
  std::free(attributes_);
  std::free(children_);
  std::free(name);
  std::free(value);
}

void ZWB_DOMNode::releaseHeapParts() {
  if (!(flags_ & kValueInArena)) std::free(value);
  value = nullptr;
  if (!(flags_ & kChildrenInArena)) std::free(children_);
  children_ = nullptr;
}

void ZWB_DOMNode::initName(ZWB_XMLArena* arena, char const* text) {
  if (!text) return;
  size_t length = 0;
  if (arena) {
    name = arena->copyName(text, &length);
  } else {
    length = std::strlen(text);
    name = WSQL_Strdup(text, static_cast<int>(length));
  }
  // Longer names keep their full text; the length saturates.
  nameLength = static_cast<uint16_t>(length < 0xFFFF ? length : 0xFFFF);
}

int ZWB_DOMNode::initAttributes(ZWB_XMLArena* arena, char const* const* pairs,
                                const ZWB_XMLAttribute* chain, size_t count) {
  if (count == 0) return 0;
  // The pairs come from the parser's array or from the chain of another node.
  auto pairAt = [&](size_t i, char const** n, char const** v) {
    if (pairs) {
      *n = pairs[2 * i];
      *v = pairs[2 * i + 1];
    } else {
      *n = chain->name;
      *v = chain->value;
      chain = chain->next;
    }
  };
  const ZWB_XMLAttribute* chainStart = chain;
  size_t head = sizeof(AttributeList) + count * sizeof(ZWB_XMLAttribute);
  char* block = nullptr;
  char* texts = nullptr;
  if (arena) {
    block = static_cast<char*>(arena->allocObject(head));
  } else {
    size_t textBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      char const* n = nullptr;
      char const* v = nullptr;
      pairAt(i, &n, &v);
      textBytes += std::strlen(n) + std::strlen(v) + 2;
    }
    chain = chainStart;
    block = static_cast<char*>(std::malloc(head + textBytes));
    texts = block ? block + head : nullptr;
  }
  if (!block) return WSQL_LIST_NO_MEMORY;
  auto* list = new (block) AttributeList{nullptr, nullptr};
  auto* slots = reinterpret_cast<ZWB_XMLAttribute*>(block + sizeof(AttributeList));
  ZWB_XMLAttribute* previous = nullptr;
  for (size_t i = 0; i < count; ++i) {
    char const* n = nullptr;
    char const* v = nullptr;
    pairAt(i, &n, &v);
    char* nameCopy = nullptr;
    char* valueCopy = nullptr;
    if (arena) {
      // Attribute values repeat like names (dt="number") and never change, so they are
      // shared the same way.
      size_t ignored = 0;
      nameCopy = arena->copyName(n, &ignored);
      valueCopy = arena->copyName(v, &ignored);
      if (!nameCopy || !valueCopy) return WSQL_LIST_NO_MEMORY;
    } else {
      size_t nameSize = std::strlen(n) + 1;
      size_t valueSize = std::strlen(v) + 1;
      nameCopy = static_cast<char*>(std::memcpy(texts, n, nameSize));
      valueCopy = static_cast<char*>(std::memcpy(texts + nameSize, v, valueSize));
      texts += nameSize + valueSize;
    }
    auto* attribute = new (&slots[i]) ZWB_XMLAttribute(nameCopy, valueCopy);
    if (previous) {
      previous->next = attribute;
    } else {
      list->first = attribute;
    }
    previous = attribute;
  }
  attributes_ = list;
  return 0;
}

int ZWB_DOMNode::linkChild(ZWB_XMLArena* arena, ZWB_DOMNode* child) {
  if (children_) {
    children_->last->nextSibling_ = child;
    children_->last = child;
    return 0;
  }
  void* memory = arena ? arena->allocObject(sizeof(Children)) : std::malloc(sizeof(Children));
  if (!memory) return WSQL_LIST_NO_MEMORY;
  children_ = new (memory) Children{child, child, nullptr};
  if (arena) flags_ |= kChildrenInArena;
  return 0;
}

bool ZWB_DOMNode::appendValue(ZWB_XMLArena* arena, char const* data, int length,
                              bool keepBlank) {
  if (length <= 0 || (!keepBlank && allBlank(data, length))) return false;
  size_t old = value ? valueLength : 0;
  size_t total = old + static_cast<size_t>(length);
  if (total >= UINT32_MAX) return false;
  bool inArena = (flags_ & kValueInArena) != 0;
  if (arena && total < kArenaValueMax) {
    if (!(value && inArena && arena->extendText(value, old + 1, total + 1))) {
      char* copy = arena->allocText(total + 1);
      if (!copy) return false;
      if (value) std::memcpy(copy, value, old);
      if (!inArena) std::free(value);
      value = copy;
      flags_ |= kValueInArena;
    }
  } else if (value && !inArena) {
    // Heap values always have the capacity heapCapacity(valueLength).
    if (total + 1 > heapCapacity(old)) {
      auto* grown = static_cast<char*>(std::realloc(value, heapCapacity(total)));
      if (!grown) return false;
      value = grown;
    }
  } else {
    auto* moved = static_cast<char*>(std::malloc(heapCapacity(total)));
    if (!moved) return false;
    if (value) std::memcpy(moved, value, old);
    value = moved;
    flags_ &= static_cast<uint8_t>(~kValueInArena);
  }
  std::memcpy(value + old, data, static_cast<size_t>(length));
  value[total] = '\0';
  valueLength = static_cast<uint32_t>(total);
  return true;
}

void ZWB_DOMNode::traceValue() {
  ZWB_TRACE_BLOCK("zwbxmlxp");
  if (!ZWB_TRACE_ON(TRX1_STATE)) return;
  if (isPasswordName(name)) {
    ZWB_TRACE(TRX1_STATE, "\"%s\" set to \"%s\" ", name, TRX1_PASSWORD_MASK);
  } else {
    ZWB_TRACE(TRX1_STATE, "\"%s\" set to \"%s\"", name, value);
  }
}

void ZWB_DOMNode::setValue(char* data, int length) {
  if (appendValue(nullptr, data, length)) traceValue();
}

void ZWB_DOMNode::setNativeValue(char* data, int length) { setValue(data, length); }

int ZWB_DOMNode::addChild(ZWB_DOMNode* child) {
  if (!child) return WSQL_LIST_NO_MEMORY;
  return linkChild(nullptr, child);
}

void ZWB_DOMNode::setParent(ZWB_DOMNode* node) { parent = node; }

int ZWB_DOMNode::getNumChildren() {
  int n = 0;
  for (ZWB_DOMNode* c = firstChild(); c; c = c->nextSibling_) ++n;
  return n;
}

int ZWB_DOMNode::getAttributeCount() {
  int n = 0;
  for (ZWB_XMLAttribute* a = getAttributes(); a; a = a->next) ++n;
  return n;
}

ZWB_DOMNode* ZWB_DOMNode::getFirstChild() {
  resetChildIter();
  return getNextChild();
}

ZWB_DOMNode* ZWB_DOMNode::getNextChild() {
  if (!children_) return nullptr;
  ZWB_DOMNode*& cursor = children_->cursor;
  cursor = cursor ? cursor->nextSibling_ : children_->first;
  return cursor;
}

void ZWB_DOMNode::resetChildIter() {
  if (children_) children_->cursor = nullptr;
}

void ZWB_DOMNode::resetAttributeListIter() {
  if (attributes_) attributes_->cursor = nullptr;
}

int ZWB_DOMNode::getAttribute(char* attrName, char** attrValue) {
  if (!attrName) return WSQL_NOT_FOUND;
  for (ZWB_XMLAttribute* a = getAttributes(); a; a = a->next) {
    if (std::strcmp(a->name, attrName) == 0) {
      if (attrValue) *attrValue = a->value;
      return 0;
    }
  }
  return WSQL_NOT_FOUND;
}

int ZWB_DOMNode::getNextAttribute(char** attrName, char** attrValue) {
  if (!attributes_) return WSQL_NOT_FOUND;
  ZWB_XMLAttribute*& cursor = attributes_->cursor;
  cursor = cursor ? cursor->next : attributes_->first;
  if (!cursor) return WSQL_NOT_FOUND;
  if (attrName) *attrName = cursor->name;
  if (attrValue) *attrValue = cursor->value;
  return 0;
}

// ----- ZWB_XML: building --------------------------------------------------------------------

ZWB_DOMNode* ZWB_XML::nextInDocument(ZWB_DOMNode* node) {
  if (node->children_) return node->children_->first;
  for (; node; node = node->parent) {
    if (node->nextSibling_) return node->nextSibling_;
  }
  return nullptr;
}

ZWB_XML::ZWB_XML()
    : root(nullptr),
      lastElement(nullptr),
      openElement(nullptr),
      currentNode(nullptr),
      childParent(nullptr),
      rootName(nullptr),
      fragmentList(nullptr),
      xmlBuffer(nullptr),
      parseError(nullptr),
      xmlLength(0),
      arena_(nullptr),
      parser_(nullptr),
      outOfMemory_(false) {}

ZWB_XML::~ZWB_XML() {
  // The nodes themselves go with the arena; only their long values are freed one by one.
  for (ZWB_DOMNode* node = root; node;) {
    ZWB_DOMNode* next = nextInDocument(node);
    if (node->flags_ & ZWB_DOMNode::kInArena) node->releaseHeapParts();
    node = next;
  }
  delete fragmentList;
  std::free(rootName);
  std::free(xmlBuffer);
  std::free(parseError);
  releaseArena(arena_);
  // The memory of a large parsed document goes back to the system, so that a burst of large
  // requests does not stay resident in the allocator's free lists.
  if (parsed_ && xmlLength >= kTrimAfterBytes) malloc_trim(0);
}

void ZWB_XML::setRootName(char* name) {
  if (!name) return;
  char* copy = WSQL_Strdup(name, 0);
  if (!copy) return;
  std::free(rootName);
  rootName = copy;
}

void ZWB_XML::setXMLLength(int length) { xmlLength = static_cast<uint32_t>(length); }

void ZWB_XML::setParseError(char const* text) {
  std::free(parseError);
  parseError = WSQL_Strdup(text, 0);
}

void ZWB_XML::traceError(char const* text) {
  // Written whatever the trace settings, as data rather than as a format.
  ZWB_TRACE_BLOCK("zwbxmlxp");
  TRX1_Printf(&zwb_trace_block_, __LINE__, "%s", text);
}

namespace {
uint32_t limitFromEnvironment(char const* name, uint32_t fallback) {
  char const* text = PLT1_GetEnv(name, nullptr);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > UINT32_MAX) return fallback;
  return static_cast<uint32_t>(value);
}
}  // namespace

ZWB_XMLLimits ZWB_XMLLimits::fromEnvironment() {
  ZWB_XMLLimits limits;
  limits.depth = limitFromEnvironment("ZWB_XML_MAX_DEPTH", kDefaultDepth);
  limits.elements = limitFromEnvironment("ZWB_XML_MAX_ELEMENTS", kDefaultElements);
  limits.attributes = limitFromEnvironment("ZWB_XML_MAX_ATTRIBUTES", kDefaultAttributes);
  return limits;
}

namespace {
// The bounds of a parse without bounds of its own, read from the environment at set-up
// (initializeXML) rather than at every parse; also read at the first parse of a process that
// never called initializeXML.
struct ConfiguredLimits {
  std::atomic<uint32_t> depth;
  std::atomic<uint32_t> elements;
  std::atomic<uint32_t> attributes;

  ConfiguredLimits() { load(); }
  void load() {
    ZWB_XMLLimits limits = ZWB_XMLLimits::fromEnvironment();
    depth.store(limits.depth, std::memory_order_relaxed);
    elements.store(limits.elements, std::memory_order_relaxed);
    attributes.store(limits.attributes, std::memory_order_relaxed);
  }
  ZWB_XMLLimits get() const {
    ZWB_XMLLimits limits;
    limits.depth = depth.load(std::memory_order_relaxed);
    limits.elements = elements.load(std::memory_order_relaxed);
    limits.attributes = attributes.load(std::memory_order_relaxed);
    return limits;
  }
};

ConfiguredLimits& configuredLimits() {
  static ConfiguredLimits limits;
  return limits;
}
}  // namespace

int ZWB_XML::parseMessage(char* text, unsigned int length) {
  return parseMessage(text, length, configuredLimits().get());
}

void ZWB_XML::refuseLimit(char const* what, uint32_t bound) {
  if (limitError_.empty()) {
    limitError_ = format("%lu:%lu: %s (more than %u)\n", SAX1_GetCurrentLineNumber(parser_),
                         SAX1_GetCurrentColumnNumber(parser_), what, bound);
  }
  SAX1_StopParser(parser_);
}

int ZWB_XML::parseMessage(char* text, unsigned int length, const ZWB_XMLLimits& limits) {
  ZWB_TRACE_FUNC("zwbxmlxp");
  xmlLength = length;
  parsed_ = true;
  limits_ = limits;
  depth_ = 0;
  parsedElements_ = 0;
  limitError_.clear();
  if (outOfMemory_) {
    setParseError("out of memory while building the document tree");
    traceError(parseError ? parseError : "out of memory");
    return WSQL_REFUSED;
  }
  XML_ParserStruct* parser = SAX1_ParserCreate(nullptr);
  if (!parser) {
    setParseError("out of memory: no parser");
    traceError("out of memory: no parser");
    return WSQL_REFUSED;
  }
  SAX1_SetElementHandler(parser, startXMLElement, endXMLElement);
  SAX1_SetCharacterDataHandler(parser, XMLCharDataHandler);
  SAX1_SetUserData(parser, this);
  // A document larger than the parser can count is an error, not an empty success.
  if (length >= static_cast<unsigned>(INT_MAX)) {
    SAX1_ParserFree(parser);
    std::string message = format("no parser buffer for a document of %u bytes", length);
    setParseError(message.c_str());
    traceError(message.c_str());
    return WSQL_REFUSED;
  }
  // The text is handed over in pieces, so that the parser's buffer stays at the size of a
  // piece rather than holding a second copy of the whole document beside the tree.
  parser_ = parser;
  int rc = 1;
  for (unsigned int done = 0; rc == 1 && done < length;) {
    unsigned int piece = length - done < kParsePiece ? length - done : kParsePiece;
    rc = SAX1_Parse(parser, text + done, static_cast<int>(piece), 0);
    done += piece;
  }
  if (rc == 1 && length == 0) rc = SAX1_Parse(parser, text, 0, 1);
  // A text whose elements all closed is finished as a whole document, so that a text without
  // any element, or with an unterminated construct after the document element, fails too.
  if (rc == 1 && !outOfMemory_ && !openElement && length != 0) {
    rc = SAX1_Parse(parser, nullptr, 0, 1);
  }
  int result = 0;
  if (!limitError_.empty()) {
    setParseError(limitError_.c_str());
    traceError(limitError_.c_str());
    result = 6;
  } else if (outOfMemory_) {
    setParseError("out of memory while building the document tree");
    traceError("out of memory while building the document tree");
    result = 6;
  } else if (rc != 1) {
    reportXMLParserError(parser);
    result = 6;
  } else if (openElement) {
    reportXMLIncompleteError(parser, openElement->name);
    result = 6;
  }
  parser_ = nullptr;
  SAX1_ParserFree(parser);
  return result;
}

void ZWB_XML::reportXMLParserError(XML_ParserStruct* parser) {
  int code = SAX1_GetErrorCode(parser);
  char const* message = SAX1_ErrorString(code);
  std::free(parseError);
  parseError = nullptr;
  if (message) {
    std::string text = format("%lu:%lu: %s\n", SAX1_GetCurrentLineNumber(parser),
                              SAX1_GetCurrentColumnNumber(parser), message);
    parseError = WSQL_Strdup(text.c_str(), 0);
    traceError(text.c_str());
  } else {
    traceError(format("(unknown message %d)\n", code).c_str());
  }
}

void ZWB_XML::reportXMLIncompleteError(XML_ParserStruct*, char* tagName) {
  std::string text = format("no ending tag for tag name \"%s\"", tagName ? tagName : "");
  setParseError(text.c_str());
  traceError(text.c_str());
}

void ZWB_XML::startXMLElement(void* document, char const* name, char const** attributes) {
  static_cast<ZWB_XML*>(document)->addElement(const_cast<char*>(name),
                                              const_cast<char**>(attributes));
}

void ZWB_XML::startXMLElement(void* document, char const* name,
                              const ZWB_XMLAttribute* attributes) {
  static_cast<ZWB_XML*>(document)->addElement(const_cast<char*>(name), attributes);
}

void ZWB_XML::endXMLElement(void* document, char const*) {
  static_cast<ZWB_XML*>(document)->closeElement();
}

void ZWB_XML::XMLCharDataHandler(void* document, char const* data, int length) {
  static_cast<ZWB_XML*>(document)->setElementValue(const_cast<char*>(data), length);
}

void ZWB_XML::XMLNativeCharDataHandler(void* document, char const* data, int length) {
  static_cast<ZWB_XML*>(document)->setNativeElementValue(const_cast<char*>(data), length);
}

void ZWB_XML::addElement(char* name, char** attributes) {
  endTextRun();
  if (outOfMemory_ || !name || !limitError_.empty()) return;
  if (parser_) {
    // Checked before anything is allocated for the element.
    uint32_t pairs = 0;
    if (attributes) {
      while (attributes[2 * pairs] && pairs <= limits_.attributes) ++pairs;
    }
    if (depth_ >= limits_.depth) return refuseLimit("document too deep", limits_.depth);
    if (parsedElements_ >= limits_.elements) {
      return refuseLimit("too many elements", limits_.elements);
    }
    if (pairs > limits_.attributes) {
      return refuseLimit("too many attributes on one element", limits_.attributes);
    }
    ++parsedElements_;
  }
  if (!arena_) arena_ = takeArena();
  void* memory = arena_ ? arena_->allocObject(sizeof(ZWB_DOMNode)) : nullptr;
  ZWB_DOMNode* node = memory ? new (memory) ZWB_DOMNode(arena_, name, attributes) : nullptr;
  int given = 0;
  if (attributes) {
    while (attributes[given] && attributes[given + 1]) given += 2;
  }
  if (!node || !node->name || (given && node->getAttributeCount() != given / 2)) {
    outOfMemory_ = true;
    if (parser_) SAX1_StopParser(parser_);
    return;
  }
  if (!rootName) rootName = WSQL_Strdup(name, 0);
  if (!linkElement(node)) return;
  lastElement = node;
  openElement = node;
  ++depth_;
}

void ZWB_XML::addElement(char* name, const ZWB_XMLAttribute* attributes) {
  endTextRun();
  if (outOfMemory_ || !name) return;
  if (!arena_) arena_ = takeArena();
  void* memory = arena_ ? arena_->allocObject(sizeof(ZWB_DOMNode)) : nullptr;
  ZWB_DOMNode* node = memory ? new (memory) ZWB_DOMNode(arena_, name, attributes) : nullptr;
  int given = 0;
  for (const ZWB_XMLAttribute* a = attributes; a; a = a->getNext()) ++given;
  if (!node || !node->name || node->getAttributeCount() != given) {
    outOfMemory_ = true;
    return;
  }
  if (!rootName) rootName = WSQL_Strdup(name, 0);
  if (!linkElement(node)) return;
  lastElement = node;
  openElement = node;
  ++depth_;
}

bool ZWB_XML::linkElement(ZWB_DOMNode* node) {
  if (!root) {
    root = node;
    return true;
  }
  if (openElement) {
    if (openElement->linkChild(arena_, node) != 0) {
      outOfMemory_ = true;
      if (parser_) SAX1_StopParser(parser_);
      return false;
    }
    node->parent = openElement;
    return true;
  }
  // A further top-level element follows the last one.
  ZWB_DOMNode* last = root;
  while (last->nextSibling_) last = last->nextSibling_;
  last->nextSibling_ = node;
  return true;
}

void ZWB_XML::closeElement() {
  endTextRun();
  if (openElement) {
    openElement = openElement->parent;
    --depth_;
  }
}

void ZWB_XML::endTextRun() {
  pendingBlank_.clear();
  textRun_ = false;
}

void ZWB_XML::setElementValue(char* data, int length) {
  if (!lastElement || length <= 0 || outOfMemory_) return;
  if (allBlank(data, length)) {
    if (textRun_ && lastElement->getValue()) pendingBlank_.append(data, static_cast<size_t>(length));
    return;
  }
  if (!pendingBlank_.empty()) {
    lastElement->appendValue(arena_, pendingBlank_.data(), static_cast<int>(pendingBlank_.size()),
                             true);
    pendingBlank_.clear();
  }
  // The piece is known not to be blank.
  if (lastElement->appendValue(arena_, data, length, true)) lastElement->traceValue();
  textRun_ = true;
}

void ZWB_XML::setNativeElementValue(char* data, int length) { setElementValue(data, length); }

void ZWB_XML::xmlElementDestructor(void* node) {
  auto* element = static_cast<ZWB_DOMNode*>(node);
  if (!element) return;
  if (element->flags_ & ZWB_DOMNode::kInArena) {
    element->~ZWB_DOMNode();
  } else {
    delete element;
  }
}

void ZWB_XML::xmlFragmentDestructor(void* document) { delete static_cast<ZWB_XML*>(document); }

int ZWB_XML::initializeXML() {
  configuredLimits().load();
  return 0;
}

int ZWB_XML::terminateXML() { return 0; }

// ----- ZWB_XML: navigation ------------------------------------------------------------------

bool ZWB_XML::hasName(const ZWB_DOMNode* node, char const* name, size_t length) {
  // A node's name length saturates; longer names are compared whole.
  if (length < 0xFFFF) {
    return node->nameLength == length && std::memcmp(node->name, name, length) == 0;
  }
  return std::strcmp(node->name, name) == 0;
}

ZWB_DOMNode* ZWB_XML::findElement(char const* name, ZWB_DOMNode* parent) const {
  size_t length = std::strlen(name);
  for (ZWB_DOMNode* node = root; node; node = nextInDocument(node)) {
    if (parent != anyParent() && node->parent != parent) continue;
    if (hasName(node, name, length)) return node;
  }
  return nullptr;
}

int ZWB_XML::getElementValue(char* name, char** value, unsigned int* length, char** tagName,
                             ZWB_DOMNode* parent) {
  if (!name) return WSQL_NOT_FOUND;
  ZWB_DOMNode* node = findElement(name, parent);
  if (!node) return WSQL_NOT_FOUND;
  if (tagName) *tagName = node->name;
  if (value) {
    if (!node->value || node->valueLength == 0) return WSQL_NOT_FOUND;
    *value = node->value;
    if (length) *length = node->valueLength;
  }
  currentNode = node;
  return 0;
}

int ZWB_XML::testElement(char* name) {
  return getElementValue(name, nullptr, nullptr, nullptr, anyParent());
}

int ZWB_XML::testElementImmediate(char* name) {
  return getElementValue(name, nullptr, nullptr, nullptr, currentNode);
}

int ZWB_XML::getNodeValue(ZWB_DOMNode* node, char** value, unsigned int* length) {
  char* text = node ? node->value : nullptr;
  unsigned int size = node ? node->valueLength : 0;
  if (value) *value = text;
  if (length) *length = size;
  return text && size > 0 ? 0 : 5;
}

int ZWB_XML::getNodeValue(char** value, unsigned int* length) {
  if (!currentNode) return WSQL_NOT_FOUND;
  return getNodeValue(currentNode, value, length);
}

int ZWB_XML::getNodeTagname(char** name) {
  if (!currentNode) return WSQL_NOT_FOUND;
  if (name) *name = currentNode->name;
  return 0;
}

void ZWB_XML::resetCurrentNode() { currentNode = nullptr; }

int ZWB_XML::getAttribute(char* name, char** value) {
  if (!currentNode) return WSQL_NOT_FOUND;
  return currentNode->getAttribute(name, value);
}

int ZWB_XML::getAttributeList() {
  if (!currentNode) return WSQL_NOT_FOUND;
  currentNode->resetAttributeListIter();
  return currentNode->getAttributeCount() > 0 ? 0 : 5;
}

int ZWB_XML::getNextAttribute(char** name, char** value) {
  if (!currentNode) return WSQL_NOT_FOUND;
  return currentNode->getNextAttribute(name, value);
}

void ZWB_XML::dropArray() {
  arrayFirst_ = nullptr;
  arrayCursor_ = nullptr;
  arraySingle_ = false;
}

ZWB_DOMNode* ZWB_XML::nextInArray(ZWB_DOMNode* node) const {
  if (arraySingle_) return nullptr;
  size_t length = std::strlen(node->name);
  for (ZWB_DOMNode* next = node->nextSibling_; next; next = next->nextSibling_) {
    if (hasName(next, node->name, length)) return next;
  }
  return nullptr;
}

unsigned ZWB_XML::startArray(ZWB_DOMNode* first, bool single) {
  arrayFirst_ = first;
  arrayCursor_ = first;
  arraySingle_ = single;
  currentNode = first;
  unsigned n = 0;
  for (ZWB_DOMNode* node = first; node; node = nextInArray(node)) ++n;
  return n;
}

int ZWB_XML::getArray(char* name, unsigned int* count) {
  dropArray();
  ZWB_DOMNode* first = name ? findElement(name, anyParent()) : nullptr;
  if (!first) {
    if (count) *count = 0;
    return WSQL_NOT_FOUND;
  }
  // The document element has no siblings: the array is that element alone.
  unsigned n = startArray(first, first->parent == nullptr);
  if (count) *count = n;
  return 0;
}

int ZWB_XML::getArrayImmediate(char* name, unsigned int* count, void* parent) {
  dropArray();
  ZWB_DOMNode* parentNode = parent ? static_cast<ZWB_DOMNode*>(parent) : currentNode;
  currentNode = nullptr;
  ZWB_DOMNode* first = nullptr;
  if (parentNode && name) {
    size_t length = std::strlen(name);
    for (first = parentNode->firstChild(); first; first = first->nextSibling_) {
      if (hasName(first, name, length)) break;
    }
  }
  unsigned n = startArray(first, false);
  if (count) *count = n;
  return n > 0 ? 0 : 5;
}

int ZWB_XML::nextNode() {
  // After the last element the next step starts at the first again.
  if (arrayFirst_) arrayCursor_ = arrayCursor_ ? nextInArray(arrayCursor_) : arrayFirst_;
  currentNode = arrayCursor_;
  return currentNode ? 0 : 5;
}

ZWB_DOMNode* ZWB_XML::getFirstChild() {
  if (currentNode) {
    childParent = currentNode;
    ZWB_DOMNode* child = currentNode->getFirstChild();
    if (child) currentNode = child;
    return child;
  }
  childParent = nullptr;
  currentNode = root;
  return root;
}

ZWB_DOMNode* ZWB_XML::getNextChild() {
  if (!childParent) return nullptr;
  currentNode = childParent->getNextChild();
  return currentNode;
}

int ZWB_XML::getChild() {
  // From no position (a finished parse) the first step goes to the document element.
  ZWB_DOMNode* child = openElement ? openElement->getNextChild() : root;
  if (!child) return WSQL_NO_ROOM;
  openElement = child;
  return 0;
}

int ZWB_XML::getParent() {
  if (!openElement || !openElement->parent) return WSQL_FAULT;
  openElement = openElement->parent;
  return 0;
}

// ----- ZWB_XML: fragments and serialisation -------------------------------------------------

ZWB_XML* ZWB_XML::createFragment(ZWB_DOMNode* node) {
  if (!node) node = currentNode;
  if (!node) return nullptr;
  if (!fragmentList) fragmentList = new (std::nothrow) LinkedList(xmlFragmentDestructor);
  if (!fragmentList) return nullptr;
  auto* fragment = new (std::nothrow) ZWB_XML();
  if (!fragment) return nullptr;
  fragment->xmlLength = xmlLength;
  if (fragmentList->AppendEntry(fragment) != 0) {
    delete fragment;
    return nullptr;
  }
  fragment->dupTree(this, node);
  if (fragment->outOfMemory_ || !fragment->root) {
    fragmentList->RemoveEntry(fragment);
    return nullptr;
  }
  return fragment;
}

ZWB_XML* ZWB_XML::createChildFragment() { return createFragment(getFirstChild()); }

void ZWB_XML::dupTree(ZWB_XML*, ZWB_DOMNode* top) {
  if (!top) return;
  // Depth first without recursion, with each source node's child cursor as the position.
  auto start = [this](ZWB_DOMNode* node) {
    startXMLElement(this, node->name, node->getAttributes());
    if (node->value)
      XMLNativeCharDataHandler(this, node->value, static_cast<int>(node->valueLength));
    node->resetChildIter();
  };
  ZWB_DOMNode* node = top;
  start(node);
  while (!outOfMemory_) {
    if (ZWB_DOMNode* child = node->getNextChild()) {
      start(child);
      node = child;
      continue;
    }
    endXMLElement(this, node->name);
    if (node == top) break;
    node = node->parent;
  }
}

int ZWB_XML::extractMessage(ZWB_DOMNode* node, char** text, unsigned int* length) {
  ZWB_TRACE_FUNC("zwbxmlxp");
  std::free(xmlBuffer);
  xmlBuffer = nullptr;
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (!node) return WSQL_NOT_FOUND;
  Sink counter;
  putTree(counter, node, false, false);
  if (counter.count >= UINT32_MAX) return WSQL_NO_ROOM;
  xmlBuffer = static_cast<char*>(std::malloc(counter.count + 1));
  if (!xmlBuffer) return WSQL_NO_ROOM;
  char* cursor = xmlBuffer;
  buildXML(node, &cursor);
  *cursor = '\0';
  if (text) *text = xmlBuffer;
  if (length) *length = static_cast<unsigned>(cursor - xmlBuffer);
  if (ZWB_TRACE_ON(TRX1_STATE)) {
    // The traced copy never shows the value of a password element.
    Sink maskedCount;
    putTree(maskedCount, node, true, false);
    std::string masked(maskedCount.count, '\0');
    Sink writer;
    writer.cursor = masked.data();
    putTree(writer, node, true, false);
    ZWB_TRACE(TRX1_STATE, "XML:");
    ZWB_TRACE(TRX1_STATE, "\"%s\"", masked.c_str());
  }
  return 0;
}

int ZWB_XML::extractDocumentXML(char** text, unsigned int* length) {
  return extractMessage(root, text, length);
}

int ZWB_XML::extractChildNodeXML(char** text, unsigned int* length) {
  getFirstChild();
  return extractMessage(currentNode, text, length);
}

int ZWB_XML::buildXML(ZWB_DOMNode* node, char** cursor) {
  if (!node || !cursor || !*cursor) return WSQL_NOT_FOUND;
  ZWB_TRACE_BLOCK("zwbxmlxp");
  Sink writer;
  writer.cursor = *cursor;
  putTree(writer, node, false, ZWB_TRACE_ON(TRX1_STATE));
  *cursor = writer.cursor;
  return 0;
}

int ZWB_XML::insertTagname(ZWB_DOMNode* node, char** cursor) {
  if (!node || !cursor || !*cursor) return WSQL_NOT_FOUND;
  size_t n = std::strlen(node->name);
  std::memcpy(*cursor, node->name, n);
  *cursor += n;
  return 0;
}

int ZWB_XML::insertNodeValue(ZWB_DOMNode* node, char** cursor, bool leadingBlank) {
  if (!node || !cursor || !*cursor) return WSQL_NOT_FOUND;
  if (!node->value) return 0;
  Sink writer;
  writer.cursor = *cursor;
  if (leadingBlank) writer.put(' ');
  putValue(writer, node->value, node->valueLength);
  *cursor = writer.cursor;
  return 0;
}
