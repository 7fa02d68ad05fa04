// XSLT 1.0 transforms with libxslt: a style-sheet file applied to an XML text.
//
// Safe handling: no document of a transform (the input, the style sheet, what it includes,
// imports or loads with document()) may reach the network, load external DTDs or expand
// external entities; the transform may not write files (xsl:document, exsl:document, the
// output extensions) or create directories. It reads only files that its read rule allows.
// Thread-safety: safe from any thread once XSL1_Initialize has run (XSL1_Transform runs it).
// XSL1_Initialize installs the library's document loader for the whole process.
// libxslt is loaded by XSL1_Initialize (ZWB_LIBXSLT, plt1lib.h): when it cannot be, every
// transform fails (XSL1_FAILED) and the reason is traced once.
#ifndef ZWB_FOUNDATION_PLATFORM_XSL1_H_
#define ZWB_FOUNDATION_PLATFORM_XSL1_H_

// Statuses besides 0.
inline constexpr int XSL1_NO_STYLESHEET = 5;  // the style sheet cannot be read or compiled
inline constexpr int XSL1_BAD_INPUT = 6;      // the input is not a well-formed document
inline constexpr int XSL1_NO_MEMORY = 7;
inline constexpr int XSL1_FAILED = 8;  // the transform or its serialisation failed

// Loads and prepares the libraries once per process. Returns 0.
int XSL1_Initialize();

// The files a transform may read, the style sheet itself included: paths that, with every
// symbolic link resolved, lie below `root` (empty: the working directory), and for which
// `allow` (when given) answers true for the real path. Every other path, and every URL with a
// scheme other than "file", is refused.
struct XSL1_ReadRule {
  const char* root;
  bool (*allow)(const char* realPath);
};

// Applies the style sheet file `stylesheetPath` to `length` bytes of `input`, reading only
// what `rule` allows (a style sheet outside it gives XSL1_NO_STYLESHEET). On 0, *output
// is a new text (released with free) of *outputLength bytes followed by a NUL, serialised as
// the style sheet's xsl:output says. On failure *output is null and *outputLength 0; the
// library's messages go to the trace.
[[nodiscard]] int XSL1_Transform(const char* stylesheetPath, const XSL1_ReadRule& rule,
                                 const char* input, unsigned long length, char** output,
                                 unsigned long* outputLength);

#endif  // ZWB_FOUNDATION_PLATFORM_XSL1_H_
