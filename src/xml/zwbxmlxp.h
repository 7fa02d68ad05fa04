// XML document model: a tree built from the events of the SAX1_ parser, stateful queries by
// element name, copies of subtrees (fragments), and serialisation of subtrees back to text.
//
// Ownership: a ZWB_XML owns every node, attribute, fragment and text it hands out (names,
// values, getParseError, the text of extractMessage). Callers never free or modify them (nodes
// of one document may share the text of a name or of an attribute value) and must not use them
// after the document is deleted.
// Thread-safety: a document, with its fragments, is used by one thread at a time; its cursors
// (and each node's child and attribute cursors) are shared state. Distinct documents are
// independent. initializeXML and terminateXML are safe from any thread.
//
// Serialisation escapes markup so that every text extractMessage writes parses again into the
// same tree: "&", "<" and ">" in values become "&amp;", "&lt;", "&gt;"; "&", "<" and "\"" in
// attribute values become "&amp;", "&lt;", "&quot;" (and tab, line feed, carriage return become
// character references, which the parser would otherwise turn into blanks). A value whose
// escaped form would leave a blank-only run between references (only a CDATA section can give
// such a value; the parser drops blank-only pieces) is written as CDATA sections instead.
// Peers that receive forwarded XML (route and compound requests) rely on this.
#ifndef ZWB_XML_ZWBXMLXP_H_
#define ZWB_XML_ZWBXMLXP_H_

#include <cstdint>
#include <string>

#include "foundation/zwblst.h"

struct XML_ParserStruct;
struct ZWB_XMLArena;

// One attribute of an element, chained to the element's next attribute. It lives with its
// element (in the document's storage, or in one heap block with its texts for a free-standing
// node) and is never freed on its own.
class ZWB_XMLAttribute {
 public:
  ZWB_XMLAttribute(const ZWB_XMLAttribute&) = delete;
  ZWB_XMLAttribute& operator=(const ZWB_XMLAttribute&) = delete;

  char* getName() const { return name; }
  char* getValue() const { return value; }
  // The element's next attribute in document order, or null.
  ZWB_XMLAttribute* getNext() const { return next; }

 private:
  friend class ZWB_DOMNode;
  ZWB_XMLAttribute(char* name, char* value) : name(name), value(value) {}

  ZWB_XMLAttribute* next = nullptr;
  char* name;
  char* value;
};

// One element of a tree. The node owns its name, value and attributes; it does not own its
// children (the document does). The child and attribute cursors live with the node and are
// shared by every walk over it: a walk started on a node restarts any other walk over it.
class ZWB_DOMNode {
 public:
  // A free-standing node (not part of a document): copies the name and the attribute name and
  // value pairs (stopping at the first pair with a null member).
  ZWB_DOMNode(char* name, char** attributes);
  // The same with a chain of attributes to copy, in order (null for none).
  ZWB_DOMNode(char* name, const ZWB_XMLAttribute* attributes);
  ~ZWB_DOMNode();
  ZWB_DOMNode(const ZWB_DOMNode&) = delete;
  ZWB_DOMNode& operator=(const ZWB_DOMNode&) = delete;

  // Appends a piece of character data to the value. A piece made only of blanks, tabs, line
  // feeds and carriage returns is dropped. When memory runs out the piece is lost and the old
  // value kept.
  void setValue(char* data, int length);
  void setNativeValue(char* data, int length);
  // Appends a child after the node's last child; returns 0, or 2 for a null child or when
  // memory runs out.
  int addChild(ZWB_DOMNode* child);
  void setParent(ZWB_DOMNode* parent);

  char* getName() { return name; }
  uint16_t getNameLength() { return nameLength; }
  char* getValue() { return value; }  // null when there is no value
  uint32_t getValueLength() { return valueLength; }
  ZWB_DOMNode* getParent() { return parent; }
  // Counts are returned as int, so that large documents do not wrap. Both walk the node's
  // children or attributes.
  int getNumChildren();
  int getAttributeCount();

  // Child cursor: getFirstChild resets it and returns the first child; getNextChild returns
  // the next one (the first on a fresh or reset cursor). Null at the end.
  ZWB_DOMNode* getFirstChild();
  ZWB_DOMNode* getNextChild();
  void resetChildIter();
  void resetAttributeListIter();
  // The value of the first attribute with exactly this name: 0, or 5 (output untouched).
  // Uses a cursor of its own; the node's attribute cursor is not moved.
  int getAttribute(char* name, char** value);
  // The next attribute from the node's attribute cursor: 0, or 5 at the end (the pass after
  // that starts again at the first attribute).
  int getNextAttribute(char** name, char** value);

