// XSLT 1.0 transforms with libxslt: a style-sheet file applied to an XML text.
//
// Safe handling: neither the input nor the style sheet may reach the network, load external
// DTDs or expand external entities; the transform may not write files or create directories.
// The style sheet may still read files (xsl:include, xsl:import, document()) by file path.
// Thread-safety: safe from any thread once XSL1_Initialize has run (XSL1_Transform runs it).
#ifndef ZWB_FOUNDATION_PLATFORM_XSL1_H_
#define ZWB_FOUNDATION_PLATFORM_XSL1_H_

// Statuses besides 0.
inline constexpr int XSL1_NO_STYLESHEET = 5;  // the style sheet cannot be read or compiled
inline constexpr int XSL1_BAD_INPUT = 6;      // the input is not a well-formed document
inline constexpr int XSL1_NO_MEMORY = 7;
inline constexpr int XSL1_FAILED = 8;  // the transform or its serialisation failed

// Prepares the libraries once per process. Returns 0.
int XSL1_Initialize();

// Applies the style sheet file `stylesheetPath` to `length` bytes of `input`. On 0, *output
// is a new text (released with free) of *outputLength bytes followed by a NUL, serialised as
// the style sheet's xsl:output says. On failure *output is null and *outputLength 0; the
// library's messages go to the trace.
[[nodiscard]] int XSL1_Transform(const char* stylesheetPath, const char* input,
                                 unsigned long length, char** output, unsigned long* outputLength);

#endif  // ZWB_FOUNDATION_PLATFORM_XSL1_H_
