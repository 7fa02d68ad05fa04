// SOAP method parsing: finds the method element of a SOAP request, reads every element the
// method understands into the parsed request record, and the required-element checks that
// the SOAP entry applies before the method setup.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"
#include "parse/zwbprsst.h"
#include "xml/zwbxmlxp.h"

using namespace zwbprs;

namespace {

// Tags and constant texts that the record points at; nobody writes into them.
char kNodeList[] = "NODELIST";
char kSitName[] = "SITNAME";
char kResults[] = "RESULTS";
char kLclTmStmp[] = "LCLTMSTMP";
char kObjName[] = "OBJNAME";
char kOriginNode[] = "ORIGINNODE";
char kNodel[] = "NODEL";
char kAtomize[] = "ATOMIZE";
char kObjClass[] = "OBJCLASS";
char kType[] = "TYPE";
// ReadType uses the policy class for the text "policy" in any case, and this class for every other
// text.
char kSituationClass[] = "5140";
char kPolicyClass[] = "5130";
char kTypeSampled[] = "0";
char kTypePure[] = "1";
char kTypeMeta[] = "2";
char kEquals[] = "=";
char kEmpty[] = "";
// Item puts these tags in the attribute slot of a filter entry, so method data counts against
// WSQL_MAX_FILTERS together with real filters.
char kItemName[] = "name";
char kItemData[] = "data";
char kItemSeverity[] = "severity";
char kItemCategory[] = "category";
char kItemOverrides[] = "overrides";
char kKeyName[] = "keyname";
char kKeyValue[] = "keyvalue";
char kThresholdName[] = "thresholdname";
char kThresholdValue[] = "thresholdvalue";
char kThresholdDefault[] = "thresholddefault";

// Every element name the methods read. The SOAP parse finds the first element of each of
// these names in one walk of the document, instead of walking it once per name.
constexpr std::string_view kTags[] = {"table",
                                      "object",
                                      "results",
                                      "timestamp",
                                      "intv",
                                      "targets",
                                      "target",
                                      "parma",
                                      "filter",
                                      "afilter",
                                      "hub",
                                      "name",
                                      "source",
                                      "xsl",
                                      "history",
                                      "action",
                                      "column",
                                      "attribute",
                                      "sql",
                                      "thrunode",
                                      "data",
                                      "expire",
                                      "row",
                                      "severity",
                                      "category",
                                      "item",
                                      "type",
                                      "userid",
                                      "password",
                                      "PersistRequest",
                                      "handle",
                                      "overrides",
                                      "keyname",
                                      "keyvalue",
                                      "thresholdname",
                                      "thresholdvalue",
                                      "thresholddefault"};
constexpr size_t kTagCount = std::size(kTags);

// A name of kTags, resolved when the program is built: a name missing from the table does
// not compile.
struct TagName {
  // The conversion is implicit so that callers can write Text("table") with a plain literal and
  // still get an index fixed at build time.
  consteval TagName(const char* tag) : index(IndexOf(tag)) {}  // NOLINT: converts literals
  // The pointer is usable as a terminated string because each view in kTags covers a whole
  // literal.
  const char* text() const { return kTags[index].data(); }
  size_t index;

 private:
  static consteval size_t IndexOf(std::string_view tag) {
    for (size_t i = 0; i < kTagCount; ++i) {
      if (kTags[i] == tag) return i;
    }
    // Reaching a throw during constant evaluation is a compile error, which is how a misspelled
    // name is caught.
    throw "element name missing from kTags";
  }
};

// The first element in document order of each name of kTags.
class FirstElements {
 public:
  // Names are compared with case, so "Table" is not found as "table". The stored nodes belong to
  // the document; earlier finds are not cleared, so an object serves one document.
  void Index(ZWB_XML* doc) {
    for (ZWB_DOMNode* node = doc->getRoot(); node; node = ZWB_XML::nextInDocument(node)) {
      std::string_view name(node->getName(), node->getNameLength());
      for (size_t i = 0; i < kTagCount; ++i) {
        if (kTags[i] == name) {
          // Later elements of the same name are passed over here; ForEachText reaches them through
          // the document's own array calls.
          if (found_[i] == nullptr) found_[i] = node;
          break;
        }
      }
    }
  }
  ZWB_DOMNode* Find(TagName tag) const { return found_[tag.index]; }