  // The node's first attribute (the others follow through getNext), or null when it has none.
  ZWB_XMLAttribute* getAttributes() { return attributes_ ? attributes_->first : nullptr; }

 private:
  friend class ZWB_XML;
  // Children are chained through the nodes (next sibling); a node that has children keeps
  // this block beside it, so a leaf pays one null pointer for its child list. The child cursor
  // is the child last returned by getNextChild; null begins a new pass at the first child.
  struct Children {
    ZWB_DOMNode* first;
    ZWB_DOMNode* last;
    ZWB_DOMNode* cursor;
  };
  // The attributes of a node that has any, in one block with the chain that follows it. The
  // cursor is the attribute last returned by getNextAttribute, as for children.
  struct AttributeList {
    ZWB_XMLAttribute* first;
    ZWB_XMLAttribute* cursor;
  };
  // Where the node's parts live: a document's node keeps itself, its name, attributes, child
  // block and short values in the document's arena (a long value, and a child block made by
  // addChild, on the heap); a free-standing node keeps everything on the heap.
  enum : uint8_t {
    kInArena = 1,
    kChildrenInArena = 2,
    kValueInArena = 8,
  };
  ZWB_DOMNode(ZWB_XMLArena* arena, char const* name, char** attributes);
  ZWB_DOMNode(ZWB_XMLArena* arena, char const* name, const ZWB_XMLAttribute* attributes);
  void initName(ZWB_XMLArena* arena, char const* text);
  // Copies `count` attributes (null arena: on the heap), taken from the name and value pairs
  // when `pairs` is given, else from the chain: 0, or 2 without memory.
  int initAttributes(ZWB_XMLArena* arena, char const* const* pairs, const ZWB_XMLAttribute* chain,
                     size_t count);
  // Appends a child (null arena: its child block on the heap): 0, or 2 without memory.
  int linkChild(ZWB_XMLArena* arena, ZWB_DOMNode* child);
  // Appends a piece of text (null arena: on the heap); a piece made only of blanks is dropped
  // unless `keepBlank`. True when the value changed.
  bool appendValue(ZWB_XMLArena* arena, char const* data, int length, bool keepBlank = false);
  void traceValue();
  ZWB_DOMNode* firstChild() const { return children_ ? children_->first : nullptr; }
  // Frees what a node of a document keeps on the heap (a long value, a child block made by
  // addChild); the rest goes with the arena.
  void releaseHeapParts();

  // Six pointers and the lengths: the tree costs one such block per element, plus its value
  // text, and the blocks of its children and attributes where it has any; names are shared
  // within a document. Document order is the tree's pre-order, so it needs no chain of its own.
  char* name;
  char* value;
  ZWB_DOMNode* parent;
  ZWB_DOMNode* nextSibling_ = nullptr;
  Children* children_ = nullptr;
  AttributeList* attributes_ = nullptr;
  uint32_t valueLength;
  uint16_t nameLength;
  uint8_t flags_;
};

// Bounds of a parsed document, checked while it is parsed: nesting depth, elements in all,
// attributes on one element. A document past a bound fails with status 6 and the parse error
// "L:C: document too deep", "L:C: too many elements" or "L:C: too many attributes on one
// element" (each followed by the bound). Trees copied from a parsed document are not checked
// again.
struct ZWB_XMLLimits {
  static constexpr uint32_t kDefaultDepth = 256;         // ZWB_XML_MAX_DEPTH
  static constexpr uint32_t kDefaultElements = 1000000;  // ZWB_XML_MAX_ELEMENTS
  static constexpr uint32_t kDefaultAttributes = 1024;   // ZWB_XML_MAX_ATTRIBUTES
  uint32_t depth = kDefaultDepth;
  uint32_t elements = kDefaultElements;
  uint32_t attributes = kDefaultAttributes;

  // The bounds configured in the environment (a value that is not a positive number keeps
  // the default). parseMessage without bounds uses the ones ZWB_XML::initializeXML read last.
  static ZWB_XMLLimits fromEnvironment();
};

// A parsed document: the tree, its cursors, its fragments and the texts it hands out.
// Create, parseMessage once, query, optionally copy or serialise, delete.
class ZWB_XML {
 public:
  ZWB_XML();
  virtual ~ZWB_XML();
  ZWB_XML(const ZWB_XML&) = delete;
  ZWB_XML& operator=(const ZWB_XML&) = delete;

