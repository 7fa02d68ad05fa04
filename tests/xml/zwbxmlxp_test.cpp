/*
 * Tests the ZWB_XML document and its nodes: parsing, error texts, bounds, searches, walks and
 * writing back to text. Many tests parse a small text, then compare dump's picture of the tree or
 * the text from extract with a literal. The results checked are 0 for success, 6 for a failed
 * parse, 5 for nothing found, and 7 or 8 when the building cursor cannot go down or up. A document
 * keeps a current node and separate cursors for arrays, attributes and building, and a node has a
 * cursor over its children, so many checks depend on the calls before them.
 */
#include "xml/zwbxmlxp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"

namespace {

// Compact picture of a subtree: name[attr=value,...]='value'(child,child).
std::string dump(ZWB_DOMNode* node) {
  std::string out = node->getName();
  if (ZWB_XMLAttribute* attributes = node->getAttributes()) {
    out += "[";
    bool first = true;
    for (ZWB_XMLAttribute* a = attributes; a; a = a->getNext()) {
      if (!first) out += ",";
      first = false;
      out += std::string(a->getName()) + "=" + a->getValue();
    }
    out += "]";
  }
  // Name, attributes and value come before the children, so text that was split around a child
  // shows up joined in front of it.
  if (node->getValue()) out += "='" + std::string(node->getValue(), node->getValueLength()) + "'";
  if (node->getNumChildren() > 0) {
    out += "(";
    bool first = true;
    // The walk moves the node's own child cursor and the recursion moves the child's, so the
    // levels do not disturb each other. A dump therefore leaves these cursors past their ends and
    // upsets a walk the caller has under way on the same nodes.
    for (ZWB_DOMNode* c = node->getFirstChild(); c; c = node->getNextChild()) {
      if (!first) out += ",";
      first = false;
      out += dump(c);
    }
    out += ")";
  }
  return out;
}

// Callers often pass a literal, which becomes a temporary string that is gone when the calling
// statement ends. The tree must hold its own copies of names and values for the later checks to
// work.
int parse(ZWB_XML& doc, const std::string& text) {
  return doc.parseMessage(const_cast<char*>(text.data()), static_cast<unsigned>(text.size()));
}

// The interface takes plain char pointers even for names it searches for. The results point at
// literals, so writing through them would be undefined behaviour.
char* S(const char* text) { return const_cast<char*>(text); }

// The strlen check proves two things at once: the text ends with a NUL and has none inside.
// Returning a string copy lets a caller compare two extractions in one expression.
std::string extract(ZWB_XML& doc, ZWB_DOMNode* node) {
  char* text = nullptr;
  unsigned length = 0;
  EXPECT_EQ(doc.extractMessage(node, &text, &length), 0);
  EXPECT_EQ(std::strlen(text), length);
  return std::string(text, length);
}

// Redirects the trace for the length of a scope. The sink gets the address of this object, so the
// object must stay where it is, and a copy would switch the sink off when it died. The tests
// declare it before the document, which is therefore destroyed first, while the sink can still
// take lines.
struct TraceCapture {
  std::vector<std::string> lines;
  explicit TraceCapture(unsigned mask) {
    TRX1_SetSink(collect, this);
    TRX1_SetMask(mask);
  }
  // Sink and mask are set through global functions, so they are put back here; otherwise later
  // traces would reach a dead object or keep this test's mask.
  ~TraceCapture() {
    TRX1_SetSink(nullptr, nullptr);
    TRX1_SetMask(TRX1_ERROR);
  }
  // Static, because the sink is a plain function; the object comes back through the context
  // pointer given at registration.
  static void collect(void* context, const char* line) {
    static_cast<TraceCapture*>(context)->lines.push_back(line);
  }
  bool contains(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// ----- Parsing ------------------------------------------------------------------------------

TEST(ZwbXmlParse, BuildsTreeByTheDocumentedRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* tree;
  };
  // The odd case is 'xy' for b: the y after b's end tag is added to b and not to a, because b is
  // the last element that was started. The case with a character reference shows that a line feed
  // between two texts is kept, while blanks at the end of a text are dropped.
  const Case cases[] = {
      {"blank pieces dropped", "<a>  <b>1</b>\n</a>", "a(b='1')"},
      {"references replaced", "<a>x &amp; y</a>", "a='x & y'"},
      {"text after a child goes to the last started element", "<a><b>x</b>y</a>", "a(b='xy')"},
      {"attributes in order", "<a x=\"1\" y=\"2\"/>", "a[x=1,y=2]"},
      {"line breaks inside a text are kept", "<a>x&#10;y\nz</a>", "a='x\ny\nz'"},
      {"blanks around elements and at the end of a text are dropped",
       "<a>\n <b>1</b>\n <c>2\n</c>\n</a>", "a(b='1',c='2')"},
      {"CDATA kept as text", "<a><![CDATA[<b> & ]]></a>", "a='<b> & '"},
      {"prefixes kept", "<S:Envelope><S:Body/></S:Envelope>", "S:Envelope(S:Body)"},
      {"declaration and DTD entity",
       "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", "a='v'"},
      {"UTF-8 passes through", "<a n=\"\xC3\xA9\">\xE2\x82\xAC</a>",
       "a[n=\xC3\xA9]='\xE2\x82\xAC'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZWB_XML doc;
    ASSERT_EQ(parse(doc, c.text), 0) << doc.getParseError();
    EXPECT_EQ(doc.getParseError(), nullptr);
    ASSERT_NE(doc.getRoot(), nullptr);
    EXPECT_EQ(dump(doc.getRoot()), c.tree);
    EXPECT_STREQ(doc.getRootName(), doc.getRoot()->getName());
  }
}

// Two forms of error text occur. Parser errors start with line and column and end with a line
// feed; a missing end tag is reported by the name of the innermost open element, with neither.
TEST(ZwbXmlParse, FailuresReturnSixWithErrorText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // regular expression over the whole text
  };
  const std::string longName(2000, 'n');
  // The NUL case gives its length of 10, since a string built from the bare literal would stop at
  // the NUL. Columns count from 0: the NUL follows four characters and is reported at 1:4, the bad
  // UTF-8 byte follows three and is reported at 1:3.
  const Case cases[] = {
      {"mismatched tags", "<a><b></a>", "1:[0-9]+: mismatched tag\n"},
      {"open at the end", "<a><b>", "no ending tag for tag name \"b\""},
      {"end tag cut off", "<a>x</a", "no ending tag for tag name \"a\""},
      {"empty text", "", "1:0: no element found\n"},
      {"blanks only", "  \n ", "[0-9]+:[0-9]+: no element found\n"},
      {"declaration only", "<?xml version=\"1.0\"?>", "[0-9]+:[0-9]+: no element found\n"},
      {"unterminated comment after the element", "<a/><!--", "[0-9]+:[0-9]+: unclosed token\n"},
      {"junk after the element", "<a/>x", "[0-9]+:[0-9]+: junk after document element\n"},
      {"NUL byte in text", std::string("<a>x\0y</a>", 10), "1:4: not well-formed .*\n"},
      {"invalid UTF-8", "<a>\xFF\xFE</a>", "1:3: not well-formed .*\n"},
      {"undefined entity", "<a>&nope;</a>", "1:3: undefined entity\n"},
      {"long name not cut", "<" + longName + ">",
       "no ending tag for tag name \"" + longName + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZWB_XML doc;
    EXPECT_EQ(parse(doc, c.text), 6);
    ASSERT_NE(doc.getParseError(), nullptr);
    EXPECT_THAT(std::string(doc.getParseError()), testing::MatchesRegex(c.error));
  }
}

TEST(ZwbXmlParse, ErrorTextIsTracedWhateverTheMask) {
  // A mask of 0 selects no trace class, so a line that still arrives was written regardless of the
  // mask.
  TraceCapture trace(0);
  ZWB_XML doc;
  EXPECT_EQ(parse(doc, "<a><b></a>"), 6);
  EXPECT_TRUE(trace.contains("mismatched tag"));
}

TEST(ZwbXmlParse, EntityExpansionBombIsRefused) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"lollollollollol\">";
  // Each entity names the one before it ten times. l0 has 15 characters, so l11 would expand to 15
  // times 10 to the 11th, about 1.5 million million characters, from a text of less than a
  // kilobyte.
  for (int i = 1; i < 12; ++i) {
    text += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) text += "&l" + std::to_string(i - 1) + ";";
    text += "\">";
  }
  text += "]><a>&l11;</a>";
  ZWB_XML doc;
  EXPECT_EQ(parse(doc, text), 6);
  ASSERT_NE(doc.getParseError(), nullptr);
  EXPECT_NE(std::string(doc.getParseError()).find("amplification"), std::string::npos)
      << doc.getParseError();
}

TEST(ZwbXmlParse, DocumentTooLargeForTheParserIsAnError) {
  ZWB_XML doc;
  char text[] = "<a/>";
  // The length claimed is far beyond the five bytes of the array, so the refusal has to rest on
  // the length alone, before the text is read.
  EXPECT_EQ(doc.parseMessage(text, UINT_MAX), 6);
  ASSERT_NE(doc.getParseError(), nullptr);
  EXPECT_EQ(doc.getRoot(), nullptr);
}

TEST(ZwbXmlParse, NodesBuiltBeforeAnErrorStayAndAreFreed) {
  ZWB_XML doc;
  EXPECT_EQ(parse(doc, "<a><b x=\"1\">t</b><c></a>"), 6);
  ASSERT_NE(doc.getRoot(), nullptr);
  // c is in the tree although its end tag never came: an element is attached when it starts, not
  // when it is closed.
  EXPECT_EQ(dump(doc.getRoot()), "a(b[x=1]='t',c)");
}

TEST(ZwbXmlParse, DocumentsOneAfterAnotherKeepTheirOwnTexts) {
  // A thread's next document reuses the storage of its last one: names seen in the last one
  // must be copied again, not found where the new texts now go.
  const char* texts[] = {"<Alpha b=\"1\"><Beta>one</Beta></Alpha>",
                         "<Alpha b=\"2\"><Beta>two</Beta><Gamma>three</Gamma></Alpha>",
                         "<Beta><Alpha b=\"3\">four</Alpha></Beta>"};
  const char* dumps[] = {"Alpha[b=1](Beta='one')", "Alpha[b=2](Beta='two',Gamma='three')",
                         "Beta(Alpha[b=3]='four')"};
  // Held by pointer so that the test can end its life between the rounds. The first round runs
  // while this document still needs its texts, the second after they were let go, and both must
  // give the same trees.
  auto outer = std::make_unique<ZWB_XML>();
  ASSERT_EQ(parse(*outer, "<Outer><Alpha>kept</Alpha></Outer>"), 0);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 3; ++i) {
      ZWB_XML doc;
      ASSERT_EQ(parse(doc, texts[i]), 0);
      EXPECT_EQ(dump(doc.getRoot()), dumps[i]);
    }
    if (round == 0) {
      // A document that outlives the others keeps its texts too.
      EXPECT_EQ(dump(outer->getRoot()), "Outer(Alpha='kept')");
      outer.reset();
    }
  }
}

