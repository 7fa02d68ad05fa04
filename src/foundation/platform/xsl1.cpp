// XSLT transforms over libxslt/libxml2.
#include "foundation/platform/xsl1.h"

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/platform/plt1lib.h"
#include "foundation/platform/trx1.h"

namespace {

constexpr const char* kUnit = "xsl1";
// Documents are read without network access and without loading or expanding external DTDs
// and entities.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA;

// libxslt, with the libxml2 it brings, loaded on the first transform (plt1lib.h):
// libxslt.so.1, or the library that ZWB_LIBXSLT names. Its functions, and two variables of
// libxml2 and libxslt (the allocator's free and the built-in document loader).
struct XsltApi {
  decltype(&::xmlInitParser) xmlInitParser;
  decltype(&::xmlParseURI) xmlParseURI;
  decltype(&::xmlFreeURI) xmlFreeURI;
  decltype(&::xmlFreeDoc) xmlFreeDoc;
  decltype(&::xmlReadFile) xmlReadFile;
  decltype(&::xmlReadMemory) xmlReadMemory;
  decltype(&::xmlSetGenericErrorFunc) xmlSetGenericErrorFunc;
  decltype(&::xsltInit) xsltInit;
  decltype(&::xsltNewSecurityPrefs) xsltNewSecurityPrefs;
  decltype(&::xsltSetSecurityPrefs) xsltSetSecurityPrefs;
  decltype(&::xsltSecurityForbid) xsltSecurityForbid;
  decltype(&::xsltSetDefaultSecurityPrefs) xsltSetDefaultSecurityPrefs;
  decltype(&::xsltSetLoaderFunc) xsltSetLoaderFunc;
  decltype(&::xsltSetGenericErrorFunc) xsltSetGenericErrorFunc;
  decltype(&::xsltParseStylesheetDoc) xsltParseStylesheetDoc;
  decltype(&::xsltNewTransformContext) xsltNewTransformContext;
  decltype(&::xsltSetCtxtSecurityPrefs) xsltSetCtxtSecurityPrefs;
  decltype(&::xsltSetCtxtParseOptions) xsltSetCtxtParseOptions;
  decltype(&::xsltApplyStylesheetUser) xsltApplyStylesheetUser;
  decltype(&::xsltSaveResultToString) xsltSaveResultToString;
  decltype(&::xsltFreeTransformContext) xsltFreeTransformContext;
  decltype(&::xsltFreeStylesheet) xsltFreeStylesheet;
  decltype(&::xmlFree) xmlFree;
  decltype(&::xsltDocDefaultLoader) xsltDocDefaultLoader;
};

struct XsltLoaded {
  XsltApi api{};
  std::string failure;
};

const XsltLoaded& LoadXslt() {
  static const XsltLoaded loaded = [] {
    ZWB_TRACE_FUNC(kUnit);
    XsltLoaded l;
    PLT1_Library lib("ZWB_LIBXSLT", "libxslt.so.1");
#define ZWB_BIND(f) lib.Bind(&l.api.f, #f)
    ZWB_BIND(xmlInitParser);
    ZWB_BIND(xmlParseURI);
    ZWB_BIND(xmlFreeURI);
    ZWB_BIND(xmlFreeDoc);
    ZWB_BIND(xmlReadFile);
    ZWB_BIND(xmlReadMemory);
    ZWB_BIND(xmlSetGenericErrorFunc);
    ZWB_BIND(xsltInit);
    ZWB_BIND(xsltNewSecurityPrefs);
    ZWB_BIND(xsltSetSecurityPrefs);
    ZWB_BIND(xsltSecurityForbid);
    ZWB_BIND(xsltSetDefaultSecurityPrefs);
    ZWB_BIND(xsltSetLoaderFunc);
    ZWB_BIND(xsltSetGenericErrorFunc);
    ZWB_BIND(xsltParseStylesheetDoc);
    ZWB_BIND(xsltNewTransformContext);
    ZWB_BIND(xsltSetCtxtSecurityPrefs);
    ZWB_BIND(xsltSetCtxtParseOptions);
    ZWB_BIND(xsltApplyStylesheetUser);
    ZWB_BIND(xsltSaveResultToString);
    ZWB_BIND(xsltFreeTransformContext);
    ZWB_BIND(xsltFreeStylesheet);
    ZWB_BIND(xmlFree);
    ZWB_BIND(xsltDocDefaultLoader);
#undef ZWB_BIND
    l.failure = lib.Settle("No XSLT transforms");
    return l;
  }();
  return loaded;
}

// The table; only once XSL1_Initialize found the library.
const XsltApi& X() { return LoadXslt().api; }

xsltSecurityPrefsPtr gPrefs = nullptr;
xsltDocLoaderFunc gBuiltinLoader = nullptr;

// The read rule of the transform running on this thread, with the real path of its root;
// null outside a transform (then nothing is read).
thread_local const XSL1_ReadRule* tRule = nullptr;
thread_local std::string tRoot;

// Sets the thread's read rule for the length of one transform.
class RuleScope {
 public:
  explicit RuleScope(const XSL1_ReadRule& rule) {
    char real[PATH_MAX];
    if (rule.root != nullptr && ::realpath(*rule.root ? rule.root : ".", real) != nullptr) {
      tRoot = real;
      tRule = &rule;
    }
  }
  ~RuleScope() {
    tRule = nullptr;
    tRoot.clear();
  }
  RuleScope(const RuleScope&) = delete;
  RuleScope& operator=(const RuleScope&) = delete;
};

// True when `path` may be read under the thread's rule; `real` receives its real path.
bool readable(const char* path, std::string* real) {
  ZWB_TRACE_BLOCK(kUnit);
  char resolved[PATH_MAX];
  bool ok = tRule != nullptr && path != nullptr && ::realpath(path, resolved) != nullptr;
  if (ok) {
    std::size_t n = tRoot.size();
    ok = tRoot == "/" || (std::strncmp(resolved, tRoot.c_str(), n) == 0 && resolved[n] == '/');
  }
  if (ok && tRule->allow != nullptr) ok = tRule->allow(resolved);
  if (!ok) {
    ZWB_TRACE(TRX1_ERROR, "Transform read of \"%s\" refused", path != nullptr ? path : "");
    return false;
  }
  if (real != nullptr) *real = resolved;
  return true;
}

int checkRead(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return readable(value, nullptr) ? 1 : 0;
}

// Every document a style sheet loads (xsl:include, xsl:import, document()) comes through
// here: only files the rule allows, by their real path, parsed with the safe options whatever
// the caller asked for (the library would expand entities and load DTDs).
xmlDocPtr loadDocument(const xmlChar* uri, xmlDictPtr dict, int, void* context, xsltLoadType type) {
  ZWB_TRACE_BLOCK(kUnit);
  xmlURIPtr parsed = uri != nullptr ? X().xmlParseURI(reinterpret_cast<const char*>(uri)) : nullptr;
  std::string path;
  bool local = parsed != nullptr && parsed->path != nullptr &&
               (parsed->scheme == nullptr || std::strcmp(parsed->scheme, "file") == 0) &&
               (parsed->server == nullptr || *parsed->server == '\0' ||
                std::strcmp(parsed->server, "localhost") == 0);
  if (local) path = parsed->path;
  if (parsed != nullptr) X().xmlFreeURI(parsed);
  std::string real;
  if (!local) {
    ZWB_TRACE(TRX1_ERROR, "Transform read of \"%s\" refused",
              uri != nullptr ? reinterpret_cast<const char*>(uri) : "");
    return nullptr;
  }
  if (!readable(path.c_str(), &real)) return nullptr;
  return gBuiltinLoader(reinterpret_cast<const xmlChar*>(real.c_str()), dict, kParseOptions,
                        context, type);
}

// Library messages arrive in pieces; each piece becomes one trace line.
void traceMessage(void*, const char* format, ...) {
  ZWB_TRACE_BLOCK(kUnit);
  if (!ZWB_TRACE_ON(TRX1_ERROR)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  if (n > 0) ZWB_TRACE(TRX1_ERROR, "XSLT: %s", text);
}

struct DocDeleter {
  xmlDocPtr doc;
  ~DocDeleter() {
    if (doc) X().xmlFreeDoc(doc);
  }
};

}  // namespace

int XSL1_Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!LoadXslt().failure.empty()) return;
    X().xmlInitParser();
    X().xsltInit();
    gPrefs = X().xsltNewSecurityPrefs();
    if (gPrefs != nullptr) {
      X().xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_FILE, X().xsltSecurityForbid);
      X().xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_CREATE_DIRECTORY, X().xsltSecurityForbid);
      X().xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_NETWORK, X().xsltSecurityForbid);
      X().xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_NETWORK, X().xsltSecurityForbid);
      X().xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_FILE, checkRead);
      // Also guards xsl:include and xsl:import while style sheets are compiled.
      X().xsltSetDefaultSecurityPrefs(gPrefs);
    }
    gBuiltinLoader = *X().xsltDocDefaultLoader;
    X().xsltSetLoaderFunc(loadDocument);
    X().xsltSetGenericErrorFunc(nullptr, traceMessage);
  });
  return 0;
}