  // The parent value that means "any parent" in getElementValue.
  static ZWB_DOMNode* anyParent() { return reinterpret_cast<ZWB_DOMNode*>(~uintptr_t{0}); }

  // --- Parsing ---
  // Builds the tree from `length` bytes of `text` under the configured bounds (see
  // initializeXML). Returns 0, or 6 on any parse error (then getParseError holds the text;
  // nodes built before the error stay and die with the document).
  [[nodiscard]] int parseMessage(char* text, unsigned int length);
  // The same under the given bounds.
  [[nodiscard]] int parseMessage(char* text, unsigned int length, const ZWB_XMLLimits& limits);
  // The text of the last parse error, or null.
  char* getParseError() { return parseError; }
  // The document element's tag name, or null before any element.
  char* getRootName() { return rootName; }
  void setRootName(char* name);
  void setXMLLength(int length);

  // Handlers of the parser; the first argument is the document.
  static void startXMLElement(void* document, char const* name, char const** attributes);
  static void startXMLElement(void* document, char const* name, const ZWB_XMLAttribute* attributes);
  static void endXMLElement(void* document, char const* name);
  static void XMLCharDataHandler(void* document, char const* data, int length);
  static void XMLNativeCharDataHandler(void* document, char const* data, int length);

  // Building steps called by the handlers.
  void addElement(char* name, char** attributes);
  void addElement(char* name, const ZWB_XMLAttribute* attributes);
  void closeElement();
  void endTextRun();
  void setElementValue(char* data, int length);
  void setNativeElementValue(char* data, int length);

  void reportXMLParserError(XML_ParserStruct* parser);
  void reportXMLIncompleteError(XML_ParserStruct* parser, char* tagName);

  // Ends a node (a document's node frees only what it keeps on the heap, a free-standing one
  // is deleted) or deletes a fragment; each ignores null.
  static void xmlElementDestructor(void* node);
  static void xmlFragmentDestructor(void* document);

  // Process-wide hooks for service start and stop; both return 0. initializeXML reads the
  // bounds of parseMessage from the environment (a process that never calls it reads them at
  // its first parse); a later call takes up a changed environment.
  static int initializeXML();
  static int terminateXML();

  // --- Navigation and values (0 found, 5 not found or empty) ---
  // The first element in document order named exactly `name` whose parent is `parent`
  // (anyParent() for any parent, null for the document element only). With `value`, success
  // needs a non-empty value, returned with its length. `tagName` receives the name of the
  // element found, even when the result is 5 because its value is empty. On success the
  // element becomes the current node.
  int getElementValue(char* name, char** value, unsigned int* length, char** tagName = nullptr,
                      ZWB_DOMNode* parent = anyParent());
  // An element of that name anywhere; it becomes current.
  int testElement(char* name);
  // A child of the current node with that name; it becomes current.
  int testElementImmediate(char* name);
  // The node's value and length (written in any case); 0 when present and non-empty.
  int getNodeValue(ZWB_DOMNode* node, char** value, unsigned int* length);
  // The same for the current node; 5 without one.
  int getNodeValue(char** value, unsigned int* length);
  int getNodeTagname(char** name);
  void resetCurrentNode();

  // Attributes of the current node (5 without one). getAttribute does not move the node's
  // attribute cursor; getAttributeList resets it (0 when there is at least one attribute).
  int getAttribute(char* name, char** value);
  int getAttributeList();
  int getNextAttribute(char** name, char** value);

  // Arrays: the first element named `name` anywhere and its same-named siblings, in order.
  // The first becomes current. Returns 0, or 5 (none; count 0).
  int getArray(char* name, unsigned int* count);
  // The children named `name` of `parent` (of the current node when null). 0 or 5.
  int getArrayImmediate(char* name, unsigned int* count, void* parent = nullptr);
  // The next element of the array becomes current: 0, or 5 after the last (current is null).
  int nextNode();

  // With a current node: its first child (null, current unchanged, when it has none), and the
  // node's children become the walk of getNextChild. Without: the document element.
  ZWB_DOMNode* getFirstChild();
  // The next child of the walk started by getFirstChild; null at the end (current is null).
  ZWB_DOMNode* getNextChild();
  // Move the building cursor (openElement) to the next child of its node (0, or 7) or to its
  // parent (0, or 8 at the top). The current node is not moved.
  int getChild();
  int getParent();

