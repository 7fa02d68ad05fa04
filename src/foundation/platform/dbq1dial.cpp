// Hub dialect → store SQL: tokenizer, then one pass of rewriting over the tokens.
#include "foundation/platform/dbq1dial.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr int kDialectError = 300;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns a view into the argument, which must outlive it. Zero bytes are cut at the end only.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0'))
    text.remove_suffix(1);
  return text;
}

// `text` between two `quote` characters, each `quote` inside doubled.
std::string Quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

// A store string literal: single quotes, each single quote doubled.
std::string Literal(std::string_view value) { return Quoted(value, '\''); }

// A store name in double quotes, each double quote doubled.
std::string QuotedName(std::string_view name) { return Quoted(name, '"'); }

// The test of a routed select on the servers named (`list`: their literals). SQLite builds a
// temporary index for an IN list of more than two values at every run of the statement; a
// short chain of equalities costs less than that index, a long one more.
constexpr std::size_t kThruEqualities = 8;

// list holds the same nodes as literals. With 8 nodes the result is a chain of equalities, with 9
// an IN list. The chain has no parentheses of its own, so it must stand alone after WHERE, as
// TableReference places it.
std::string ThruTerm(const std::vector<std::string>& nodes, const std::string& list) {
  if (nodes.size() > kThruEqualities) return "THRUNODE IN (" + list + ")";
  std::string term;
  for (const std::string& node : nodes) {
    term += (term.empty() ? "THRUNODE = " : " OR THRUNODE = ") + Literal(node);
  }
  return term;
}

// ---------------------------------------------------------------------------------------
// Tokenizer.

enum class Tok { kWord, kNumber, kString, kParam, kPunct, kUser, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;    // word or punctuation as written; the decoded value of a string
  bool space = false;  // white space or a comment came before it
};

// Bytes from 0x80 up count as word characters, which keeps names in UTF-8 whole.
bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