TEST(ZwbXmlParse, ValueBuiltFromManyPiecesIsComplete) {
  // Several hundred pieces cross from the document's own storage to the heap.
  std::string text = "<a><b>", expected;
  // Each round adds three pieces: x, the replaced reference and a line feed. The 500 rounds make
  // 1,500 characters, of which 1,499 remain. The line feeds in the middle stay because more text
  // follows them.
  for (int i = 0; i < 500; ++i) {
    text += "x&amp;\n";
    expected += "x&\n";
  }
  expected.pop_back();  // the blank piece at the end of the text is dropped
  text += "</b></a>";
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, text), 0);
  ASSERT_EQ(doc.testElement(S("b")), 0);
  char* value = nullptr;
  unsigned length = 0;
  ASSERT_EQ(doc.getNodeValue(&value, &length), 0);
  EXPECT_EQ(std::string(value, length), expected);
  EXPECT_EQ(length, expected.size());
}

TEST(ZwbXmlParse, DocumentOfManyParserPiecesBuildsTheWholeTree) {
  // The text reaches the parser in pieces: names, values and attributes cross their borders.
  std::string text = "<T>\n";
  // The row number is worked into names and values so that a lost or doubled piece shows. For the
  // last row, 5999 is 7 times 857, so its element is Name_0, and its Z holds 5999 times 3, which
  // is 17997.
  const int rows = 6000;
  for (int i = 0; i < rows; ++i) {
    text += "<ROW n=\"" + std::to_string(i) + "\"><Name_" + std::to_string(i % 7) + ">v" +
            std::to_string(i) + "</Name_" + std::to_string(i % 7) + "><Z dt=\"number\">" +
            std::to_string(i * 3) + "</Z></ROW>\n";
  }
  // Guards the purpose of the test: with fewer rows the text could fit into a single piece and no
  // border would be crossed.
  ASSERT_GT(text.size(), 256u << 10);
  ZWB_XML doc;
  // The joined text is a temporary that is gone after this statement, so the checks below read
  // only what the document copied.
  ASSERT_EQ(parse(doc, text + "</T>"), 0) << doc.getParseError();
  unsigned count = 0;
  ASSERT_EQ(doc.getArray(S("ROW"), &count), 0);
  EXPECT_EQ(count, static_cast<unsigned>(rows));
  ZWB_DOMNode* last = nullptr;
  for (ZWB_DOMNode* row = doc.getRoot()->getFirstChild(); row;
       row = doc.getRoot()->getNextChild()) {
    last = row;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(dump(last), "ROW[n=5999](Name_0='v5999',Z[dt=number]='17997')");
  char* value = nullptr;
  unsigned length = 0;
  // The search stops at the first match in document order, which is row 6, the first whose number
  // leaves 6 when divided by 7.
  ASSERT_EQ(doc.getElementValue(S("Name_6"), &value, &length), 0);
  EXPECT_EQ(std::string(value, length), "v6");

  // An error late in the text is placed on its own line.
  ZWB_XML broken;
  EXPECT_EQ(parse(broken, text + "<x></T>"), 6);
  ASSERT_NE(broken.getParseError(), nullptr);
  EXPECT_EQ(std::string(broken.getParseError()).rfind(std::to_string(rows + 2) + ":", 0), 0u)
      << broken.getParseError();
}

TEST(ZwbXmlParse, ElementAddedAfterTheBuildingCursorMovedFollowsTheLastChild) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><b/><c/></a>"), 0);
  ASSERT_EQ(doc.getChild(), 0);  // the document element
  // A new element becomes a child of the one under the building cursor. closeElement steps back to
  // the document element, which is why y ends up beside z and not inside it.
  doc.addElement(S("z"), static_cast<char**>(nullptr));
  doc.closeElement();
  doc.addElement(S("y"), static_cast<char**>(nullptr));
  doc.closeElement();
  EXPECT_EQ(dump(doc.getRoot()), "a(b,c,z,y)");
  EXPECT_EQ(doc.getRoot()->getNumChildren(), 4);
}