 private:
  ZWB_DOMNode* found_[kTagCount] = {};
};

// Ties one thresholds element to its item tag and to the bit that CheckRequired tests later.
struct ThresholdRow {
  char* tag;     // the item's tag in the record
  TagName name;  // the element read
  uint32_t bit;
  bool splits;  // an object.attribute value gives its object to `table`
};

// ReadThresholds goes through the rows in this order, so the items land in the filters in this
// order, whatever their order in the document.
const ThresholdRow kThresholdRows[] = {
    {kKeyName, "keyname", WSQL_ELEM_KEYNAME, true},
    {kKeyValue, "keyvalue", WSQL_ELEM_KEYVALUE, false},
    {kThresholdName, "thresholdname", WSQL_ELEM_THRESHOLDNAME, true},
    {kThresholdValue, "thresholdvalue", WSQL_ELEM_THRESHOLDVALUE, false},
    {kThresholdDefault, "thresholddefault", WSQL_ELEM_THRESHOLDDEFAULT, false},
};

// Adapts a constant name to the document calls, which take a non-const pointer.
char* Tag(const char* tag) { return const_cast<char*>(tag); }

// Reads one request into one record. The record mostly keeps the text pointers that the document
// hands out, so the document must outlive the use of the record; userid and password are copied.
// Some texts are split in place by writing a terminator into them, so a text must not be read
// again as a whole afterwards.
class SoapParser {
 public:
  SoapParser(WSQL_HttpServer* server, WSQL_Request_t* record, char** action, ZWB_XML* doc,
             WSQL_ParseFault* fault)
      : server_(server), r_(record), action_(action), doc_(doc), fault_(fault) {}

  int Parse(char* body, unsigned long length);

