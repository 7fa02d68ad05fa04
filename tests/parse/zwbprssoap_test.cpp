// SOAP method parsing: method lookup, element rules, record limits, and the required-element
// checks with their client messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "parse/zwbprs.h"
#include "parse/zwbprs_fake.h"
#include "parse/zwbprsi.h"
#include "xml/zwbxmlxp.h"

namespace {

// Feeds literal SOAP bodies to WSQL_ParseSoapRequest and compares the record it fills. This helper
// wraps a method in an envelope, and Parsed runs the parse in its constructor and flattens
// columns, filters and parma into short strings, so that a table row can check a whole list at
// once. ElementRules pairs each body with a check of its own. The required-element test takes a
// record that parsed with status 0 on to WSQL_CheckRequiredElements, and a third test passes in an
// already parsed document in place of text.
std::string Env(const std::string& inner) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" +
         inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// One parse and all it produced. The record's strings are read long after the parse, so the body
// and the document are kept beside it for the same lifetime.
struct Parsed {
  FakeServer server;
  ZWB_XML document;
  WSQL_Request_t record{};
  char* action = nullptr;
  int status = 0;
  std::string body;

  // The text is copied because the parser takes a writable buffer, while the case tables are
  // const. The member is initialized before the constructor's body runs, so its data is ready for
  // the call.
  explicit Parsed(const std::string& text) : body(text) {
    status = WSQL_ParseSoapRequest(&server, nullptr, body.data(), body.size(), &record, &action,
                                   &document);
  }
  // A missing action prints as <null>, which keeps it apart from an empty one.
  std::string Action() const { return action != nullptr ? action : "<null>"; }
  std::string Error() const {
    return server.getErrorMessage() != nullptr ? server.getErrorMessage() : "";
  }
  // "name=value" of column i.
  std::string Column(int i) const {
    std::string text = record.columns[i] != nullptr ? record.columns[i] : "<null>";
    // Values run parallel to columns but may be fewer. A column past valueCount prints as its bare
    // name, so First,Second means two columns without values and SITNAME=S one with a value.
    if (i < record.valueCount) {
      text += "=";
      text += record.values[i] != nullptr ? record.values[i] : "<null>";
    }
    return text;
  }
  std::string Columns() const {
    std::string text;
    for (uint32_t i = 0; i < record.columnCount; ++i) {
      if (i) text += ",";
      // The cast is harmless because columnCount stays within WSQL_MAX_COLUMNS, which the table
      // test checks for each case.
      text += Column(static_cast<int>(i));
    }
    return text;
  }
  // Prints each entry as name|operator|value, with |a added when the name is an attribute and not
  // a column: Attr Name;EQ;1 from an afilter gives Attr Name|EQ|1|a. Absent parts print as <null>.
  std::string Filters() const {
    std::string text;
    for (int i = 0; i < record.filterCount; ++i) {
      const WSQL_Filter_t& f = record.filters[i];
      if (i) text += ",";
      text += std::string(f.attribute ? f.attribute : "<null>") + "|" +
              (f.oper ? f.oper : "<null>") + "|" + (f.value ? f.value : "<null>") +
              (f.isAttribute ? "|a" : "");
    }
    return text;
  }
  std::string Parma() const {
    std::string text;
    for (int i = 0; i < record.parmaCount; ++i) {
      if (i) text += ",";
      text += std::string(record.parma[i].name) + "=" + record.parma[i].value;
    }
    return text;
  }
};

// One table row: the body is a std::string because many are put together with Env and Repeat, and
// the check receives the finished parse read-only.
struct Case {
  const char* name;
  std::string body;
  std::function<void(const Parsed&)> check;
};

// Builds lists one element longer than a record holds, to reach the limits.
std::string Repeat(const std::string& element, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += element;
  return out;
}

TEST(ParseSoapRequest, ElementRules) {
  const Case cases[] = {
      {"root element is the method, no envelope",
       "<QX_Get><object>Managed_System</object><target>N1</target></QX_Get>",
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 0);
         // Without an action element QX_Get takes the start action by default, so both bits are
         // set.
         EXPECT_EQ(p.record.methods, WSQL_QX_GET | WSQL_ACTION_START);
         EXPECT_EQ(p.record.options, WSQL_OPT_SOAP);
         EXPECT_EQ(p.Action(), "start");
         EXPECT_STREQ(p.record.table, "Managed_System");
         EXPECT_EQ(p.record.elements, WSQL_ELEM_OBJECT | WSQL_ELEM_TARGET);
         EXPECT_STREQ(p.record.target, "N1");
         // The target is stored twice: as the target itself and as a NODELIST parma.
         EXPECT_EQ(p.Parma(), "NODELIST=N1");
       }},
      {"method tag is exact case", Env("<QX_get><table>T</table></QX_get>"),
       [](const Parsed& p) {
         // An unknown method is not a parse error. The status is 0 and nothing is filled in, not
         // even the SOAP option, so callers must look at methods to notice it.
         EXPECT_EQ(p.status, 0);
         EXPECT_EQ(p.record.methods, 0u);
         EXPECT_EQ(p.record.options, 0u);
         EXPECT_EQ(p.record.table, nullptr);
       }},
      {"method found below a wrapper element",
       Env("<wrap><QX_SQL><sql>SELECT 1</sql></QX_SQL></wrap>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.methods, WSQL_QX_SQL);
         EXPECT_EQ(p.Action(), "sql");
         EXPECT_STREQ(p.record.sql, "SELECT 1");
       }},
      {"the first element of a name is read, at any depth, even when it is empty",
       Env("<QX_Get><object/><w><object>Later</object></w><ns:table>N</ns:table>"
           "<w><w><table>T</table></w></w><hub>H1</hub><hub>H2</hub></QX_Get>"),
       [](const Parsed& p) {
         // An element with a prefix is a different name, so ns:table is passed over and the search
         // goes on down to the nested table.
         EXPECT_EQ(p.status, 0);
         EXPECT_STREQ(p.record.table, "T");
         // The empty object element comes first and ends the search for that name, so Later is
         // never taken and the object counts as absent.
         EXPECT_EQ(p.record.elements & WSQL_ELEM_OBJECT, 0u);
         EXPECT_STREQ(p.record.hub, "H1");
       }},
      {"envelope without body",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:x\"><QX_Get/></SOAP-ENV:Envelope>",
       [](const Parsed& p) {
         // A method placed directly under the envelope is not picked up in place of the missing
         // body.
         EXPECT_EQ(p.status, 1);
         EXPECT_EQ(p.Error(), "Invalid SOAP message");
         EXPECT_EQ(p.record.methods, 0u);
       }},
      {"malformed XML", "<QX_Get><table>T</QX_Get>",
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 1);
         EXPECT_EQ(p.Error(), "XML parse error");
         EXPECT_NE(p.server.getErrorDetail(), nullptr);
         // The flag is masked out before the comparison, so other error flags may be set along
         // with it.
         EXPECT_EQ(p.server.getErrorFlags() & WSQL_HttpServer::kClientError,
                   WSQL_HttpServer::kClientError);
       }},
      {"object wins over table", Env("<QX_Get><object>Obj</object><table>Q9SRV.T</table></QX_Get>"),
       [](const Parsed& p) {
         // An object name and a table name share the same field; the element bit tells which of
         // the two it holds.
         EXPECT_STREQ(p.record.table, "Obj");
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_OBJECT);
       }},
      {"filter elements win over afilter; the value keeps later semicolons",
       Env("<QX_Get><table>T</table><filter>A;EQ;x;y</filter><filter>B;GT;2</filter>"
           "<afilter>Attr;EQ;1</afilter></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 0);
         // Only the first two semicolons separate, so A;EQ;x;y gives the value x;y. The afilter is
         // left out as a whole and not merged with the filters.
         EXPECT_EQ(p.Filters(), "A|EQ|x;y,B|GT|2");
       }},
      {"afilter alone names attributes",
       Env("<QX_Get><table>T</table><afilter>Attr Name;EQ;1</afilter></QX_Get>"),
       [](const Parsed& p) { EXPECT_EQ(p.Filters(), "Attr Name|EQ|1|a"); }},
      {"malformed filter stops the filters",
       Env("<QX_Get><table>T</table><filter>A;EQ</filter><filter>B;EQ;1</filter></QX_Get>"),
       [](const Parsed& p) {
         // A;EQ has two parts where three are needed. Reading ends there, so the valid filter B is
         // not stored either.
         EXPECT_EQ(p.status, 1);
         EXPECT_EQ(p.record.filterCount, 0);
       }},
      {"bad date/time variable keeps the entry",
       Env("<QX_Get><table>T</table><filter>A;EQ;$mm$</filter><filter>B;EQ;1</filter></QX_Get>"),
       [](const Parsed& p) {
         // Unlike a malformed filter, a bad variable does not end the reading: its entry stays
         // with the text unchanged, B follows, and the failure shows in the status.
         EXPECT_EQ(p.status, 6);
         EXPECT_EQ(p.Error(), "Invalid afilter date/time stamp variable.");
         EXPECT_STREQ(p.server.getErrorDetail(), "$mm$");
         EXPECT_EQ(p.Filters(), "A|EQ|$mm$,B|EQ|1");
       }},
      {"of two bad date/time variables the first is answered",
       Env("<QX_Get><table>T</table><filter>A;EQ;$mm$</filter><filter>B;EQ;$zz$</filter>"
           "</QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 6);
         // The second failure must not overwrite the detail of the first.
         EXPECT_STREQ(p.server.getErrorDetail(), "$mm$");
         EXPECT_EQ(p.server.getErrorFlags() & WSQL_HttpServer::kClientError,
                   WSQL_HttpServer::kClientError);
       }},
      {"21 filters fail after 20",
       Env("<QX_Get><table>T</table>" + Repeat("<filter>A;EQ;1</filter>", 21) + "</QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 1);
         // The entries read before the limit stay in the record even though the parse fails.
         EXPECT_EQ(p.record.filterCount, 20);
       }},
      {"attributes with an object prefix give the table",
       Env("<QX_Get><attribute>Obj.First</attribute><attribute>Second</attribute></QX_Get>"),
       [](const Parsed& p) {
         // Obj.First is split at the dot: Obj becomes the table and is marked as an object, First
         // becomes the column. Second has no prefix and is taken as it is.
         EXPECT_STREQ(p.record.table, "Obj");
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_OBJECT);
         // Marks the column names as attribute names; with column elements it stays 0.
         EXPECT_EQ(p.record.attrNames, 1);
         EXPECT_EQ(p.Columns(), "First,Second");
         EXPECT_EQ(p.record.valueCount, 0);
       }},
      {"column elements win over attribute elements",
       Env("<QX_Get><table>T</table><column>A</column><column>B</column><attribute>X.Y</"
           "attribute></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.attrNames, 0);
         EXPECT_EQ(p.Columns(), "A,B");
         // The ignored attribute X.Y must not supply a table either.
         EXPECT_STREQ(p.record.table, "T");
       }},
      {"201 columns fail after 200",
       Env("<QX_Get><table>T</table>" + Repeat("<column>C</column>", 201) + "</QX_Get>"),
       [](const Parsed& p) {
         // As with filters, the extra element is an error and is not silently cut off.
         EXPECT_EQ(p.status, 1);
         EXPECT_EQ(p.record.columnCount, 200u);
       }},
      {"columns are read only with the start action",
       Env("<QX_SQL><table>T</table><column>A</column></QX_SQL>"),
       [](const Parsed& p) { EXPECT_EQ(p.record.columnCount, 0u); }},
      {"QX_Get with an action element",
       Env("<QX_Get><table>T</table><action>update</action></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.methods, 0x09000001u);
         // The client's action takes the place of the default start.
         EXPECT_EQ(p.Action(), "update");
       }},
      {"targets *ALL on QX_Get",
       Env("<QX_Get><table>T</table><targets>*ALL</targets><target>X</target></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.options, WSQL_OPT_SOAP | WSQL_OPT_ALL_TARGETS);
         // The targets element wins over the target X that follows it, and its *ALL also sets the
         // all-targets option.
         EXPECT_STREQ(p.record.target, "*ALL");
         EXPECT_EQ(p.Parma(), "NODELIST=*ALL");
       }},
      {"parma pairs",
       Env("<QX_Get><table>T</table><parma>A;1</parma><parma></parma><parma>B;2;3</parma></"
           "QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 0);
         // The empty parma is skipped without an error and takes no slot. The split is at the
         // first semicolon, so B;2;3 gives the value 2;3.
         EXPECT_EQ(p.Parma(), "A=1,B=2;3");
       }},
      {"parma without separator", Env("<QX_Get><table>T</table><parma>A1</parma></QX_Get>"),
       [](const Parsed& p) { EXPECT_EQ(p.status, 1); }},
      {"11 parma fail after 10",
       Env("<QX_Get><table>T</table>" + Repeat("<parma>A;1</parma>", 11) + "</QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 1);
         // The first ten remain stored, and the one too many makes the parse fail.
         EXPECT_EQ(p.record.parmaCount, 10);
       }},
      {"persist attribute, handle attribute, results parse, history, intv, hub, thrunode, xsl",
       Env("<QX_Get persist=\"YES\" handle=\"17\"><table>T</table><results>Parse</results>"
           "<history>yes</history><intv>30</intv><hub>H2</hub><thrunode>N9</thrunode>"
           "<xsl>a.xsl</xsl><expire>5</expire></QX_Get>"),
       [](const Parsed& p) {
         // The attribute's value is accepted in upper case here, and in lower case in other cases.
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_PERSIST);
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_RESULTS);
         EXPECT_STREQ(p.record.handle, "17");
         // On QX_Get the results element is a switch; on a status method it is data for a column
         // and leaves this field at 0.
         EXPECT_EQ(p.record.parseResults, 1);
         EXPECT_EQ(p.record.history, 1);
         // The interval is converted to a number, while expire is kept as the client's text.
         EXPECT_EQ(p.record.interval, 30);
         EXPECT_STREQ(p.record.hub, "H2");
         EXPECT_STREQ(p.record.thrunode, "N9");
         EXPECT_STREQ(p.record.expire, "5");
       }},
      {"PersistRequest element and handle element",
       Env("<QX_Get handle=\"1\"><table>T</table><PersistRequest/><handle>42</handle></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_PERSIST);
         // The handle element wins over the handle attribute of the method.
         EXPECT_STREQ(p.record.handle, "42");
       }},
      {"userid of 16 characters is stored whole",
       Env("<QX_Get><table>T</table><userid>ABCDEFGHIJKLMNOP</userid><password>pw</password></"
           "QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 0);
         // Sixteen characters are compared by length and not as a C string, so the check needs no
         // terminator after them.
         EXPECT_EQ(std::string(p.record.userid, 16), "ABCDEFGHIJKLMNOP");
         EXPECT_STREQ(p.record.password, "pw");
         EXPECT_EQ(p.record.elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD),
                   WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD);
       }},
      {"userid of 17 characters fails",
       Env("<QX_Get><table>T</table><userid>ABCDEFGHIJKLMNOPQ</userid></QX_Get>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.status, 1);
         // A longer user ID is refused and not cut to 16 characters, and the field stays empty.
         EXPECT_EQ(p.record.userid[0], '\0');
       }},
      {"password of 17 characters fails",
       Env("<QX_Get><table>T</table><password>ABCDEFGHIJKLMNOPQ</password></QX_Get>"),
       [](const Parsed& p) { EXPECT_EQ(p.status, 1); }},
      {"QX_EMail and QX_Email read no elements",
       Env("<QX_Email persist=\"yes\"><table>T</table></QX_Email>"),
       [](const Parsed& p) {
         // Both spellings of the method, QX_EMail and QX_Email, give the same bit.
         EXPECT_EQ(p.record.methods, WSQL_QX_EMAIL);
         // Attributes of the method element are still read although its child elements are not,
         // which is why persist is seen and the table is not.
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_PERSIST);
         EXPECT_EQ(p.record.table, nullptr);
       }},
      {"QX_EMail", Env("<QX_EMail/>"),
       [](const Parsed& p) { EXPECT_EQ(p.record.methods, WSQL_QX_EMAIL); }},
      {"QX_Alert: status columns from name, source, results, timestamp, item and a pure type",
       Env("<QX_Alert><name>Sit1</name><source>Node1</source><results>R</results>"
           "<timestamp>1231223</timestamp><item>I1</item><type>PURE</type></QX_Alert>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.Action(), "insert");
         EXPECT_STREQ(p.record.sitname, "Sit1");
         // The column order is fixed by the parser and not by the document: results and timestamp
         // come first although name and source are written before them. The type PURE is stored as
         // 1.
         EXPECT_EQ(p.Columns(),
                   "RESULTS=R,LCLTMSTMP=1231223,SITNAME=Sit1,ORIGINNODE=Node1,ATOMIZE=I1,TYPE=1");
         EXPECT_EQ(p.record.parseResults, 0);
       }},
      {"QX_Alert meta and unknown types", Env("<QX_Alert><name>S</name><type>2</type></QX_Alert>"),
       [](const Parsed& p) { EXPECT_EQ(p.Columns(), "SITNAME=S,TYPE=2"); }},
      {"QX_Reset ignores type", Env("<QX_Reset><name>S</name><type>pure</type></QX_Reset>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.Columns(), "SITNAME=S");
         // The type is not merely left out of the columns; it counts as never given.
         EXPECT_FALSE(p.record.elements & WSQL_ELEM_TYPE);
       }},
      {"status data as plain text",
       Env("<QX_Acknowledge><name>S</name><data>hello</data></QX_Acknowledge>"),
       [](const Parsed& p) {
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_DATA);
         // Plain text in data becomes a RESULTS column, the same column that a results element
         // fills.
         EXPECT_EQ(p.Columns(), "SITNAME=S,RESULTS=hello");
       }},
      {"status data with children: at most 10 items, empty child gets empty value",
       Env("<QX_Alert><name>S</name><data><O.a>1</O.a><O.b/>" + Repeat("<O.c>3</O.c>", 10) +
           "</data></QX_Alert>"),
       [](const Parsed& p) {
         // There are twelve children, O.a, O.b and ten O.c; the first ten are kept and the rest
         // dropped.
         EXPECT_EQ(p.record.dataItemCount, 10);
         EXPECT_STREQ(p.record.dataItems[0].attribute, "O.a");
         EXPECT_STREQ(p.record.dataItems[0].oper, "=");
         EXPECT_STREQ(p.record.dataItems[0].value, "1");
         // An empty child gives an empty string and not a null pointer, so readers of a stored
         // item can rely on a value.
         EXPECT_STREQ(p.record.dataItems[1].value, "");
         // Data with child elements goes to the item list alone and adds no RESULTS column.
         EXPECT_EQ(p.Columns(), "SITNAME=S");
       }},
      {"QX_Activate: OBJNAME, NODEL and a Policy type",
       Env("<QX_Activate><name>Pol</name><source>N1</source><type>Policy</type></QX_Activate>"),
       [](const Parsed& p) {
         // The activation methods use their own column names for name and source. Policy selects
         // class 5130; the next case shows that another type gives 5140.
         EXPECT_EQ(p.Columns(), "OBJNAME=Pol,NODEL=N1,OBJCLASS=5130");
         // The name goes only into the OBJNAME column here, where an alert would also set sitname.
         EXPECT_EQ(p.record.sitname, nullptr);
       }},
      {"QX_Deactivate of a situation",
       Env("<QX_Deactivate><name>S</name><type>other</type></QX_Deactivate>"),
       [](const Parsed& p) { EXPECT_EQ(p.Columns(), "OBJNAME=S,OBJCLASS=5140"); }},
      {"QX_WTO items",
       Env("<QX_WTO><data>msg</data><severity>3</severity><category>C</category></QX_WTO>"),
       [](const Parsed& p) {
         // These items reuse the filter array as a list of names and values, so there is no
         // operator and it stays null.
         EXPECT_EQ(p.Filters(), "data|<null>|msg,severity|<null>|3,category|<null>|C");
         EXPECT_EQ(p.record.elements & (WSQL_ELEM_DATA | WSQL_ELEM_SEVERITY | WSQL_ELEM_CATEGORY),
                   WSQL_ELEM_DATA | WSQL_ELEM_SEVERITY | WSQL_ELEM_CATEGORY);
       }},
      {"severity belongs to QX_WTO only",
       Env("<QX_Alert><name>S</name><severity>3</severity></QX_Alert>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.filterCount, 0);
         // An element that does not belong to the method leaves neither an entry nor its bit.
         EXPECT_FALSE(p.record.elements & WSQL_ELEM_SEVERITY);
       }},
      {"QX_Action name gives a SITNAME parma",
       Env("<QX_Action><table>T</table><name>S</name><action>insert</action></QX_Action>"),
       [](const Parsed& p) {
         // For QX_Action the name travels as a parameter of the request and not as a status
         // column.
         EXPECT_EQ(p.Parma(), "SITNAME=S");
         EXPECT_EQ(p.record.methods, WSQL_QX_ACTION | WSQL_ACTION_INSERT);
       }},
      {"QX_Thresholds table elements",
       Env("<QX_Thresholds><target>N</target><name>S</name><keyname>Obj.Key Attr</keyname>"
           "<keyvalue>k</keyvalue><thresholdname>Other.Thr</thresholdname>"
           "<thresholdvalue>5</thresholdvalue><thresholddefault>1</thresholddefault></"
           "QX_Thresholds>"),
       [](const Parsed& p) {
         // The prefix of keyname supplies the table. The prefix of thresholdname is cut off as
         // well, but Other does not replace the Obj already found.
         EXPECT_STREQ(p.record.table, "Obj");
         // A table taken from such a prefix is not marked as an object, unlike one taken from an
         // attribute of QX_Get.
         EXPECT_FALSE(p.record.elements & WSQL_ELEM_OBJECT);
         EXPECT_EQ(p.Filters(),
                   "name|<null>|S,keyname|<null>|Key Attr,keyvalue|<null>|k,"
                   "thresholdname|<null>|Thr,thresholdvalue|<null>|5,thresholddefault|<null>|1");
       }},
      {"QX_Thresholds overrides",
       Env("<QX_Thresholds><target>N</target><overrides><situation name=\"S\"/></overrides>"
           "<thresholdname>X</thresholdname></QX_Thresholds>"),
       [](const Parsed& p) {
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_OVERRIDES);
         // When overrides are present the single threshold elements are not read.
         EXPECT_FALSE(p.record.elements & WSQL_ELEM_THRESHOLDNAME);
         // The child is written back as text from the parsed tree, so the short form comes out
         // with a separate end tag.
         EXPECT_EQ(p.Filters(), "overrides|<null>|<situation name=\"S\"></situation>");
       }},
      {"QX_Thresholds overrides without a child counts as absent",
       Env("<QX_Thresholds><target>N</target><overrides>x</overrides><thresholdname>X</"
           "thresholdname></QX_Thresholds>"),
       [](const Parsed& p) {
         // Text alone does not count as overrides, so the single elements are read again and X
         // appears in the list.
         EXPECT_FALSE(p.record.elements & WSQL_ELEM_OVERRIDES);
         EXPECT_EQ(p.Filters(), "thresholdname|<null>|X");
       }},
      {"row columns with values",
       Env("<QX_SQL><table>T</table><row><column name=\"A\">1</column>"
           "<column>noname</column><column name=\"B\">2</column></row></QX_SQL>"),
       [](const Parsed& p) {
         EXPECT_EQ(p.record.rowCount, 1);
         EXPECT_TRUE(p.record.elements & WSQL_ELEM_ROW);
         // A column in a row is known by its name attribute; the one without it is skipped and
         // leaves no gap between A and B.
         EXPECT_EQ(p.Columns(), "A=1,B=2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, document and record, so an error or count cannot carry over
    // to the next.
    Parsed parsed(c.body);
    c.check(parsed);
    // The limits are checked after every case, including those that exceed them, because the
    // counts index fixed-size arrays.
    EXPECT_LE(parsed.record.parmaCount, WSQL_MAX_PARMA);
    EXPECT_LE(parsed.record.filterCount, WSQL_MAX_FILTERS);
    EXPECT_LE(parsed.record.columnCount, static_cast<uint32_t>(WSQL_MAX_COLUMNS));
  }
}

TEST(ParseSoapRequest, PreparsedFragment) {
  // A compound request hands over an already parsed document.
  std::string text = "<QX_Get><object>Obj</object></QX_Get>";
  ZWB_XML document;
  // The text is declared before the document and so outlives it, and its buffer stays valid while
  // the document is in use.
  ASSERT_EQ(document.parseMessage(text.data(), static_cast<unsigned>(text.size())), 0);
  FakeServer server;
  WSQL_Request_t record{};
  char* action = nullptr;
  // With null text and length 0 the parser has only the document to work from, and it still finds
  // the method at the root element.
  EXPECT_EQ(WSQL_ParseSoapRequest(&server, nullptr, nullptr, 0, &record, &action, &document), 0);
  EXPECT_EQ(record.methods, WSQL_QX_GET | WSQL_ACTION_START);
  EXPECT_STREQ(record.table, "Obj");
}

// One body with the answer expected from the checks. The bodies carry no envelope; the loop adds
// it.
struct CheckCase {
  const char* name;
  std::string body;
  const char* message;  // null: the checks pass
};

TEST(RequiredElements, Messages) {
  // When several elements are missing, the first failed check answers. For QX_Thresholds the order
  // shown is target, situation name, threshold name and value, then the key pair; with overrides
  // the target alone is enough. An expire of 0 is refused while 1 passes, and an action element on
  // an alert skips the checks even with no name or source.
  const CheckCase cases[] = {
      {"WTO without data", "<QX_WTO><severity>1</severity></QX_WTO>",
       "Must specify data for QX WTO method"},
      {"WTO with data", "<QX_WTO><data>d</data></QX_WTO>", nullptr},
      {"thresholds overrides without target",
       "<QX_Thresholds><overrides><a/></overrides></QX_Thresholds>",
       "Must specify a target with QX Thresholds method"},
      {"thresholds overrides with target",
       "<QX_Thresholds><target>N</target><overrides><a/></overrides></QX_Thresholds>", nullptr},
      {"thresholds without target", "<QX_Thresholds><name>S</name></QX_Thresholds>",
       "Must specify a target with QX Thresholds method"},
      {"thresholds without name", "<QX_Thresholds><target>N</target></QX_Thresholds>",
       "Must specify a situation name with QX Thresholds method"},
      {"thresholds without value",
       "<QX_Thresholds><target>N</target><name>S</name><thresholdname>T</thresholdname></"
       "QX_Thresholds>",
       "Must specify Threshold Name/Value with QX Thresholds method."},
      {"thresholds key value without key name",
       "<QX_Thresholds><target>N</target><name>S</name><thresholdname>T</thresholdname>"
       "<thresholdvalue>1</thresholdvalue><keyvalue>k</keyvalue></QX_Thresholds>",
       "Must specify a key name with key value for QX Thresholds method"},
      {"thresholds key name without key value",
       "<QX_Thresholds><target>N</target><name>S</name><thresholdname>T</thresholdname>"
       "<thresholdvalue>1</thresholdvalue><keyname>K</keyname></QX_Thresholds>",
       "Must specify a key value with key name for QX Thresholds method"},
      {"thresholds complete",
       "<QX_Thresholds><target>N</target><name>S</name><thresholdname>T</thresholdname>"
       "<thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       nullptr},
      {"alert without source", "<QX_Alert><name>S</name></QX_Alert>",
       "Invalid or missing source name for QX_Alert."},
      {"results without timestamp", "<QX_Reset><name>S</name><results>r</results></QX_Reset>",
       "Missing timestamp for results in QX status method."},
      {"results with timestamp",
       "<QX_Reset><name>S</name><results>r</results><timestamp>1</timestamp></QX_Reset>", nullptr},
      {"results and data",
       "<QX_Reset><name>S</name><results>r</results><timestamp>1</timestamp><data>d</data></"
       "QX_Reset>",
       "Results and data cannot both be specified in QX status method."},
      {"acknowledge with zero expire",
       "<QX_Acknowledge><name>S</name><expire>0</expire></QX_Acknowledge>",
       "Invalid QX_Alert expire value."},
      {"acknowledge with expire 1",
       "<QX_Acknowledge><name>S</name><expire>1</expire></QX_Acknowledge>", nullptr},
      {"status without name", "<QX_Resurface><source>N</source></QX_Resurface>",
       "Invalid or missing object name."},
      {"activation without name", "<QX_Activate><type>situation</type></QX_Activate>",
       "Invalid or missing object name."},
      {"activation without type", "<QX_Deactivate><name>S</name></QX_Deactivate>",
       "Invalid or missing object name."},
      {"activation complete", "<QX_Deactivate><name>S</name><type>policy</type></QX_Deactivate>",
       nullptr},
      {"alert with an action element skips the checks",
       "<QX_Alert><action>insert</action></QX_Alert>", nullptr},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(Env(c.body));
    // The missing elements are no parse error; they must surface only in the check that follows.
    ASSERT_EQ(parsed.status, 0);
    // The methods field also carries action bits, so the mask limits what is passed on to the
    // method bits it names.
    int status = WSQL_CheckRequiredElements(&parsed.server, &parsed.record,
                                            parsed.record.methods & WSQL_QX_ALL_BUT_LOGIN);
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_FALSE(parsed.server.isRequestErrorSet());
    } else {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(parsed.Error(), c.message);
      // The whole flag word is compared here, so a server error set along with the client error
      // would fail the case.
      EXPECT_EQ(parsed.server.getErrorFlags(), WSQL_HttpServer::kClientError);
    }
  }
}

}  // namespace