TEST(ZwbXmlParse, StateTraceMasksPasswordElementsOnly) {
  TraceCapture trace(TRX1_STATE | TRX1_ERROR);
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><password>s3cret</password><Password>Hidden</Password>"
                       "<user>Visible</user></a>"),
            0);
  EXPECT_FALSE(trace.contains("s3cret"));
  EXPECT_FALSE(trace.contains("Hidden"));
  // The mask has seven characters while both hidden values have six, so the trace does not give
  // away their length. The Password element shows that upper and lower case are treated alike
  // here, unlike in element searches.
  EXPECT_TRUE(trace.contains("\"password\" set to \"xxxxxxx\" "));
  EXPECT_TRUE(trace.contains("\"user\" set to \"Visible\""));

  // Drops the lines of the parse, so the checks below see only what the extraction traces.
  trace.lines.clear();
  char* text = nullptr;
  unsigned length = 0;
  ASSERT_EQ(doc.extractDocumentXML(&text, &length), 0);
  EXPECT_NE(std::string(text).find("s3cret"), std::string::npos);  // the text itself is intact
  EXPECT_FALSE(trace.contains("s3cret"));
  EXPECT_TRUE(trace.contains(
      "\"<a><password>xxxxxxx</password><Password>xxxxxxx</Password><user>Visible</user></a>\""));
}