int Tokenize(std::string_view in, std::vector<Token>* out, std::string* error) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  bool space = false;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && in[i + 1] == '-') {
      while (i < n && in[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '/' && i + 1 < n && in[i + 1] == '*') {
      std::size_t end = in.find("*/", i + 2);
      if (end == std::string_view::npos) {
        *error = "unterminated comment";
        return kDialectError;
      }
      i = end + 2;
      space = true;
      continue;
    }
    Token t;
    t.space = space;
    space = false;
    bool national = false;
    // An N directly before a quote is dropped, so N'abc' gives the same token as 'abc'.
    if ((c == 'N' || c == 'n') && i + 1 < n && (in[i + 1] == '"' || in[i + 1] == '\'') &&
        (i == 0 || !IsWordChar(static_cast<unsigned char>(in[i - 1])))) {
      national = true;
      ++i;
      c = static_cast<unsigned char>(in[i]);
    }
    // Single and double quotes both make a string here, so "abc" is a value and not a name. A
    // doubled quote stands for one: 'it''s' is stored as it's, and the rewriter doubles the quote
    // again on output.
    if (c == '"' || c == '\'') {
      const char quote = static_cast<char>(c);
      std::string value;
      ++i;
      bool closed = false;
      while (i < n) {
        if (in[i] == quote) {
          if (i + 1 < n && in[i + 1] == quote) {
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += in[i++];
      }
      if (!closed) {
        *error = "unterminated string literal";
        return kDialectError;
      }
      (void)national;  // national text is UTF-8 like every other text of the store
      t.kind = Tok::kString;
      t.text = std::move(value);
    } else if (IsWordStart(c)) {
      std::size_t start = i;
      while (i < n && IsWordChar(static_cast<unsigned char>(in[i]))) ++i;
      t.kind = Tok::kWord;
      t.text = std::string(in.substr(start, i - start));
    } else if (std::isdigit(c) ||
               (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(in[i + 1])))) {
      std::size_t start = i;
      while (i < n) {
        unsigned char d = static_cast<unsigned char>(in[i]);
        // Letters are taken along, so 0x1F and 1e5 stay one token. A sign continues the number
        // only after the exponent e of a number not in hex: 1e-5 is one token, 0x1E-5 is three.
        if (std::isalnum(d) || d == '.' || d == '_') {
          ++i;
        } else if ((d == '+' || d == '-') && (in[i - 1] == 'e' || in[i - 1] == 'E') &&
                   !(in[start] == '0' && start + 1 < n &&
                     (in[start + 1] == 'x' || in[start + 1] == 'X'))) {
          ++i;
        } else {
          break;
        }
      }
      t.kind = Tok::kNumber;
      t.text = std::string(in.substr(start, i - start));
    } else if (c == '?') {
      ++i;
      if (i < n && std::isdigit(static_cast<unsigned char>(in[i]))) {
        *error = "numbered parameter markers are not supported";
        return kDialectError;
      }
      t.kind = Tok::kParam;
      t.text = "?";
    } else if (c == '&' && n - i >= 8 && EqualsNoCase(in.substr(i + 1, 7), "QIBUSER") &&
               (i + 8 == n || !IsWordChar(static_cast<unsigned char>(in[i + 8])))) {
      // Reached only for the whole word, in upper or lower case; &QIBUSERS goes on to the
      // punctuation branch as a plain &.
      i += 8;
      t.kind = Tok::kUser;
      t.text = "&QIBUSER";
    } else if (c == ':' || c == '@' || c == '$' || c == '#' || c == '[' || c == ']' || c == '`' ||
               c == '\\' || c < 0x20 || c == 0x7f) {
      *error = std::string("unexpected character '") + static_cast<char>(c) + "'";
      // A control character is not echoed in the message. Refusing : @ and $ leaves ? as the one
      // marker form.
      if (c < 0x20 || c == 0x7f) *error = "unexpected control character";
      return kDialectError;
    } else {
      // The two-character operators become one token, so MarkerType finds the column of A <= ? two
      // tokens before the marker.
      static const char* const kTwo[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>"};
      t.kind = Tok::kPunct;
      t.text = std::string(1, static_cast<char>(c));
      for (const char* two : kTwo) {
        if (i + 1 < n && in[i] == two[0] && in[i + 1] == two[1]) {
          t.text = two;
          break;
        }
      }
      i += t.text.size();
    }
    out->push_back(std::move(t));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Rewriter.

bool IsClauseWord(std::string_view upper) {
  // Callers pass the word in upper case. A word found here after a table is not its alias, and one
  // before AT ( or HISTORY ( is not taken as a table name.
  static const char* const kWords[] = {
      "WHERE",   "GROUP",  "ORDER", "LIMIT",   "JOIN",  "ON",     "LEFT",    "RIGHT",
      "FULL",    "INNER",  "CROSS", "NATURAL", "OUTER", "UNION",  "EXCEPT",  "INTERSECT",
      "HAVING",  "WINDOW", "SET",   "VALUES",  "USING", "SELECT", "DEFAULT", "RETURNING",
      "INDEXED", "NOT",    "AT",    "HISTORY", "FROM",  "OFFSET", "AND",     "OR"};
  for (const char* w : kWords) {
    if (upper == w) return true;
  }
  return false;
}

// Words that may stand before "(" on PostgreSQL besides the hub's tables: keywords, the
// functions a hub statement needs, and the type names of CAST.
bool ServerWordBeforeParen(std::string_view upper) {
  // A word missing from this list and followed by "(" is refused as an unavailable function, so a
  // function that hub statements start to use must be added here.
  static const char* const kWords[] = {
      "IN",      "EXISTS",  "VALUES",  "AS",       "OVER",   "FILTER",    "NOT",     "AND",
      "OR",      "ON",      "WHERE",   "SELECT",   "FROM",   "JOIN",      "WHEN",    "THEN",
      "ELSE",    "CASE",    "ANY",     "ALL",      "SOME",   "UNION",     "EXCEPT",  "INTERSECT",
      "BY",      "HAVING",  "USING",   "SET",      "IS",     "LIKE",      "BETWEEN", "DISTINCT",
      "COUNT",   "SUM",     "MIN",     "MAX",      "AVG",    "COALESCE",  "NULLIF",  "RTRIM",
      "LTRIM",   "TRIM",    "UPPER",   "LOWER",    "SUBSTR", "SUBSTRING", "LENGTH",  "ABS",
      "ROUND",   "CAST",    "REPLACE", "CONCAT",   "STRPOS", "LPAD",      "RPAD",    "FLOOR",
      "CEIL",    "CEILING", "MOD",     "GREATEST", "LEAST",  "CHAR",      "VARCHAR", "CHARACTER",
      "NUMERIC", "DECIMAL", "INTEGER", "SMALLINT", "NCHAR",  "ESCAPE"};
  for (const char* w : kWords) {
    if (upper == w) return true;
  }
  return false;
}

bool IsComparison(const Token& t) {
  if (t.kind == Tok::kPunct) {
    return t.text == "=" || t.text == "==" || t.text == "<>" || t.text == "!=" || t.text == "<" ||
           t.text == ">" || t.text == "<=" || t.text == ">=";
  }
  return t.kind == Tok::kWord && EqualsNoCase(t.text, "LIKE");
}

// Rewrites one statement and is used once. Run walks the tokens and emits pieces, handing table
// names to TableReference and SYSTEM.PARMA to Parma; Join builds the text. It keeps references to
// the tokens and the context, so both must outlive it.
class Rewriter {
 public:
  Rewriter(const std::vector<Token>& toks, const DBQ1_DialectContext& ctx, DBQ1_Translation* out)
      : toks_(toks), ctx_(ctx), out_(out), user_(Trim(ctx.userId)) {}

  int Run();

 private:
  // wordLike marks text that would run into a neighbour of the same sort without a blank; space
  // says the source had one.
  struct Piece {
    std::string text;
    bool wordLike;
    bool space;
  };

  // An index past the end gives the kEnd token, so look-ahead needs no bounds check. At(i - 1)
  // with i = 0 wraps to the largest index and gives kEnd too.
  const Token& At(std::size_t i) const {
    static const Token kEnd;
    return i < toks_.size() ? toks_[i] : kEnd;
  }
  bool IsPunct(std::size_t i, const char* p) const {
    return At(i).kind == Tok::kPunct && At(i).text == p;
  }
  bool IsWord(std::size_t i, const char* w) const {
    return At(i).kind == Tok::kWord && EqualsNoCase(At(i).text, w);
  }
  void Emit(std::string text, bool wordLike, bool space) {
    pieces_.push_back({std::move(text), wordLike, space});
  }
  int Fail(std::string why) {
    out_->error = std::move(why);
    return kDialectError;
  }

  std::string SubstituteUser(const std::string& value) const;
  std::string HubNode() const { return std::string(Trim(ctx_.hubNode)); }
  bool Postgres() const { return ctx_.target == DBQ1_Target::kPostgres; }
  int CheckServerWord(std::size_t i);
  void FindActionConditions();
  // ACTSECURE = value: the condition that selects the requester's row of an action table.
  bool IsActorCondition(std::size_t i) const {
    // Three tokens make up the match, and Run skips exactly three. A column with a qualifier, or a
    // condition with the value on the left, does not match.
    return IsWord(i, "ACTSECURE") && IsPunct(i + 1, "=") &&
           (At(i + 2).kind == Tok::kString || At(i + 2).kind == Tok::kParam) &&
           !IsPunct(i - 1, ".");
  }
  int TableReference(const DBQ1_Table* table, std::size_t* i, bool space);
  int Parma(std::size_t* i, bool space);
  std::string MarkerType(std::size_t i) const;
  std::string Join() const;

  const std::vector<Token>& toks_;
  const DBQ1_DialectContext& ctx_;
  DBQ1_Translation* out_;
  std::string user_;
  std::vector<Piece> pieces_;

  // PostgreSQL: a statement on an action table that names ACTSECURE and CLCMD by equality
  // runs the command of CLCMD (a literal or a marker) through the server's zwb_action; its
  // ACTSECURE condition is then always true (the row is the requester's).
  bool actionConditions_ = false;
  // SQL text for the argument of zwb_action: a literal, or a numbered marker with ::text. When it
  // is empty the argument becomes NULL.
  std::string actionCommand_;
  // The table referenced last, which in a join need not be the one a column belongs to. MarkerType
  // takes column types from it and Parma checks it for an origin node.
  const DBQ1_Table* lastTable_ = nullptr;
  int tableRefs_ = 0;
  int depth_ = 0;
  // INSERT INTO T (c1, ...) VALUES (?, ...): the target's column list and where the values
  // list stands, for typing markers.
  const DBQ1_Table* insertTable_ = nullptr;
  std::vector<std::string> insertColumns_;
  std::size_t columnsParen_ = static_cast<std::size_t>(-1);  // token index of its "("
  int insertColumnsDepth_ = -1;  // depth inside the column list while it is read
  int valuesDepth_ = -1;         // depth inside the first VALUES row
  int valuesItem_ = 0;
  bool valuesSeen_ = false;
};

// The match is in exact case, unlike the bare &QIBUSER the tokenizer accepts. The search goes on
// after the replaced token in the input, so the inserted user name is not scanned itself. With
// user ANN, "x&QIBUSER.1" becomes "xANN.1". The result is not quoted; the callers do that.
std::string Rewriter::SubstituteUser(const std::string& value) const {
  static constexpr std::string_view kToken = "&QIBUSER";
  std::size_t at = value.find(kToken);
  if (at == std::string::npos) return value;
  std::string out;
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(value, from, at - from);
    out += user_;
    from = at + kToken.size();
    at = value.find(kToken, from);
  }
  out.append(value, from, std::string::npos);
  return out;
}

// Used for PostgreSQL only; returns 0 for a word that may pass. A word without "(" after it is
// checked for the reserved names alone, so COUNT( passes, RANDOM( fails, and a column named RANDOM
// passes.
int Rewriter::CheckServerWord(std::size_t i) {
  const std::string upper = Upper(At(i).text);
  if (upper.rfind("PG_", 0) == 0 || upper.rfind("ZWB_", 0) == 0 || upper == "INFORMATION_SCHEMA") {
    return Fail("no such table: " + At(i).text);
  }
  if (!IsPunct(i + 1, "(") || ServerWordBeforeParen(upper)) return 0;
  // An insert target or a named common table expression with its column list.
  if (i >= 1 && (IsWord(i - 1, "INTO") || IsWord(i - 1, "WITH") || IsWord(i - 1, "RECURSIVE"))) {
    return 0;
  }
  return Fail("function " + At(i).text + " is not available");
}

// Gives the declared type of the column that the marker at token i is stored in or compared with,
// or "" when that is not known.
std::string Rewriter::MarkerType(std::size_t i) const {
  // A lone marker in the VALUES row of an insert takes its column's type.
  if (insertTable_ != nullptr && valuesDepth_ >= 0 && depth_ == valuesDepth_ &&
      (IsPunct(i - 1, "(") || IsPunct(i - 1, ",")) &&
      (IsPunct(i + 1, ",") || IsPunct(i + 1, ")")) &&
      valuesItem_ < static_cast<int>(insertColumns_.size())) {
    // In INSERT INTO T (A, B) VALUES (?, ?) the second marker has valuesItem_ 1 and takes the type
    // of B. An insert without a column list has no names here and does not enter this branch.
    if (const DBQ1_Column* c = insertTable_->column(insertColumns_[valuesItem_]))
      return c->declType;
    return "";
  }
  // column <op> ?
  if (i >= 2 && IsComparison(At(i - 1)) && At(i - 2).kind == Tok::kWord && lastTable_ != nullptr) {
    if (const DBQ1_Column* c = lastTable_->column(At(i - 2).text)) return c->declType;
  }
  return "";
}

// Enters with *i just after the table name and leaves it after the AT and HISTORY suffixes, which
// may come in either order. Emits one of three forms: the action function, a filtered subselect,
// or the quoted name.
int Rewriter::TableReference(const DBQ1_Table* table, std::size_t* i, bool space) {
  // In an INSERT, UPDATE or DELETE the first table reference is the target; later ones are read.
  const bool dmlTarget = out_->kind != DBQ1_StatementKind::kSelect && tableRefs_ == 0;
  ++tableRefs_;
  const DBQ1_Table* original = table;
  if (table->action) out_->readsAction = true;
  std::vector<std::string> nodes;
  bool routed = false, history = false;
  for (int clause = 0; clause < 2; ++clause) {
    if (!routed && IsWord(*i, "AT") && IsPunct(*i + 1, "(")) {
      routed = true;
      std::size_t j = *i + 2;
      for (;;) {
        const Token& t = At(j);
        if (t.kind != Tok::kString && t.kind != Tok::kWord) {
          return Fail("AT needs a list of node names");
        }
        std::string node(Trim(t.kind == Tok::kString ? SubstituteUser(t.text) : t.text));
        // *HUB must be written as a string, because the tokenizer gives a bare * as punctuation,
        // which the test above refuses.
        if (node == "*HUB") node = HubNode();
        nodes.push_back(std::move(node));
        ++j;
        if (IsPunct(j, ",")) {
          ++j;
          continue;
        }
        if (IsPunct(j, ")")) break;
        return Fail("AT list is not closed");
      }
      *i = j + 1;
    } else if (!history && IsWord(*i, "HISTORY") && IsPunct(*i + 1, "(") && IsPunct(*i + 2, ")")) {
      history = true;
      *i += 3;
    }
  }
  if (history) {
    if (dmlTarget) return Fail("HISTORY() cannot be changed");
    if (table->history == nullptr) return Fail("table " + table->name + " has no history");
    table = table->history;
  }
  lastTable_ = table;
  if (dmlTarget && out_->kind == DBQ1_StatementKind::kInsert) {
    insertTable_ = table;
    if (IsPunct(*i, "(")) columnsParen_ = *i;
  }

  std::string sub;
  // The target of a change and an action table get no node filter; their AT list is only parsed.
  if (routed && !dmlTarget && !table->action) {
    const std::string hub = HubNode();
    const bool toHub = std::find(nodes.begin(), nodes.end(), hub) != nodes.end();
    std::string list;
    for (const std::string& node : nodes) {
      if (!list.empty()) list += ",";
      list += Literal(node);
    }
    const std::string from = "SELECT * FROM " + QuotedName(table->name) + " WHERE ";
    if (table->originNode) {
      // With AT('A','B') this reads the rows whose ORIGINNODE is a NODE of TNODESTS with THRUNODE
      // 'A' or 'B'. A Q9SRV table is read whole when the hub is in the list.
      if (!(toHub && table->application == "Q9SRV")) {
        sub = from + "ORIGINNODE IN (SELECT NODE FROM \"Q9SRV.TNODESTS\" WHERE " +
              ThruTerm(nodes, list) + ")";
      }
    } else if (table->application == "SYSTEM" && table->nodeColumn) {
      sub = from + "NODE IN (" + list + ")";
    } else if (!toHub) {
      // This filter takes the whole table or nothing: it holds when TNODESTS has a named node that
      // is its own THRUNODE. With the hub in the list the table is read without a filter.
      sub = from + "EXISTS (SELECT 1 FROM \"Q9SRV.TNODESTS\" WHERE NODE IN (" + list +
            ") AND NODE = THRUNODE)";
    }
  }
  const Token& next = At(*i);
  const bool aliased = next.kind == Tok::kWord && !IsClauseWord(Upper(next.text));
  const bool asAlias = IsWord(*i, "AS");
  if (Postgres() && table->action) {
    // The server's action function runs the command the conditions name (none: no row).
    Emit("zwb_action(" + (actionCommand_.empty() ? "NULL" : actionCommand_) + ")", true, space);
    if (!aliased && !asAlias) Emit("AS " + QuotedName(original->name), true, true);
  } else if (!sub.empty()) {
    Emit("(" + sub + ")", true, space);
    // The alias is the hub's name even for a history table, so a column written with its full
    // table name, which Run turns into "APP.TABLE".COLUMN, still resolves.
    if (!aliased && !asAlias) Emit("AS " + QuotedName(original->name), true, true);
  } else {
    Emit(QuotedName(table->name), true, space);
    if (table != original && !aliased && !asAlias) {
      Emit("AS " + QuotedName(original->name), true, true);
    }
  }
  return 0;
}

// Enters with *i at SYSTEM and leaves it after the closing parenthesis. The condition becomes a
// filter only for the name NODELIST when the last table has ORIGINNODE; otherwise it is a constant
// true. That table must already have been named, so PARMA has to follow FROM.
int Rewriter::Parma(std::size_t* i, bool space) {
  // SYSTEM . PARMA ( value , value , value )
  std::size_t j = *i + 4;
  std::vector<std::string> args;
  for (;;) {
    const Token& t = At(j);
    if (t.kind == Tok::kString) {
      args.push_back(SubstituteUser(t.text));
    } else if (t.kind == Tok::kNumber || t.kind == Tok::kWord) {
      args.push_back(t.text);
    } else if (t.kind == Tok::kUser) {
      args.push_back(user_);
    } else {
      return Fail("SYSTEM.PARMA needs name, value and length");
    }
    ++j;
    if (IsPunct(j, ",")) {
      ++j;
      continue;
    }
    if (IsPunct(j, ")")) break;
    return Fail("SYSTEM.PARMA is not closed");
  }
  if (args.size() != 3) return Fail("SYSTEM.PARMA needs name, value and length");
  *i = j + 1;
  if (EqualsNoCase(Trim(args[0]), "NODELIST") && lastTable_ != nullptr && lastTable_->originNode) {
    const std::string x = Literal(Trim(args[1]));
    const std::string members = "SELECT NODE FROM \"Q9SRV.TNODELST\" WHERE NODELIST = " + x +
                                " AND COALESCE(NODETYPE, '') <> 'V'";
    // A name that is neither a list nor a known server restricts nothing. That term is the
    // same for every row, so it goes first: SQLite evaluates it once, and where it holds, the
    // per-row lookups are skipped.
    const std::string unknown = "NOT EXISTS (" + members +
                                " UNION ALL SELECT NODE FROM \"Q9SRV.TNODESTS\" WHERE NODE = " + x +
                                ")";
    // The outer parentheses hold the OR terms together beside an AND. For the value 'L1' a row
    // passes if L1 has no members of a type other than V and is no node in TNODESTS, if its
    // ORIGINNODE is L1, or if its ORIGINNODE is one of those members.
    Emit("(" + unknown + " OR ORIGINNODE = " + x + " OR ORIGINNODE IN (" + members + "))", true,
         space);
  } else {
    Emit(Postgres() ? "TRUE" : "1", true, space);
  }
  return 0;
}

// Adds a blank where the source had white space or where two word-like pieces meet, but not just
// inside parentheses or around a dot. Keeping the source's blanks matters for a - -1: closed up,
// the two signs would begin a comment.
std::string Rewriter::Join() const {
  std::string sql;
  std::size_t size = 0;
  for (const Piece& p : pieces_) size += p.text.size() + 1;
  sql.reserve(size);
  const Piece* prev = nullptr;
  for (const Piece& p : pieces_) {
    if (prev != nullptr) {
      const bool noSpace =
          prev->text == "(" || p.text == ")" || p.text == "," || prev->text == "." || p.text == ".";
      if (!noSpace && (p.space || (prev->wordLike && p.wordLike))) sql += ' ';
    }
    sql += p.text;
    prev = &p;
  }
  return sql;
}

// Runs before the rewrite because the table in FROM is emitted before Run gets to the conditions
// in WHERE. If one of the three parts is missing, actionCommand_ is cleared.
void Rewriter::FindActionConditions() {
  bool action = false, actor = false;
  int markers = 0;
  for (std::size_t i = 0; i < toks_.size(); ++i) {
    if (toks_[i].kind == Tok::kParam) ++markers;
    if (toks_[i].kind != Tok::kWord) continue;
    if (IsPunct(i + 1, ".") && At(i + 2).kind == Tok::kWord) {
      const DBQ1_Table* t = ctx_.schema->find(toks_[i].text + "." + At(i + 2).text);
      if (t != nullptr && t->action) action = true;
    }
    if (IsActorCondition(i)) actor = true;
    if (actionCommand_.empty() && IsWord(i, "CLCMD") && IsPunct(i + 1, "=") &&
        !IsPunct(i - 1, ".")) {
      if (At(i + 2).kind == Tok::kString) {
        actionCommand_ = Literal(SubstituteUser(At(i + 2).text));
      } else if (At(i + 2).kind == Tok::kParam) {
        // markers counts those before CLCMD, so this one is the next. In ACTSECURE = ? AND CLCMD =
        // ? it is $2, the number Run will give it, as Run records a type for each marker in the
        // same order.
        actionCommand_ = "$" + std::to_string(markers + 1) + "::text";
      }
    }
  }
  actionConditions_ = action && actor && !actionCommand_.empty();
  if (!actionConditions_) actionCommand_.clear();
}

// Sets the kind from the first word, then goes through the tokens once. The word case moves i
// itself and continues; the cases that break share the step at the end of the loop.
int Rewriter::Run() {
  if (toks_.empty()) return Fail("empty statement");
  if (Postgres()) FindActionConditions();
  const Token& first = toks_.front();
  const std::string verb = first.kind == Tok::kWord ? Upper(first.text) : "";
  if (verb == "SELECT" || verb == "WITH" || verb == "VALUES") {
    out_->kind = DBQ1_StatementKind::kSelect;
  } else if (verb == "INSERT" || verb == "REPLACE") {
    out_->kind = DBQ1_StatementKind::kInsert;
  } else if (verb == "UPDATE") {
    out_->kind = DBQ1_StatementKind::kUpdate;
  } else if (verb == "DELETE") {
    out_->kind = DBQ1_StatementKind::kDelete;
  } else {
    return Fail("only SELECT, INSERT, UPDATE and DELETE statements are accepted");
  }

  std::size_t i = 0;
  while (i < toks_.size()) {
    const Token& t = toks_[i];
    switch (t.kind) {
      case Tok::kWord: {
        // Looked for throughout the statement, not just at its first word, so WITH ... DELETE is
        // marked as writing although its kind is kSelect.
        if (EqualsNoCase(t.text, "INSERT") || EqualsNoCase(t.text, "UPDATE") ||
            EqualsNoCase(t.text, "DELETE") || EqualsNoCase(t.text, "MERGE")) {
          out_->writes = true;
        }
        if (Postgres()) {
          if (int rc = CheckServerWord(i)) return rc;
          if (actionConditions_ && IsActorCondition(i)) {
            // The marker is kept in an expression that is always true. If it were dropped, its
            // value would have no place and the markers after it would get the wrong numbers.
            if (At(i + 2).kind == Tok::kParam) {
              out_->markerTypes.push_back(MarkerType(i + 2));
              Emit("($" + std::to_string(out_->markerTypes.size()) + "::text IS NULL OR TRUE)",
                   true, t.space);
            } else {
              Emit("TRUE", true, t.space);
            }
            i += 3;
            continue;
          }
        }
        // Tested before the table lookup, since SYSTEM.PARMA has the shape of a two-part table
        // name.
        if (EqualsNoCase(t.text, "SYSTEM") && IsPunct(i + 1, ".") && IsWord(i + 2, "PARMA") &&
            IsPunct(i + 3, "(")) {
          if (int rc = Parma(&i, t.space)) return rc;
          continue;
        }
        if (IsPunct(i + 1, ".") && At(i + 2).kind == Tok::kWord) {
          const std::string name = t.text + "." + At(i + 2).text;
          if (const DBQ1_Table* table = ctx_.schema->find(name)) {
            if (IsPunct(i + 3, ".") && At(i + 4).kind == Tok::kWord) {
              Emit(QuotedName(table->name) + "." + At(i + 4).text, true, t.space);
              i += 5;
              continue;
            }
            i += 3;
            if (int rc = TableReference(table, &i, t.space)) return rc;
            continue;
          }
          // Without such a suffix an unknown two-part name can be alias.column and is passed on;
          // with one it can only be meant as a table.
          if ((IsWord(i + 3, "AT") || IsWord(i + 3, "HISTORY")) && IsPunct(i + 4, "(")) {
            return Fail("no such table: " + name);
          }
        } else if ((IsWord(i + 1, "AT") || IsWord(i + 1, "HISTORY")) && IsPunct(i + 2, "(") &&
                   !IsClauseWord(Upper(t.text))) {
          const DBQ1_Table* table = ctx_.schema->find(t.text);
          if (table == nullptr) return Fail("no such table: " + t.text);
          ++i;
          if (int rc = TableReference(table, &i, t.space)) return rc;
          continue;
        }
        if (insertTable_ == nullptr && out_->kind == DBQ1_StatementKind::kInsert &&
            tableRefs_ == 0) {
          // An insert target without a qualified name: still type its markers when known.
          if (IsPunct(i + 1, "(") && i >= 1 && IsWord(i - 1, "INTO")) {
            insertTable_ = ctx_.schema->find(t.text);
            lastTable_ = insertTable_;
            columnsParen_ = i + 1;
            // Counts as the target, so a table read by a later SELECT is not taken for it.
            ++tableRefs_;
          }
        }
        if (EqualsNoCase(t.text, "VALUES") && !valuesSeen_ && insertTable_ != nullptr) {
          valuesSeen_ = true;
          // The "(" is not counted in depth_ yet, hence the 1.
          if (IsPunct(i + 1, "(")) valuesDepth_ = depth_ + 1;
        }
        if (insertColumnsDepth_ >= 0 && depth_ == insertColumnsDepth_) {
          insertColumns_.push_back(t.text);
        }
        // A table named by one plain word (SNAPSHOT): the server keeps the name as the schema
        // writes it and would fold the unquoted word to lower case.
        if (Postgres() && (i == 0 || !IsPunct(i - 1, "."))) {
          if (const DBQ1_Table* table = ctx_.schema->find(t.text)) {
            Emit(QuotedName(table->name), true, t.space);
            ++i;
            continue;
          }
        }
        Emit(t.text, true, t.space);
        ++i;
        continue;
      }
      case Tok::kString:
        // A column alias written as a literal is a name on PostgreSQL.
        if (Postgres() && i >= 1 && IsWord(i - 1, "AS")) {
          Emit(QuotedName(SubstituteUser(t.text)), true, t.space);
        } else {
          Emit(Literal(SubstituteUser(t.text)), true, t.space);
        }
        break;
      case Tok::kUser:
        Emit(Literal(user_), true, t.space);
        break;
      case Tok::kNumber:
        // A number standing as a condition is a truth value on SQLite, not on PostgreSQL.
        if (Postgres() && i >= 1 &&
            (IsWord(i - 1, "WHERE") || IsWord(i - 1, "AND") || IsWord(i - 1, "OR") ||
             IsWord(i - 1, "NOT") || IsWord(i - 1, "ON") || IsWord(i - 1, "HAVING")) &&
            (At(i + 1).kind == Tok::kEnd || IsPunct(i + 1, ")") || IsPunct(i + 1, ";") ||
             (At(i + 1).kind == Tok::kWord && IsClauseWord(Upper(At(i + 1).text))))) {
          Emit("(" + t.text + " <> 0)", true, t.space);
        } else {
          Emit(t.text, true, t.space);
        }
        break;
      case Tok::kParam:
        out_->markerTypes.push_back(MarkerType(i));
        Emit(Postgres() ? "$" + std::to_string(out_->markerTypes.size()) : "?", true, t.space);
        break;
      case Tok::kPunct:
        if (t.text == ";") {
          if (i + 1 != toks_.size()) return Fail("only one statement is accepted");
          ++i;
          continue;
        }
        if (t.text == "(") {
          ++depth_;
          // The column list right after the insert target.
          if (i == columnsParen_) insertColumnsDepth_ = depth_;
        } else if (t.text == ")") {
          // Both tests come before depth_ goes down, so they compare the depth inside the
          // parentheses.
          if (depth_ == insertColumnsDepth_) insertColumnsDepth_ = -2;  // read once
          // After the first row valuesDepth_ is -1, so markers of further rows are not typed by
          // position.
          if (depth_ == valuesDepth_) valuesDepth_ = -1;
          // The check at each ")" refuses a text such as ")(", whose total would come out even.
          if (--depth_ < 0) return Fail("unbalanced parentheses");
        } else if (t.text == "," && depth_ == valuesDepth_) {
          ++valuesItem_;
        }
        Emit(Postgres() && t.text == "==" ? "=" : t.text, false, t.space);
        break;
      case Tok::kEnd:
        break;
    }
    ++i;
  }
  if (depth_ != 0) return Fail("unbalanced parentheses");
  if (pieces_.empty()) return Fail("empty statement");
  out_->sql = Join();
  return 0;
}

}  // namespace

const DBQ1_Column* DBQ1_Table::column(std::string_view name) const {
  for (const DBQ1_Column& c : columns) {
    if (EqualsNoCase(c.name, name)) return &c;
  }
  return nullptr;
}

const DBQ1_Table* DBQ1_Schema::find(std::string_view name) const {
  auto it = tables_.find(Upper(name));
  return it == tables_.end() ? nullptr : it->second.get();
}

// Fills in what the rewriter relies on: the application before the dot ("Q9SRV" for
// Q9SRV.TNODESTS, empty without a dot) and the flags for ORIGINNODE and NODE columns. A second
// table of the same name replaces the first, and pointers to the first are then invalid.
DBQ1_Table& DBQ1_Schema::add(DBQ1_Table table) {
  std::string key = Upper(table.name);
  std::size_t dot = key.find('.');
  table.application = dot == std::string::npos ? "" : key.substr(0, dot);
  for (DBQ1_Column& c : table.columns) {
    c.name = Upper(c.name);
    if (c.name == "ORIGINNODE") table.originNode = true;
    if (c.name == "NODE") table.nodeColumn = true;
  }
  auto& slot = tables_[key];
  slot = std::make_unique<DBQ1_Table>(std::move(table));
  return *slot;
}

// To be called after the tables are added: it links ABC.T to ABC.T#H when both are there. A #H
// table without its base is skipped.
void DBQ1_Schema::linkHistory() {
  for (auto& [key, table] : tables_) {
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "#H") == 0) {
      auto base = tables_.find(key.substr(0, key.size() - 2));
      if (base != tables_.end()) base->second->history = table.get();
    }
  }
}

