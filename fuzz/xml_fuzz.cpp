// Parses arbitrary bytes into a document, runs the queries the system relies on, and checks
// that the text extractMessage writes parses again into the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/platform/trx1.h"
#include "xml/zwbxmlxp.h"

namespace {

// The sink drops the trace text, while the mask set below keeps error tracing switched on during
// the run.
void quiet(void*, const char*) {}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "xml_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Compares the two nodes alone: name, value, number of children, and attributes in order. A
// missing value differs from an empty one, and values compare by length and bytes. The attribute
// cursors of both nodes are moved.
bool sameNode(ZWB_DOMNode* a, ZWB_DOMNode* b) {
  if (std::strcmp(a->getName(), b->getName()) != 0) return false;
  if ((a->getValue() == nullptr) != (b->getValue() == nullptr)) return false;
  if (a->getValue() && (a->getValueLength() != b->getValueLength() ||
                        std::memcmp(a->getValue(), b->getValue(), a->getValueLength()) != 0)) {
    return false;
  }
  if (a->getNumChildren() != b->getNumChildren()) return false;
  if (a->getAttributeCount() != b->getAttributeCount()) return false;
  a->resetAttributeListIter();
  b->resetAttributeListIter();
  char *an, *av, *bn, *bv;
  // The attribute counts are already equal, so running through the list of `a` covers the list of
  // `b` too.
  while (a->getNextAttribute(&an, &av) == 0) {
    if (b->getNextAttribute(&bn, &bv) != 0) return false;
    if (std::strcmp(an, bn) != 0 || std::strcmp(av, bv) != 0) return false;
  }
  return true;
}

// Walks both trees in step without recursion, using the nodes' child cursors.
bool sameTree(ZWB_DOMNode* a, ZWB_DOMNode* b) {
  ZWB_DOMNode* topA = a;
  if (!sameNode(a, b)) return false;
  a->resetChildIter();
  b->resetChildIter();
  // Each node's child cursor remembers where the walk left it, so climbing to the parent carries
  // on with the next sibling. For <a><b/><c/></a> the walk goes a, b, a, c, a and stops.
  for (;;) {
    ZWB_DOMNode* ca = a->getNextChild();
    ZWB_DOMNode* cb = b->getNextChild();
    if ((ca == nullptr) != (cb == nullptr)) return false;
    if (ca) {
      if (!sameNode(ca, cb)) return false;
      // Cursors are reset on the way down only; a reset on the way back up would visit the same
      // children forever.
      ca->resetChildIter();
      cb->resetChildIter();
      a = ca;
      b = cb;
      continue;
    }
    // This test comes before getParent, so the walk never leaves the subtree it was given, even
    // when that node has a parent.
    if (a == topA) return true;
    a = a->getParent();
    b = b->getParent();
  }
}

std::string extract(ZWB_XML& doc, ZWB_DOMNode* node) {
  char* text = nullptr;
  unsigned length = 0;
  if (doc.extractMessage(node, &text, &length) != 0) fail("extractMessage failed", "");
  // Equal lengths prove that the text holds no zero byte before its end and is terminated where
  // the reported length says.
  if (std::strlen(text) != length) fail("extractMessage length differs", text);
  return std::string(text, length);
}

void queries(ZWB_XML& doc) {
  ZWB_DOMNode* root = doc.getFirstChild();
  if (!root) return;
  ZWB_DOMNode* first = doc.getFirstChild();
  char* name = first ? first->getName() : root->getName();
  unsigned count = 0;
  if (doc.getArray(name, &count) == 0) {
    unsigned steps = 0;
    while (doc.nextNode() == 0) ++steps;
    // The count includes the match getArray stands on, so a count of 3 must allow exactly two
    // successful steps.
    if (steps + 1 != count) fail("nextNode steps differ from the array count", name);
  }
  doc.resetCurrentNode();
  doc.getFirstChild();
  for (ZWB_DOMNode* c = doc.getFirstChild(); c; c = doc.getNextChild()) {
    char* value = nullptr;
    doc.getAttribute(const_cast<char*>("a"), &value);
    if (doc.getAttributeList() == 0) {
      char *n, *v;
      while (doc.getNextAttribute(&n, &v) == 0) {
        // Listing and lookup must agree: a name the attribute list yields has to be found by
        // getAttribute on the same current node.
        if (doc.getAttribute(n, &value) != 0) fail("getAttribute misses a listed attribute", n);
      }
    }
  }
  char* value = nullptr;
  unsigned length = 0;
  char* tag = nullptr;
  // The results of these last two calls are not checked; they run only so that a crash or memory
  // error in them shows up.
  doc.getElementValue(name, &value, &length, &tag);
  doc.getArrayImmediate(name, &count, root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetSink(quiet, nullptr);
  TRX1_SetMask(TRX1_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  {
    // Under small bounds the parse either succeeds within them or fails with a parse error.
    ZWB_XML bounded;
    // parseMessage takes a writable buffer, so the bounded run gets its own copy and the full
    // parse below still sees the input as it came.
    std::string copy = input;
    const ZWB_XMLLimits small{3, 12, 2};
    if (bounded.parseMessage(copy.data(), static_cast<unsigned>(size), small) != 0) {
      if (!bounded.getParseError()) fail("bounded parse failed without error text", "");
    } else if (bounded.getRoot()) {
      queries(bounded);
    }
  }
  auto* doc = new ZWB_XML();
  if (doc->parseMessage(input.data(), static_cast<unsigned>(size)) != 0) {
    if (!doc->getParseError()) fail("failed parse without error text", "");
    delete doc;
    return 0;
  }
  // Unlike the bounded run, which accepts success without a root, the full parse must deliver a
  // tree whenever it returns 0.
  if (!doc->getRoot()) fail("parse succeeded without a tree", "");
  queries(*doc);

  // The input itself is not compared with the written text, since different spellings can give one
  // tree. The checks are that the text parses back to the same tree and that writing that tree
  // again gives the same text.
  std::string text = extract(*doc, doc->getRoot());
  ZWB_XML again;
  if (again.parseMessage(text.data(), static_cast<unsigned>(text.size())) != 0) {
    fail("written text does not parse", text);
  }
  if (!sameTree(doc->getRoot(), again.getRoot())) fail("round trip changed the tree", text);
  if (extract(again, again.getRoot()) != text) fail("second writing differs", text);

  // The queries moved the current node; without the reset the fragment could start somewhere below
  // the root and differ from the whole tree.
  doc->resetCurrentNode();
  ZWB_XML* whole = doc->createChildFragment();
  if (!whole || !sameTree(doc->getRoot(), whole->getRoot())) fail("fragment differs", text);
  if (ZWB_DOMNode* child = doc->getRoot()->getFirstChild()) {
    ZWB_XML* part = doc->createFragment(child);
    if (!part || extract(*part, part->getRoot()) != extract(*doc, child)) {
      fail("fragment text differs", text);
    }
  }
  delete doc;  // deletes the fragments too
  return 0;
}