// ----- Hostile input ------------------------------------------------------------------------

std::string nestedText(int depth) {
  std::string text;
  text.reserve(depth * 8);
  for (int i = 0; i < depth; ++i) text += "<e>";
  text += "v";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

std::string attributesText(int count) {
  std::string text = "<a";
  // The names are numbered because XML forbids the same attribute twice in one tag, and that error
  // would hide the bound under test.
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"v\"";
  return text + "/>";
}

TEST(ZwbXmlHostile, DeepestAllowedNestingParsesCopiesWritesAndFrees) {
  const int depth = ZWB_XMLLimits::kDefaultDepth;
  std::string text = nestedText(depth);
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, text), 0);
  // The whole depth is gone through four times: by the parse, by this copy, by the writer below
  // and by the release at the end of the test.
  ZWB_XML* fragment = doc.createFragment(doc.getRoot());
  ASSERT_NE(fragment, nullptr);
  EXPECT_EQ(extract(*fragment, fragment->getRoot()), text);
}

TEST(ZwbXmlHostile, DocumentsPastTheirBoundsAreRefusedWhileParsing) {
  struct Case {
    const char* name;
    std::string text;
    ZWB_XMLLimits limits;
    const char* error;  // the parse error after "line:column: "
  };
  ZWB_XMLLimits defaults;
  // The values are depth, elements and attributes per element, in that order. The bounds are
  // inclusive: four levels, ten elements and three attributes pass, one more of each is refused.
  ZWB_XMLLimits small{4, 10, 3};
  // The enclosing r counts as an element too, so ten b elements make eleven and nine make ten.
  std::string eleven = "<r>";
  for (int i = 0; i < 10; ++i) eleven += "<b/>";
  eleven += "</r>";
  std::string ten = "<r>";
  for (int i = 0; i < 9; ++i) ten += "<b/>";
  ten += "</r>";
  // A null error marks a text that must be accepted. The 300,000 unclosed levels must fail for
  // their depth and not for a missing end tag, which shows that the parse stops at the bound and
  // does not wait for the end of the text.
  const Case cases[] = {
      {"100,000 levels", nestedText(100000), defaults, "document too deep (more than 256)\n"},
      {"one level too many", nestedText(257), defaults, "document too deep (more than 256)\n"},
      {"unclosed levels", repeated("<a>", 300000), defaults, "document too deep (more than 256)\n"},
      {"a million attributes", attributesText(1000000), defaults,
       "too many attributes on one element (more than 1024)\n"},
      {"small depth", nestedText(5), small, "document too deep (more than 4)\n"},
      {"small element count", eleven, small, "too many elements (more than 10)\n"},
      {"small attribute count", attributesText(4), small,
       "too many attributes on one element (more than 3)\n"},
      {"allowed at the bounds", nestedText(4), small, nullptr},
      {"ten elements", ten, small, nullptr},
      {"three attributes", attributesText(3), small, nullptr},
      {"1024 attributes", attributesText(1024), defaults, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZWB_XML doc;
    // The cases are const and parseMessage takes a writable pointer, so each run gets its own
    // copy.
    std::string text = c.text;
    int rc = doc.parseMessage(text.data(), static_cast<unsigned>(text.size()), c.limits);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << (doc.getParseError() ? doc.getParseError() : "");
      continue;
    }
    EXPECT_EQ(rc, 6);
    ASSERT_NE(doc.getParseError(), nullptr);
    std::string error = doc.getParseError();
    EXPECT_THAT(error, ::testing::MatchesRegex("[0-9]+:[0-9]+: .*")) << error;
    EXPECT_THAT(error, ::testing::EndsWith(c.error));
  }
}