// Resets the result, cuts the tokens and runs the rewriter. Returns 0, or a nonzero code with the
// reason in error and no SQL.
int DBQ1_Translate(std::string_view hubSql, const DBQ1_DialectContext& context,
                   DBQ1_Translation* out) {
  *out = DBQ1_Translation();
  if (context.schema == nullptr) {
    out->error = "no schema";
    return kDialectError;
  }
  std::vector<Token> tokens;
  tokens.reserve(hubSql.size() / 4 + 4);
  if (int rc = Tokenize(hubSql, &tokens, &out->error)) return rc;
  Rewriter rewriter(tokens, context, out);
  int rc = rewriter.Run();
  if (rc != 0) {
    out->sql.clear();
    out->markerTypes.clear();
  }
  return rc;
}

// Takes the name after the first FROM, INTO or UPDATE outside parentheses: SELECT (SELECT X FROM
// A.B) FROM C.D gives C.D. It needs no schema and leaves *table alone when it returns false.
bool DBQ1_StatementTable(std::string_view hubSql, std::string* table) {
  std::vector<Token> tokens;
  std::string error;
  if (Tokenize(hubSql, &tokens, &error) != 0) return false;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Tok::kPunct && t.text == "(") {
      ++depth;
    } else if (t.kind == Tok::kPunct && t.text == ")") {
      --depth;
    } else if (depth == 0 && t.kind == Tok::kWord &&
               (EqualsNoCase(t.text, "FROM") || EqualsNoCase(t.text, "INTO") ||
                EqualsNoCase(t.text, "UPDATE"))) {
      // FROM followed by a subselect or a quoted name ends the search with false.
      if (i + 1 >= tokens.size() || tokens[i + 1].kind != Tok::kWord) return false;
      *table = tokens[i + 1].text;
      if (i + 3 < tokens.size() && tokens[i + 2].kind == Tok::kPunct && tokens[i + 2].text == "." &&
          tokens[i + 3].kind == Tok::kWord) {
        *table += "." + tokens[i + 3].text;
      }
      return true;
    }
  }
  return false;
}