 private:
  bool Status() const { return (r_->methods & WSQL_QX_STATUS_METHODS) != 0; }
  bool Activation() const { return (r_->methods & WSQL_QX_ACTIVATION_METHODS) != 0; }
  bool Is(uint32_t method) const { return (r_->methods & method) != 0; }
  // Keeps the first failure. The Read methods do not stop each other, so later elements are still
  // read after a failure and Parse returns the status at the end.
  void Fail(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends column and value; a full array is traced and fails the request.
  void Column(char* column, char* value);
  // Appends column and value of the status-method defaults; a full array drops it.
  void QuietColumn(char* column, char* value) { AddColumnValue(r_, column, value); }
  // Appends an item of method data; returns false when the filters are full.
  bool Item(char* tag, char* value) { return AddFilter(r_, tag, nullptr, value, 0); }

  // The text of the first element named `tag` anywhere in the document; null when there is
  // none or its text is empty.
  char* Text(TagName tag) const;
  // Calls `each(text)` for the non-empty texts of the first element named `tag` and its
  // same-named siblings, in order, until it returns false. Returns false when there is no
  // such element.
  template <class Each>
  bool ForEachText(TagName tag, Each each);

  void FindMethod();
  void ReadElements();
  void ReadTargets();
  void ReadParma();
  void ReadFilters();
  void ReadName(char* text);
  void ReadAction();
  void ReadColumns();
  void ReadData();
  void ReadRow();
  void ReadType(char* text);
  void ReadIdentity();
  void ReadThresholds();

  WSQL_HttpServer* server_;
  WSQL_Request_t* r_;
  char** action_;
  ZWB_XML* doc_;
  WSQL_ParseFault* fault_;
  FirstElements first_;  // made by ReadElements
  int status_ = 0;
};

void SoapParser::Column(char* column, char* value) {
  ZWB_TRACE_BLOCK("zwbprs");
  if (!AddColumnValue(r_, column, value)) {
    ZWB_TRACE(TRX1_ERROR, "Request %s has too many column values.", PathInfo(server_));
    Fail(WSQL_PARSE_REFUSED);
  }
}

// Only the first element of the name counts: if it is empty the result is null, even when a later
// one has text.
char* SoapParser::Text(TagName tag) const {
  ZWB_DOMNode* node = first_.Find(tag);
  if (node == nullptr) return nullptr;
  char* value = node->getValue();
  if (value == nullptr || node->getValueLength() == 0 || value[0] == '\0') return nullptr;
  return value;
}

// The result tells that the element exists, not that a text was delivered: it is true for elements
// that are all empty and also when `each` stopped the loop. ReadFilters and ReadColumns choose
// between two element names by it.
template <class Each>
bool SoapParser::ForEachText(TagName tag, Each each) {
  // The index answers for an absent name without another search of the document.
  if (first_.Find(tag) == nullptr) return false;
  unsigned int count = 0;
  if (doc_->getArray(Tag(tag.text()), &count) != 0 || count == 0) return false;
  do {
    char* value = nullptr;
    unsigned int length = 0;
    if (doc_->getNodeValue(&value, &length) == 0 && value != nullptr && value[0] != '\0') {
      if (!each(value)) break;
    }
  } while (doc_->nextNode() == 0);
  return true;
}

// Goes from the document to the method element, records the method, then reads its elements. With
// a null body nothing is parsed and the document is used as it stands. A result of 0 does not
// prove that a method was found; in that case `action` is left untouched.
int SoapParser::Parse(char* body, unsigned long length) {
  ZWB_TRACE_BLOCK("zwbprs");
  if (body != nullptr) {
    int rc = doc_->parseMessage(body, static_cast<unsigned int>(length));
    if (rc != 0) {
      char trace[48];
      std::snprintf(trace, sizeof trace, "xmlParserStatus:  %d\n", rc);
      return fault_->Client(WSQL_PARSE_REFUSED, "XML parse error", doc_->getParseError(), trace);
    }
  }
  // The child calls below move the document's current node, so the search has to start from a
  // reset position.
  doc_->resetCurrentNode();
  const char* root = doc_->getRootName();
  ZWB_DOMNode* candidate = nullptr;
  // The prefix is compared literally. A root with any other name takes the other branch, where the
  // root itself is the first candidate.
  if (root != nullptr && std::strcmp(root, "SOAP-ENV:Envelope") == 0) {
    doc_->getFirstChild();  // the envelope becomes current
    if (doc_->testElementImmediate(Tag("SOAP-ENV:Body")) != 0) {
      return fault_->Client(WSQL_PARSE_REFUSED, "Invalid SOAP message");
    }
    candidate = doc_->getFirstChild();
  } else {
    candidate = doc_->getFirstChild();
  }
  const WSQL_MethodEntry* method = nullptr;
  // Each miss goes on to the next first child, so the search follows one line downwards and does
  // not try siblings. A method wrapped in unknown elements is found if it comes first inside each
  // of them.
  while (candidate != nullptr) {
    method = WSQL_FindMethod(candidate->getName());
    if (method != nullptr) break;
    candidate = doc_->getFirstChild();
  }
  // Without a method nothing is read: the entry refuses the request anyway.
  if (method == nullptr) return 0;
  *action_ = method->action;
  r_->methods |= method->code;
  r_->options |= WSQL_OPT_SOAP;

  char* value = nullptr;
  // The attribute counts only with the value "yes", in any case, while a PersistRequest element
  // read later counts by its mere presence.
  if (candidate->getAttribute(Tag("persist"), &value) == 0 && value != nullptr &&
      WSQL_CaseCompare(value, "yes") == 0) {
    r_->elements |= WSQL_ELEM_PERSIST;
  }
  value = nullptr;
  // A non-empty "handle" element read later replaces this value.
  if (candidate->getAttribute(Tag("handle"), &value) == 0 && value != nullptr) {
    r_->handle = value;
  }
  // For a compound method the record holds just the method, its options and these attributes; the
  // elements inside it are not read into this record.
  if (Is(WSQL_QX_COMPOUND_METHODS)) return 0;
  ReadElements();
  return status_;
}

// The order matters. The index must exist before any Text call. Table and object come before
// columns and thresholds, which take a table from a dotted name only when none is set. The action
// comes before the columns, which are read only for a start action.
void SoapParser::ReadElements() {
  first_.Index(doc_);
  char* text = nullptr;
  if ((text = Text("table")) != nullptr) {
    r_->table = text;
    r_->elements &= ~WSQL_ELEM_OBJECT;
  }
  // When both elements are given, object wins because it is read second, and the bit always
  // matches the name that was kept.
  if ((text = Text("object")) != nullptr) {
    r_->table = text;
    r_->elements |= WSQL_ELEM_OBJECT;
  }
  if ((text = Text("results")) != nullptr) {
    r_->elements |= WSQL_ELEM_RESULTS;
    // For the status methods the text is a column value; for the others it only matters when it
    // says "parse".
    if (Status()) {
      QuietColumn(kResults, text);
    } else if (WSQL_CaseCompare(text, "parse") == 0) {
      r_->parseResults = 1;
    }
  }
  if ((text = Text("timestamp")) != nullptr) {
    r_->elements |= WSQL_ELEM_TIMESTAMP;
    if (Status()) QuietColumn(kLclTmStmp, text);
  }
  // A text that does not start with a number gives the interval 0.
  if ((text = Text("intv")) != nullptr) r_->interval = std::atoi(text);
  ReadTargets();
  ReadParma();
  ReadFilters();
  if ((text = Text("hub")) != nullptr) r_->hub = text;
  if ((text = Text("name")) != nullptr) ReadName(text);
  // The same element feeds a different column per method group. For other methods, QX_Alert's
  // check included, the bit alone tells that a source was given, unless the method is in one of
  // these groups.
  if ((text = Text("source")) != nullptr) {
    r_->elements |= WSQL_ELEM_SOURCE;
    if (Status()) {
      Column(kOriginNode, text);
    } else if (Activation()) {
      Column(kNodel, text);
    }
  }
  if ((text = Text("xsl")) != nullptr) server_->addXSLReference(text);
  // Only the first letter decides: "Y", "yes" and "Yes" turn history on, any other text leaves the
  // field as it was.
  if ((text = Text("history")) != nullptr && (text[0] == 'Y' || text[0] == 'y')) {
    r_->history = 1;
  }
  ReadAction();
  ReadColumns();
  if ((text = Text("sql")) != nullptr) r_->sql = text;
  if ((text = Text("thrunode")) != nullptr) r_->thrunode = text;
  ReadData();
  if ((text = Text("expire")) != nullptr) r_->expire = text;
  ReadRow();
  // Both elements are ignored for the other methods, and their bits stay off.
  if (Is(WSQL_QX_WTO)) {
    if ((text = Text("severity")) != nullptr) {
      r_->elements |= WSQL_ELEM_SEVERITY;
      Item(kItemSeverity, text);
    }
    if ((text = Text("category")) != nullptr) {
      r_->elements |= WSQL_ELEM_CATEGORY;
      Item(kItemCategory, text);
    }
  }
  if ((text = Text("item")) != nullptr) {
    r_->elements |= WSQL_ELEM_ITEM;
    if (Status()) QuietColumn(kAtomize, text);
  }
  if ((text = Text("type")) != nullptr) ReadType(text);
  ReadIdentity();
  if (first_.Find("PersistRequest") != nullptr) r_->elements |= WSQL_ELEM_PERSIST;
  if ((text = Text("handle")) != nullptr) r_->handle = text;
  if (Is(WSQL_QX_THRESHOLDS)) ReadThresholds();
}

void SoapParser::ReadTargets() {
  ZWB_TRACE_BLOCK("zwbprs");
  char* text = Text("targets");
  // "target" is read only when "targets" is missing or empty, so one request adds at most one
  // NODELIST pair here.
  if (text == nullptr) text = Text("target");
  if (text == nullptr) return;
  r_->elements |= WSQL_ELEM_TARGET;
  r_->target = text;
  if (!AddParma(r_, kNodeList, text)) {
    ZWB_TRACE(TRX1_ERROR, "Request %s has too many parma settings.", PathInfo(server_));
    Fail(WSQL_PARSE_REFUSED);
    return;
  }
  // The comparison is exact: "*ALL" sets the option, "*all" is kept as an ordinary target text.
  if (Is(WSQL_QX_GET) && std::strcmp(text, "*ALL") == 0) r_->options |= WSQL_OPT_ALL_TARGETS;
}

void SoapParser::ReadParma() {
  ZWB_TRACE_BLOCK("zwbprs");
  ForEachText("parma", [&](char* text) {
    // Room is checked before the text is split, so the AddParma call below need not be tested. A
    // target has already used one of the WSQL_MAX_PARMA places.
    if (r_->parmaCount >= WSQL_MAX_PARMA) {
      ZWB_TRACE(TRX1_ERROR, "Request %s has too many parma settings.", PathInfo(server_));
      Fail(WSQL_PARSE_REFUSED);
      return false;
    }
    // The first semicolon splits the text: "A;B;C" becomes the name "A" with the value "B;C". A
    // text without one ends the reading of parmas.
    char* semi = std::strchr(text, ';');
    if (semi == nullptr) {
      ZWB_TRACE(TRX1_ERROR, "Request %s has incorrectly formatted parma.", PathInfo(server_));
      Fail(WSQL_PARSE_REFUSED);
      return false;
    }
    *semi = '\0';
    AddParma(r_, text, semi + 1);
    return true;
  });
}

void SoapParser::ReadFilters() {
  ZWB_TRACE_BLOCK("zwbprs");
  // The lambda captures this by reference, so setting it to 1 between the two passes marks the
  // entries of the second pass as attributes.
  uint8_t isAttribute = 0;
  auto each = [&](char* text) {
    char* oper = nullptr;
    char* value = nullptr;
    // A full array and a bad format share this refusal. WSQL_SplitFilter leaves a text it rejects
    // unchanged, and the array test comes first, so the trace shows the whole filter.
    if (r_->filterCount >= WSQL_MAX_FILTERS || !WSQL_SplitFilter(text, &oper, &value)) {
      ZWB_TRACE(TRX1_ERROR, "Malformed filter: %s", text);
      Fail(WSQL_PARSE_REFUSED);
      return false;
    }
    AddFilter(r_, text, oper, value, isAttribute);
    dateTimeVariableParms parms{};
    // A refused date/time variable fails the request but does not end the loop; the remaining
    // filters are still read.
    if (parseDateTimeVariable(value, &parms) == WSQL_REFUSED) {
      Fail(fault_->Client(WSQL_REFUSED, "Invalid afilter date/time stamp variable.", value));
    }
    return true;
  };
  // An existing "filter" element, even an empty one, keeps every "afilter" from being read.
  if (!ForEachText("filter", each)) {
    isAttribute = 1;
    ForEachText("afilter", each);
  }
}

// Stores the name where the method will look for it: a parma for an action, a column for the
// status and activation methods, a filter entry for thresholds. For any other method just the bit
// is set.
void SoapParser::ReadName(char* text) {
  ZWB_TRACE_BLOCK("zwbprs");
  r_->elements |= WSQL_ELEM_NAME;
  if (Is(WSQL_QX_ACTION)) {
    if (!AddParma(r_, kSitName, text)) Fail(WSQL_PARSE_REFUSED);
  } else if (Status()) {
    r_->sitname = text;
    Column(kSitName, text);
  } else if (Activation()) {
    Column(kObjName, text);
  } else if (Is(WSQL_QX_THRESHOLDS)) {
    if (!Item(kItemName, text)) {
      ZWB_TRACE(TRX1_ERROR, "Request %s QX_Threhold has too many tag values.", PathInfo(server_));
      Fail(WSQL_PARSE_REFUSED);
    }
  }
}

// Without an action text a QX_Get becomes a start, but WSQL_QX_ACTION is not added, so
// WSQL_SetupGetMethod can still tell it from a request with an explicit action.
void SoapParser::ReadAction() {
  struct Bit {
    const char* text;
    uint32_t bit;
  };
  static const Bit kBits[] = {{"start", WSQL_ACTION_START},
                              {"insert", WSQL_ACTION_INSERT},
                              {"delete", WSQL_ACTION_DELETE},
                              {"update", WSQL_ACTION_UPDATE},
                              {"events", WSQL_ACTION_EVENTS}};
  char* text = Text("action");
  if (text == nullptr) {
    if (Is(WSQL_QX_GET)) {
      *action_ = WSQL_ActionStart;
      r_->methods |= WSQL_ACTION_START;
    }
    return;
  }
  *action_ = text;
  r_->methods |= WSQL_QX_ACTION;
  // The match is exact. An unknown text such as "Start" still marks the request as an action but
  // adds no action bit, so ReadColumns then has no start to work from unless the method code
  // brought one.
  for (const Bit& b : kBits) {
    if (std::strcmp(text, b.text) == 0) r_->methods |= b.bit;
  }
}

void SoapParser::ReadColumns() {
  ZWB_TRACE_BLOCK("zwbprs");
  if ((r_->methods & WSQL_ACTION_START) == 0) return;
  // Stays false for the "column" pass, so a dot in a column name is kept as part of the name.
  bool attributes = false;
  auto each = [&](char* text) {
    if (attributes) {
      char* dot = std::strchr(text, '.');
      if (dot != nullptr) {
        *dot = '\0';
        // The first dotted name can supply the object: with no table set, "Obj.Attr" gives the
        // object "Obj" and the column "Attr". A later "Other.X" adds just "X", because the table
        // is then set.
        if (r_->table == nullptr) {
          r_->table = text;
          r_->elements |= WSQL_ELEM_OBJECT;
        }
        text = dot + 1;
      }
    }
    if (!AddColumn(r_, text)) {
      ZWB_TRACE(TRX1_ERROR, "Request %s has too many column values.", PathInfo(server_));
      Fail(WSQL_PARSE_REFUSED);
      return false;
    }
    return true;
  };
  if (ForEachText("column", each)) {
    // This flag decides whether the catalog check of QX_Get looks the names up as columns or
    // converts them as attributes.
    r_->attrNames = 0;
    return;
  }
  attributes = true;
  if (ForEachText("attribute", each)) r_->attrNames = 1;
}

void SoapParser::ReadData() {
  if (!Is(WSQL_QX_WTO) && !Status()) return;
  // testElement also positions the document on the element, which getNodeValue and getFirstChild
  // below depend on.
  if (first_.Find("data") == nullptr || doc_->testElement(Tag("data")) != 0) return;
  char* text = nullptr;
  unsigned int length = 0;
  doc_->getNodeValue(&text, &length);
  // An empty element still counts as given: the bit is set and the required-element check for data
  // is met.
  if (text == nullptr || length == 0) text = kEmpty;
  r_->elements |= WSQL_ELEM_DATA;
  if (Is(WSQL_QX_WTO)) {
    Item(kItemData, text);
    return;
  }
  // Child elements become data items; an element with plain text only is treated like a result
  // text.
  ZWB_DOMNode* child = doc_->getFirstChild();
  if (child == nullptr) {
    QuietColumn(kResults, text);
    return;
  }
  // A child without text contributes an item with the empty value, so that the alert text
  // still names the attribute.
  for (; child != nullptr; child = doc_->getNextChild()) {
    // Children beyond the limit are dropped without failing the request.
    if (r_->dataItemCount >= WSQL_MAX_DATA_ITEMS) break;
    char* value = child->getValue();
    WSQL_Filter_t& item = r_->dataItems[r_->dataItemCount++];
    // The element name serves as the attribute: a child CPU with the text 90 gives the item CPU =
    // 90.
    item.attribute = child->getName();
    item.oper = kEquals;
    item.value = value != nullptr ? value : kEmpty;
    item.isAttribute = 0;
  }
}

void SoapParser::ReadRow() {
  if (first_.Find("row") == nullptr || doc_->testElement(Tag("row")) != 0) return;
  r_->elements |= WSQL_ELEM_ROW;
  // Set as soon as the element exists, so a row without usable columns still counts as one row.
  r_->rowCount = 1;
  unsigned int count = 0;
  // Only the row's own "column" children are taken, which needs the position that testElement set
  // above.
  if (doc_->getArrayImmediate(Tag("column"), &count, nullptr) != 0) return;
  do {
    char* name = nullptr;
    char* value = nullptr;
    unsigned int length = 0;
    // A column without a name attribute or without text is skipped and does not fail the request.
    if (doc_->getAttribute(Tag("name"), &name) == 0 && name != nullptr &&
        doc_->getNodeValue(&value, &length) == 0 && value != nullptr && value[0] != '\0') {
      Column(name, value);
    }
  } while (doc_->nextNode() == 0);
}

void SoapParser::ReadType(char* text) {
  ZWB_TRACE_BLOCK("zwbprs");
  r_->elements |= WSQL_ELEM_TYPE;
  if (Activation()) {
    Column(kObjClass, WSQL_CaseCompare(text, "policy") == 0 ? kPolicyClass : kSituationClass);
  } else if (Is(WSQL_QX_ALERT)) {
    // Sampled is the fallback: "pure" or "1" gives "1", "meta" or "2" gives "2", and any other
    // text gives "0".
    char* type = kTypeSampled;
    if (WSQL_CaseCompare(text, "pure") == 0 || std::strcmp(text, "1") == 0) {
      type = kTypePure;
    } else if (WSQL_CaseCompare(text, "meta") == 0 || std::strcmp(text, "2") == 0) {
      type = kTypeMeta;
    }
    QuietColumn(kType, type);
  } else if (Is(WSQL_QX_ACKNOWLEDGE | WSQL_QX_RESET | WSQL_QX_RESURFACE)) {
    // Takes back the bit set above, so for these methods the element counts as not given.
    r_->elements &= ~WSQL_ELEM_TYPE;
    ZWB_TRACE(TRX1_STATE, "Ignoring Type tag. Not applicable for update status history. value=%s",
              text);
  }
}

void SoapParser::ReadIdentity() {
  ZWB_TRACE_BLOCK("zwbprs");
  char* text = Text("userid");
  if (text != nullptr) {
    std::size_t n = std::strlen(text);
    // A text of exactly WSQL_ID_LENGTH characters is accepted and may fill the field without a
    // terminator, so the field has to be read with a bound, as IdText does. One character more
    // refuses the request and leaves the field as it was.
    if (n > static_cast<std::size_t>(WSQL_ID_LENGTH)) {
      ZWB_TRACE(TRX1_ERROR, "Request %s Userid '%s' Length exceeds %d.", PathInfo(server_), text,
                WSQL_ID_LENGTH);
      Fail(WSQL_PARSE_REFUSED);
    } else {
      // Clearing first keeps the tail of a longer earlier value from showing behind a shorter one.
      std::memset(r_->userid, 0, sizeof r_->userid);
      std::memcpy(r_->userid, text, n);
      r_->elements |= WSQL_ELEM_USERID;
    }
  }
  text = Text("password");
  if (text != nullptr) {
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(WSQL_ID_LENGTH)) {
      // Traces the length alone, so the password text does not reach the trace.
      ZWB_TRACE(TRX1_ERROR, "Request %s Password Length %d exceeds %d.", PathInfo(server_),
                static_cast<int>(n), WSQL_ID_LENGTH);
      Fail(WSQL_PARSE_REFUSED);
    } else {
      std::memset(r_->password, 0, sizeof r_->password);
      std::memcpy(r_->password, text, n);
      r_->elements |= WSQL_ELEM_PASSWORD;
    }
  }
}

void SoapParser::ReadThresholds() {
  // An "overrides" element without a child element carries no override document, so it
  // counts as absent and the thresholds elements are read instead.
  if (first_.Find("overrides") != nullptr && doc_->testElement(Tag("overrides")) == 0) {
    ZWB_DOMNode* child = doc_->getFirstChild();
    char* xml = nullptr;
    unsigned int length = 0;
    // A successful extract makes the override document the sole source, and the single elements
    // below are not read. If the extract fails they are read after all.
    if (child != nullptr && doc_->extractMessage(child, &xml, &length) == 0 && xml != nullptr) {
      r_->elements |= WSQL_ELEM_OVERRIDES;
      Item(kItemOverrides, xml);
      return;
    }
  }
  for (const ThresholdRow& row : kThresholdRows) {
    // The name item and any filters read earlier already occupy entries, so fewer than five places
    // may be left.
    if (r_->filterCount >= WSQL_MAX_FILTERS) break;
    char* text = Text(row.name);
    if (text == nullptr) continue;
    // Set only for a non-empty text, so an empty element is later reported as missing.
    r_->elements |= row.bit;
    if (row.splits) {
      char* dot = std::strchr(text, '.');
      if (dot != nullptr) {
        *dot = '\0';
        // "Obj.Key" gives the table "Obj", if none is set yet, and the item text "Key". A table
        // named by the request stays, and the prefix is then dropped.
        if (r_->table == nullptr) r_->table = text;
        text = dot + 1;
      }
    }
    Item(row.tag, text);
  }
}

// One failed check: the client error `message`, traced as `trace` when there is one.
int CheckFailed(WSQL_ParseFault* fault, const char* trace, const char* message) {
  return fault->Client(WSQL_CLIENT_ERROR, message, nullptr, trace);
}

// Traces the message together with the status number, while the requester gets the message alone.
int ThresholdsFailed(WSQL_ParseFault* fault, const char* message) {
  std::string trace = "QX Thresholds method Error Http Status " +
                      std::to_string(WSQL_CLIENT_ERROR) + ": '" + message + "'";
  return fault->Client(WSQL_CLIENT_ERROR, message, nullptr, trace.c_str());
}

// Tests the bits that the parser set and reports the first failed check, so the order of the
// checks decides which message a request with several gaps gets. The method is compared as a whole
// value, so a combination of codes does not match the single-method checks.
int CheckRequired(const WSQL_Request_t* record, uint32_t method, WSQL_ParseFault* fault) {
  uint32_t e = record->elements;
  auto has = [e](uint32_t bit) { return (e & bit) != 0; };
  if (method == WSQL_QX_WTO) {
    if (!has(WSQL_ELEM_DATA))
      return CheckFailed(fault, nullptr, "Must specify data for QX WTO method");
    return 0;
  }
  if (method == WSQL_QX_THRESHOLDS) {
    if (!has(WSQL_ELEM_TARGET)) {
      return ThresholdsFailed(fault, "Must specify a target with QX Thresholds method");
    }
    // An override document replaces the name and threshold elements, but the target is required
    // either way.
    if (has(WSQL_ELEM_OVERRIDES)) return 0;
    if (!has(WSQL_ELEM_NAME)) {
      return ThresholdsFailed(fault, "Must specify a situation name with QX Thresholds method");
    }
    if (!has(WSQL_ELEM_THRESHOLDNAME) || !has(WSQL_ELEM_THRESHOLDVALUE)) {
      return ThresholdsFailed(fault,
                              "Must specify Threshold Name/Value with QX Thresholds method.");
    }
    // The key is optional, but its name and value must come together.
    if (has(WSQL_ELEM_KEYNAME) || has(WSQL_ELEM_KEYVALUE)) {
      if (!has(WSQL_ELEM_KEYNAME)) {
        return ThresholdsFailed(fault,
                                "Must specify a key name with key value for QX Thresholds method");
      }
      if (!has(WSQL_ELEM_KEYVALUE)) {
        return ThresholdsFailed(fault,
                                "Must specify a key value with key name for QX Thresholds method");
      }
    }
    return 0;
  }
  // True only when `method` holds status bits and nothing else.
  bool status = (method & WSQL_QX_STATUS_METHODS) != 0 && (method & ~WSQL_QX_STATUS_METHODS) == 0;
  bool activation = method == WSQL_QX_ACTIVATE || method == WSQL_QX_DEACTIVATE;
  if (method == WSQL_QX_ALERT && !has(WSQL_ELEM_SOURCE)) {
    return CheckFailed(fault, "Must specify an source name with QX_Alert.",
                       "Invalid or missing source name for QX_Alert.");
  }
  if (status && has(WSQL_ELEM_RESULTS)) {
    if (!has(WSQL_ELEM_TIMESTAMP)) {
      return CheckFailed(fault, "Missing timestamp for results in QX status method.",
                         "Missing timestamp for results in QX status method.");
    }
    // Both elements can fill the RESULTS column: ReadElements does it for "results", ReadData for
    // a "data" element without children.
    if (has(WSQL_ELEM_DATA)) {
      return CheckFailed(fault, "Results and data cannot both be specified in QX status method.",
                         "Results and data cannot both be specified in QX status method.");
    }
  }
  // A missing expire is accepted. "1" passes; "0", "-5" and a text without a leading number, which
  // converts to 0, are refused.
  if (method == WSQL_QX_ACKNOWLEDGE && record->expire != nullptr && std::atoi(record->expire) < 1) {
    return CheckFailed(fault, "Invalid QX_Alert expire value.", "Invalid QX_Alert expire value.");
  }
  if ((status || activation) && !has(WSQL_ELEM_NAME)) {
    return CheckFailed(fault, "Must specify an object name with QX status method.",
                       "Invalid or missing object name.");
  }
  if (activation && !has(WSQL_ELEM_TYPE)) {
    return CheckFailed(fault, "Must specify an object type with QX Activation method.",
                       "Invalid or missing object name.");
  }
  return 0;
}

}  // namespace