TEST(ZwbXmlHostile, BoundsComeFromTheEnvironment) {
  setenv("ZWB_XML_MAX_DEPTH", "3", 1);
  // A value that is no number falls back to the default and does not disturb the other bounds.
  setenv("ZWB_XML_MAX_ELEMENTS", "junk", 1);
  ZWB_XMLLimits limits = ZWB_XMLLimits::fromEnvironment();
  EXPECT_EQ(limits.depth, 3u);
  EXPECT_EQ(limits.elements, ZWB_XMLLimits::kDefaultElements);
  // Makes the bounds from the environment apply to documents parsed without limits of their own,
  // as parse does. Until this call the variables have no effect on them.
  ZWB_XML::initializeXML();
  ZWB_XML deep;
  EXPECT_EQ(parse(deep, nestedText(4)), 6);
  ZWB_XML allowed;
  EXPECT_EQ(parse(allowed, nestedText(3)), 0);
  unsetenv("ZWB_XML_MAX_DEPTH");
  unsetenv("ZWB_XML_MAX_ELEMENTS");
  // The variables are already unset, so this brings the defaults back for the tests that run later
  // in the same process. The checks above do not end the test when they fail, so this step is
  // still reached.
  ZWB_XML::initializeXML();
  ZWB_XML restored;
  EXPECT_EQ(parse(restored, nestedText(4)), 0);
}

TEST(ZwbXmlHostile, HundredMegabyteTextInManyPieces) {
  // A line feed every 63 bytes: about 1.6 million pieces for one value.
  const size_t size = 100u << 20;
  std::string text = "<a>";
  text.reserve(size + 16);
  std::string line(63, 'x');
  line += '\n';
  while (text.size() < size) text += line;
  text += "</a>";
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, text), 0);
  // The 7 are the start and end tags, three and four characters. That leaves 1,638,400 lines of 64
  // characters, or 104,857,600 in all, and the value is one shorter.
  size_t lines = (text.size() - 7) / 64;
  EXPECT_EQ(doc.getRoot()->getValueLength(), lines * 64 - 1);  // all but the last line feed
}

// ----- Navigation ---------------------------------------------------------------------------