  // --- Fragments and serialisation ---
  // A copy of the subtree at `node` (at the current node when null) as a new document owned by
  // this one (deleted with it); null when there is neither node or memory runs out.
  ZWB_XML* createFragment(ZWB_DOMNode* node = nullptr);
  // createFragment(getFirstChild()).
  ZWB_XML* createChildFragment();
  // Copies the subtree at `node` of `source` into this document.
  void dupTree(ZWB_XML* source, ZWB_DOMNode* node);
  // Writes the subtree at `node` as one line of XML (no declaration). The text is owned by the
  // document and replaced by the next call. Returns 0, 5 for a null node, 7 without memory.
  int extractMessage(ZWB_DOMNode* node, char** text, unsigned int* length);
  int extractDocumentXML(char** text, unsigned int* length);
  // getFirstChild(), then extractMessage of the current node that results.
  int extractChildNodeXML(char** text, unsigned int* length);
  // The writers: each writes at *cursor and advances it. The buffer must be large enough.
  int buildXML(ZWB_DOMNode* node, char** cursor);
  int insertTagname(ZWB_DOMNode* node, char** cursor);
  int insertNodeValue(ZWB_DOMNode* node, char** cursor, bool leadingBlank);

  // The tree's document element, or null.
  ZWB_DOMNode* getRoot() { return root; }
  // The next element in document order (the tree's pre-order) after `node`, or null. Moves no
  // cursor.
  static ZWB_DOMNode* nextInDocument(ZWB_DOMNode* node);
  ZWB_DOMNode* getCurrentNode() { return currentNode; }

 private:
  void dropArray();
  // Makes `first` (null: none) the array's first element and the current node; returns the
  // number of elements. A `single` array is that element alone.
  unsigned startArray(ZWB_DOMNode* first, bool single);
  // The element of the array after `node`, or null.
  ZWB_DOMNode* nextInArray(ZWB_DOMNode* node) const;
  // Whether the node's name is `name`, of `length` bytes.
  static bool hasName(const ZWB_DOMNode* node, char const* name, size_t length);
  // The first element in document order named `name` under `parent` (as for
  // getElementValue), or null.
  ZWB_DOMNode* findElement(char const* name, ZWB_DOMNode* parent) const;
  void setParseError(char const* text);
  void traceError(char const* text);
  // Links a new element under the open element (or after the top-level ones); false (and the
  // parse stopped) when memory runs out.
  bool linkElement(ZWB_DOMNode* node);
  // Stops the parse at a bound; `what` names it in the parse error.
  void refuseLimit(char const* what, uint32_t bound);

  ZWB_DOMNode* root;
  ZWB_DOMNode* lastElement;
  ZWB_DOMNode* openElement;
  ZWB_DOMNode* currentNode;
  ZWB_DOMNode* childParent;
  char* rootName;
  LinkedList* fragmentList;  // made by the first createFragment
  // The array of getArray: its first element and the one returned last (null after the
  // last); the others are same-named siblings of the first unless arraySingle_.
  ZWB_DOMNode* arrayFirst_ = nullptr;
  ZWB_DOMNode* arrayCursor_ = nullptr;
  bool arraySingle_ = false;
  char* xmlBuffer;
  char* parseError;
  uint32_t xmlLength;
  ZWB_XMLArena* arena_;       // storage of the document's nodes, names and short values
  XML_ParserStruct* parser_;  // the parser while parseMessage runs, else null
  bool outOfMemory_;          // an allocation failed while the tree was being built
  // Blank pieces inside a text: the parser hands a line break of "a\nb" over as a piece of
  // its own. Such a piece is held here and kept when more text of the same run follows,
  // so multi-line values (statements, situation formulas) keep their line breaks; blanks
  // between elements and at the end of a text are still dropped.
  std::string pendingBlank_;
  bool textRun_ = false;  // the last parser event was text of lastElement
  ZWB_XMLLimits limits_;
  uint32_t depth_ = 0;           // elements open while parsing
  uint32_t parsedElements_ = 0;  // elements started by the parser
  std::string limitError_;       // the parse error of a bound that stopped the parser
  bool parsed_ = false;          // made by parseMessage (not a fragment)
  static constexpr uint32_t kTrimAfterBytes = 1u << 20;
  static constexpr uint32_t kParsePiece = 64u << 10;  // bytes handed to the parser at once
};

#endif  // ZWB_XML_ZWBXMLXP_H_
