// Unicode text for the editsit command: conversion from the local code page, UTF-16 editing
// and UTF-8 lines written to a file. ICU is loaded on first use (plt1lib.h): libicuio of the
// version the system was built with (it brings libicuuc), or the library that ZWB_LIBICU
// names. A process that never edits a situation never maps ICU.
//
// Thread-safety: UNI1_Load and the conversions are safe from any thread; a UNI1_LineWriter
// belongs to one thread.
#ifndef ZWB_FOUNDATION_PLATFORM_UNI1_H_
#define ZWB_FOUNDATION_PLATFORM_UNI1_H_

#include <cstdio>
#include <string>
#include <string_view>

// Loads ICU on the first call; later calls return at once. False when it cannot be loaded:
// then `*failure` (when given) tells why, and the reason was traced once as an error. Every
// other function here needs a UNI1_Load that returned true, except UNI1_FirstNonUtf8 and
// UNI1_ReplaceAll.
bool UNI1_Load(std::string* failure);

// Text of the local code page (up to its first NUL) in UTF-16.
std::u16string UNI1_FromLocal(const char* text);

// UTF-8 text (up to its first NUL) in UTF-16; an ill-formed sequence becomes U+FFFD.
std::u16string UNI1_FromUtf8(const char* text);

// Text of the local code page in UTF-8 into `*out`. False when the conversion fails.
bool UNI1_LocalToUtf8(const char* text, std::string* out);

// The offset of the first byte of `text` that is not part of well-formed UTF-8, or -1.
long UNI1_FirstNonUtf8(std::string_view text);

// Replaces every occurrence of `from` (not empty) in `*text` by `to`, left to right; the
// search goes on after each replacement, so `to` is never searched again.
void UNI1_ReplaceAll(std::u16string* text, std::u16string_view from, std::u16string_view to);

// Lines in UTF-8 written to a FILE* the writer takes over.
class UNI1_LineWriter {
 public:
  // Takes `file` (closed by Close or the destructor, also when ok() is false).
  explicit UNI1_LineWriter(FILE* file);
  ~UNI1_LineWriter();  // closes the file when Close was not called
  UNI1_LineWriter(const UNI1_LineWriter&) = delete;
  UNI1_LineWriter& operator=(const UNI1_LineWriter&) = delete;

  // False when the file could not be taken over.
  bool ok() const { return out_ != nullptr; }
  // Writes `line` (up to its first NUL) and a newline. False when the write fails.
  bool Put(std::u16string_view line);
  // Flushes what was written to the disk (fsync) and closes the file. False when any of it
  // failed.
  bool Close();

 private:
  FILE* file_;
  void* out_;  // the ICU file over file_
};

#endif  // ZWB_FOUNDATION_PLATFORM_UNI1_H_