TEST(ZwbXmlQuery, GetElementValueHonoursParent) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><b>1</b><c><b>2</b></c><d/></a>"), 0);
  ASSERT_EQ(doc.testElement(S("c")), 0);
  ZWB_DOMNode* c = doc.getCurrentNode();
  struct Case {
    const char* name;
    const char* element;
    ZWB_DOMNode* parent;
    int rc;
    const char* value;
  };
  // The parent argument has three meanings: anyParent searches the whole document, a node limits
  // the search to its children, and null accepts the document element only. That is why b is found
  // twice with different values and not at all under null.
  const Case cases[] = {
      {"any parent finds the first", "b", ZWB_XML::anyParent(), 0, "1"},
      {"given parent", "b", c, 0, "2"},
      {"null parent is the document element only", "b", nullptr, 5, nullptr},
      {"document element under null parent", "a", nullptr, 5, nullptr},  // a has no value
      {"case matters", "B", ZWB_XML::anyParent(), 5, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    char* value = S("untouched");
    unsigned length = 0;
    EXPECT_EQ(doc.getElementValue(S(k.element), &value, &length, nullptr, k.parent), k.rc);
    if (k.value) {
      EXPECT_STREQ(value, k.value);
      EXPECT_EQ(length, std::strlen(k.value));
    }
  }
  // Without a place for the value, finding the element is enough: a has no value and failed above,
  // yet here the call succeeds and makes it the current node.
  EXPECT_EQ(doc.getElementValue(S("a"), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(doc.getCurrentNode()->getName(), "a");
}

TEST(ZwbXmlQuery, EmptyValueReportsTagButFails) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><b/></a>"), 0);
  char* value = nullptr;
  unsigned length = 0;
  char* tag = nullptr;
  // Asking for the value of an empty element fails and clears the current node, but the tag is
  // still reported, so a caller can tell this from a missing element.
  EXPECT_EQ(doc.getElementValue(S("b"), &value, &length, &tag), 5);
  EXPECT_STREQ(tag, "b");
  EXPECT_EQ(doc.getCurrentNode(), nullptr);
  EXPECT_EQ(doc.getElementValue(S("b"), nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(doc.getCurrentNode()->getName(), "b");
  EXPECT_EQ(doc.getNodeValue(&value, &length), 5);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(ZwbXmlQuery, ArraysAndNextNode) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<T><ROW>1</ROW><DATA/><ROW>2</ROW><ROW>3<ROW>in</ROW></ROW></T>"), 0);
  unsigned n = 99;
  ASSERT_EQ(doc.getArray(S("ROW"), &n), 0);
  // Three and not four: the ROW inside the third one is on a deeper level and does not belong to
  // the array. The DATA between the rows is skipped.
  EXPECT_EQ(n, 3u);
  std::string seen;
  // getArray already stands on the first element, so the value is read before the first step; a
  // loop that stepped first would miss it.
  do {
    char* v = nullptr;
    unsigned l = 0;
    doc.getNodeValue(&v, &l);
    seen += std::string(v, l) + ";";
    doc.resetCurrentNode();  // moving the current node does not disturb the array cursor
  } while (doc.nextNode() == 0);
  EXPECT_EQ(seen, "1;2;3;");
  EXPECT_EQ(doc.getCurrentNode(), nullptr);
  ASSERT_EQ(doc.nextNode(), 0);  // a step past the end starts again at the first
  EXPECT_STREQ(doc.getCurrentNode()->getValue(), "1");
  EXPECT_EQ(doc.testElement(S("RO")), 5);  // names match whole, not by prefix
  EXPECT_EQ(doc.testElement(S("ROWS")), 5);

  EXPECT_EQ(doc.getArray(S("NONE"), &n), 5);
  EXPECT_EQ(n, 0u);
  // The failed getArray replaced the earlier array, so there is nothing left to step through or to
  // start again.
  EXPECT_EQ(doc.nextNode(), 5);

  // Immediate: only the children of the current node.
  ASSERT_EQ(doc.testElement(S("T")), 0);
  ASSERT_EQ(doc.getArrayImmediate(S("ROW"), &n), 0);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(doc.getArrayImmediate(S("DATA"), &n), 5);  // current is now null: no parent
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(doc.getArray(S("ROW"), &n), 0);
  ASSERT_EQ(doc.nextNode(), 0);
  ASSERT_EQ(doc.nextNode(), 0);  // the third ROW, holding one ROW
  ASSERT_EQ(doc.getArrayImmediate(S("ROW"), &n), 0);
  EXPECT_EQ(n, 1u);

  // The document element as array: itself alone.
  ASSERT_EQ(doc.getArray(S("T"), &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(doc.getCurrentNode()->getName(), "T");
  // An array of one has no second element, so the first step already runs past the end.
  EXPECT_EQ(doc.nextNode(), 5);
}

TEST(ZwbXmlQuery, ChildWalksAndSharedCursors) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><b><d/></b><c/></a>"), 0);
  // With no current node the walk starts above the document element. This call makes that element
  // current, so the same call on the next line goes one level down to b.
  ASSERT_EQ(doc.getFirstChild(), doc.getRoot());  // fresh: the document element
  ZWB_DOMNode* b = doc.getFirstChild();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->getName(), "b");
  EXPECT_STREQ(doc.getNextChild()->getName(), "c");
  EXPECT_EQ(doc.getNextChild(), nullptr);
  EXPECT_EQ(doc.getCurrentNode(), nullptr);

  // A leaf has no first child: null, the current node stays.
  ASSERT_EQ(doc.testElement(S("c")), 0);
  EXPECT_EQ(doc.getFirstChild(), nullptr);
  EXPECT_STREQ(doc.getCurrentNode()->getName(), "c");

  // The node's cursor is shared: a walk started on a restarts any other walk over a.
  ZWB_DOMNode* a = doc.getRoot();
  // The walk made through the document ran off the end of this same cursor, so the next step
  // starts again at b.
  EXPECT_EQ(a->getNextChild(), b);
  EXPECT_EQ(a->getFirstChild(), b);
  EXPECT_STREQ(a->getNextChild()->getName(), "c");
  EXPECT_EQ(a->getNextChild(), nullptr);

  // testElementImmediate with no current node looks at the document element.
  doc.resetCurrentNode();
  EXPECT_EQ(doc.testElementImmediate(S("a")), 0);
  EXPECT_EQ(doc.testElementImmediate(S("b")), 0);
  // The failed search leaves the current node on b; otherwise d, a child of b, could not be found
  // next.
  EXPECT_EQ(doc.testElementImmediate(S("c")), 5);  // c is not a child of b
  EXPECT_EQ(doc.testElementImmediate(S("d")), 0);

  // The building cursor after the parse.
  EXPECT_EQ(doc.getParent(), 8);
  EXPECT_EQ(doc.getChild(), 0);  // the document element
  EXPECT_EQ(doc.getParent(), 8);
  EXPECT_EQ(doc.getChild(), 0);  // b
  EXPECT_EQ(doc.getChild(), 0);  // d
  EXPECT_EQ(doc.getChild(), 7);
  EXPECT_EQ(doc.getParent(), 0);
  EXPECT_EQ(doc.getParent(), 0);
  EXPECT_EQ(doc.getParent(), 8);
}

TEST(ZwbXmlQuery, Attributes) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a x=\"1\" y=\"2\"><b/></a>"), 0);
  char* value = S("untouched");
  // A failed lookup leaves value alone, as the check for \"untouched\" below confirms, so a caller
  // must look at the result before using it.
  EXPECT_EQ(doc.getAttribute(S("x"), &value), 5);  // no current node
  EXPECT_EQ(doc.getAttributeList(), 5);
  ASSERT_EQ(doc.testElement(S("a")), 0);
  EXPECT_EQ(doc.getAttribute(S("z"), &value), 5);
  EXPECT_STREQ(value, "untouched");
  // Puts the attribute cursor in front of x. It has to succeed before getNextAttribute can deliver
  // anything from this node.
  ASSERT_EQ(doc.getAttributeList(), 0);
  char* name = nullptr;
  ASSERT_EQ(doc.getNextAttribute(&name, &value), 0);
  EXPECT_STREQ(name, "x");
  EXPECT_EQ(doc.getAttribute(S("y"), &value), 0);  // does not move the cursor
  EXPECT_STREQ(value, "2");
  ASSERT_EQ(doc.getNextAttribute(&name, &value), 0);
  EXPECT_STREQ(name, "y");
  EXPECT_EQ(doc.getNextAttribute(&name, &value), 5);
  ASSERT_EQ(doc.testElement(S("b")), 0);
  EXPECT_EQ(doc.getAttributeList(), 5);
  EXPECT_EQ(doc.getNextAttribute(&name, &value), 5);
}