int XSL1_Transform(const char* stylesheetPath, const XSL1_ReadRule& rule, const char* input,
                   unsigned long length, char** output, unsigned long* outputLength) {
  ZWB_TRACE_FUNC(kUnit);
  if (output != nullptr) *output = nullptr;
  if (outputLength != nullptr) *outputLength = 0;
  if (stylesheetPath == nullptr || output == nullptr || outputLength == nullptr ||
      (input == nullptr && length != 0) || length > 0x7FFFFFFFul) {
    return XSL1_FAILED;
  }
  XSL1_Initialize();
  if (!LoadXslt().failure.empty()) return XSL1_FAILED;  // traced once by the load
  if (gPrefs == nullptr) return XSL1_NO_MEMORY;
  // Messages of the parser go to the trace (the handler is per thread).
  X().xmlSetGenericErrorFunc(nullptr, traceMessage);

  RuleScope scope(rule);
  std::string sheetPath;
  if (!readable(stylesheetPath, &sheetPath)) return XSL1_NO_STYLESHEET;
  xmlDocPtr sheetDoc = X().xmlReadFile(sheetPath.c_str(), nullptr, kParseOptions);
  if (sheetDoc == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Unable to read style sheet \"%s\"", stylesheetPath);
    return XSL1_NO_STYLESHEET;
  }
  // The compiled sheet owns its document from here on.
  xsltStylesheetPtr sheet = X().xsltParseStylesheetDoc(sheetDoc);
  if (sheet == nullptr) {
    X().xmlFreeDoc(sheetDoc);
    ZWB_TRACE(TRX1_ERROR, "Unable to compile style sheet \"%s\"", stylesheetPath);
    return XSL1_NO_STYLESHEET;
  }
  int status = 0;
  DocDeleter in{X().xmlReadMemory(input ? input : "", static_cast<int>(length), "input.xml",
                                  nullptr, kParseOptions)};
  if (in.doc == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Transform input is not a well-formed document");
    status = XSL1_BAD_INPUT;
  }
  xsltTransformContextPtr context = nullptr;
  DocDeleter result{nullptr};
  if (status == 0) {
    context = X().xsltNewTransformContext(sheet, in.doc);
    if (context == nullptr) status = XSL1_NO_MEMORY;
  }
  if (status == 0) {
    X().xsltSetCtxtSecurityPrefs(gPrefs, context);
    X().xsltSetCtxtParseOptions(context, kParseOptions);
    result.doc = X().xsltApplyStylesheetUser(sheet, in.doc, nullptr, nullptr, nullptr, context);
    if (result.doc == nullptr || context->state != XSLT_STATE_OK) status = XSL1_FAILED;
  }
  if (status == 0) {
    xmlChar* text = nullptr;
    int size = 0;
    if (X().xsltSaveResultToString(&text, &size, result.doc, sheet) != 0 || size < 0) {
      status = XSL1_FAILED;
    } else {
      char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
      if (copy == nullptr) {
        status = XSL1_NO_MEMORY;
      } else {
        if (size > 0) std::memcpy(copy, text, static_cast<std::size_t>(size));
        copy[size] = '\0';
        *output = copy;
        *outputLength = static_cast<unsigned long>(size);
      }
    }
    if (text != nullptr) (*X().xmlFree)(text);
  }
  // The result and the context share dictionaries with the sheet: they go first.
  if (result.doc != nullptr) X().xmlFreeDoc(result.doc);
  result.doc = nullptr;
  if (context != nullptr) X().xsltFreeTransformContext(context);
  if (in.doc != nullptr) X().xmlFreeDoc(in.doc);
  in.doc = nullptr;
  X().xsltFreeStylesheet(sheet);
  ZWB_TRACE(TRX1_STATE, "Transform with \"%s\": status %d, %lu bytes", stylesheetPath, status,
            *outputLength);
  return status;
}