// The hub is not needed to read the record: the entry chooses it afterwards from the
// record's "hub" element.
int WSQL_ParseSoapRequest(WSQL_HttpServer* server, WSQL_Hub* /*hub*/, char* body,
                          unsigned long length, WSQL_Request_t* record, char** action,
                          ZWB_XML* document) {
  ZWB_TRACE_FUNC("zwbprs");
  // Lives outside the guarded step, so a refusal recorded before an abend is still there to be
  // answered.
  WSQL_ParseFault fault;
  int status = WSQL_GuardParseStep(&fault, __LINE__, "Abend detected parsing Client Data", false,
                                   "Internal error parsing client XML request.", [&] {
                                     // The parser ends with the step; what it read stays in the
                                     // caller's record and document.
                                     SoapParser parser(server, record, action, document, &fault);
                                     return parser.Parse(body, length);
                                   });
  // Failures that were only traced, such as too many columns, leave no fault to answer, so the
  // caller has to act on the returned status.
  WSQL_AnswerParseFault(server, fault);
  return status;
}

// Must run after WSQL_ParseSoapRequest, since it judges the request by the element bits and the
// expire text left in the record.
int WSQL_CheckRequiredElements(WSQL_HttpServer* server, WSQL_Request_t* record, uint32_t method) {
  WSQL_ParseFault fault;
  int status = CheckRequired(record, method, &fault);
  WSQL_AnswerParseFault(server, fault);
  return status;
}