// ----- Fragments and serialisation ----------------------------------------------------------

TEST(ZwbXmlFragment, CopiesAndWrites) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<r><a x=\"1\"><b>t</b><c/></a><z>after</z></r>"), 0);
  ASSERT_EQ(doc.testElement(S("a")), 0);
  // Without an argument the current node is copied, here a with all below it. The tests never
  // delete a fragment, because it belongs to the document it was made from.
  ZWB_XML* fragment = doc.createFragment();
  ASSERT_NE(fragment, nullptr);
  EXPECT_STREQ(fragment->getRootName(), "a");
  // An empty element is written as a start and an end tag, so c does not come back in its short
  // form.
  EXPECT_EQ(extract(*fragment, fragment->getRoot()), "<a x=\"1\"><b>t</b><c></c></a>");
  EXPECT_EQ(fragment->testElement(S("z")), 5);  // only the subtree
  EXPECT_EQ(fragment->testElement(S("b")), 0);
  EXPECT_EQ(fragment->testElement(S("r")), 5);
  // Within the fragment a is the document element, so it is found under a null parent, although it
  // had r as its parent in the source.
  EXPECT_EQ(fragment->getElementValue(S("a"), nullptr, nullptr, nullptr, nullptr), 0);

  // A fragment of a fragment dies with its source.
  ASSERT_NE(fragment->createFragment(fragment->getRoot()), nullptr);

  doc.resetCurrentNode();
  // With no current node the copy starts at the document element, so the two texts must be equal.
  ZWB_XML* whole = doc.createChildFragment();
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(extract(*whole, whole->getRoot()), extract(doc, doc.getRoot()));
  doc.resetCurrentNode();
  // No node is given and none is current, so there is nothing to copy and the result is null.
  EXPECT_EQ(doc.createFragment(nullptr), nullptr);
}

TEST(ZwbXmlFragment, ExtractMessageResults) {
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<a><b>1</b><c>2</c></a>"), 0);
  char* text = S("stale");
  unsigned length = 9;
  EXPECT_EQ(doc.extractMessage(nullptr, &text, &length), 5);
  // The old pointer is cleared on failure, so a caller cannot take a stale text for a result.
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(doc.testElement(S("b")), 0);
  EXPECT_EQ(extract(doc, doc.getCurrentNode()), "<b>1</b>");
  ASSERT_EQ(doc.testElement(S("c")), 0);
  EXPECT_EQ(extract(doc, doc.getCurrentNode()), "<c>2</c>");

  // extractChildNodeXML: first child of the current node, itself when a leaf, the document
  // element without a current node.
  struct Case {
    const char* current;
    const char* text;
  };
  const Case cases[] = {{"a", "<b>1</b>"}, {"c", "<c>2</c>"}, {nullptr, "<a><b>1</b><c>2</c></a>"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.current ? k.current : "(none)");
    // Clears the node left by the case before, which the last case depends on: it has to run
    // without a current node.
    doc.resetCurrentNode();
    if (k.current) {
      ASSERT_EQ(doc.testElement(S(k.current)), 0);
    }
    ASSERT_EQ(doc.extractChildNodeXML(&text, &length), 0);
    EXPECT_STREQ(text, k.text);
  }
}

TEST(ZwbXmlFragment, RoundTripThroughText) {
  // These are the texts a writer could easily spoil: markup characters in values and attributes, a
  // CDATA end mark inside the text, and brackets just before it. Tab, line feed and carriage
  // return in an attribute must be written as references, since an XML parser turns the bare
  // characters into blanks.
  const std::string cases[] = {
      "<a>x &amp; y &lt; z &gt; w</a>",
      "<a><![CDATA[&  &]]></a>",
      "<a><![CDATA[ ]]]]><![CDATA[> &]]></a>",
      "<a><![CDATA[ ]&  ] ]]]></a>",
      "<a><![CDATA[ ]]><b>&amp;</b></a>",
      "<a q='say \"hi\" &amp; &lt;go&gt;' t='&#9;&#10;&#13;end'>v</a>",
      "<a>v<b>x</b>y<c k=\"\">z</c></a>",
      "<S:E xmlns:S=\"urn:x\"><S:B>\xC3\xA9</S:B></S:E>",
  };
  for (const auto& source : cases) {
    SCOPED_TRACE(source);
    ZWB_XML first;
    ASSERT_EQ(parse(first, source), 0) << first.getParseError();
    std::string text = extract(first, first.getRoot());
    ZWB_XML second;
    ASSERT_EQ(parse(second, text), 0) << text;
    // The trees are compared, not the text with its source, because the writer may spell the same
    // content differently: CDATA sections, quotes and the text after a child can all change. The
    // line below then checks that a second writing changes nothing more.
    EXPECT_EQ(dump(second.getRoot()), dump(first.getRoot())) << text;
    EXPECT_EQ(extract(second, second.getRoot()), text);
  }
}

TEST(ZwbXmlFragment, FreeStandingNodes) {
  // The list holds names and values in turn and ends at the first null, even in the place of a
  // value. So k is taken, j is dropped for want of a value, and the pair after it is not reached.
  char* pairs[] = {S("k"), S("v"), S("j"), nullptr, S("never"), S("copied"), nullptr};
  auto parent = std::make_unique<ZWB_DOMNode>(S("p"), pairs);
  EXPECT_EQ(parent->getAttributeCount(), 1);
  // This constructor takes another node's attribute list and copies it, so the child has one
  // attribute of its own.
  auto child = std::make_unique<ZWB_DOMNode>(S("c"), parent->getAttributes());
  EXPECT_EQ(child->getAttributeCount(), 1);
  // addChild does not take over ownership: both nodes are held by the test, and a parent that
  // freed its children would free this one twice. The link upward is set separately by the next
  // call.
  EXPECT_EQ(parent->addChild(child.get()), 0);
  child->setParent(parent.get());
  // setValue appends, so 300 calls with two characters give 600. The blank piece that follows adds
  // nothing.
  for (int i = 0; i < 300; ++i) child->setValue(S("ab"), 2);
  child->setValue(S(" \t\r\n"), 4);
  EXPECT_EQ(child->getValueLength(), 600u);
  EXPECT_EQ(parent->getNumChildren(), 1);
  EXPECT_EQ(parent->getFirstChild(), child.get());
  ZWB_XML doc;
  // The document is empty and the node is not part of it; only the node passed in decides what is
  // written. The 20 characters are two start tags of nine and the first ab.
  EXPECT_EQ(extract(doc, parent.get()).substr(0, 20), "<p k=\"v\"><c k=\"v\">ab");
}

}  // namespace

// A leaf of a parsed document gets its child block on the heap from addChild; the block is
// freed with the document (the leak checker sees it otherwise), and the walks of the node's
// children and of its parent's stay apart.
TEST(ZwbXmlFragment, ChildAddedToParsedLeafWalksAndIsFreed) {
  // The document walks its nodes when it dies, so the added node outlives it.
  auto extra = std::make_unique<ZWB_DOMNode>(S("c"), static_cast<char**>(nullptr));
  ZWB_XML doc;
  ASSERT_EQ(parse(doc, "<r><a k=\"1\">x</a><b/></r>"), 0);
  ZWB_DOMNode* root = doc.getRoot();
  ZWB_DOMNode* a = root->getFirstChild();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->getNumChildren(), 0);
  EXPECT_EQ(a->getFirstChild(), nullptr);
  ASSERT_EQ(a->addChild(extra.get()), 0);
  extra->setParent(a);
  EXPECT_EQ(a->getFirstChild(), extra.get());
  // The root's cursor still stands on a, although a's own children were walked in between, so its
  // next step gives b.
  EXPECT_EQ(root->getNextChild()->getName(), std::string("b"));
  EXPECT_EQ(a->getNextChild(), nullptr);
  // The added node shows up after the value of a, in front of b, and has no attributes because it
  // was made from a null list.
  EXPECT_EQ(dump(root), "r(a[k=1]='x'(c),b)");
  EXPECT_EQ(extract(doc, root), "<r><a k=\"1\">x<c></c></a><b></b></r>");
}
