// Base64 of the platform layer: the decoder takes padded and unpadded text and refuses
// what is not base64 whole, the encoder pads.
#include "foundation/platform/plt1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each case decodes into the same 16-byte buffer with its own stated room, so one loop checks the
// length, the bytes and the bounds together.
TEST(Plt1Base64, DecodesPaddedAndUnpaddedAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* text;
    // Capacity told to the decoder, not the size of the real buffer; it must stay below 16 so that
    // some guard bytes remain.
    std::size_t room;
    long length;  // -1: refused
    const char* bytes;
  } cases[] = {
      {"empty", "", 8, 0, ""},
      {"padding only", "====", 8, 0, ""},
      {"one group", "YWJj", 8, 3, "abc"},
      {"two pad", "YQ==", 8, 1, "a"},
      {"one pad", "YWI=", 8, 2, "ab"},
      {"unpadded two", "YQ", 8, 1, "a"},
      {"unpadded three", "YWI", 8, 2, "ab"},
      {"groups and tail", "YWJjZA", 8, 4, "abcd"},
      {"NUL byte kept", "YQBi", 8, 3, "a\0b"},
      {"exactly the room", "YWJjZA==", 4, 4, "abcd"},
      {"one past the room", "YWJjZA==", 3, -1, ""},
      {"impossible length", "YWJjZ", 8, -1, ""},
      {"blank inside", "YW Jj", 8, -1, ""},
      {"line end after", "YWJj\n", 8, -1, ""},
      {"blank before", " YWJj", 8, -1, ""},
      {"pad inside", "YQ==YWJj", 8, -1, ""},
      {"dash after", "YWJj-", 8, -1, ""},
      {"url alphabet", "-_8=", 8, -1, ""},
      {"not base64", "!!!!", 8, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[16];
    // The fill makes a stray write visible: with a room of 3, bytes 3 to 15 must still read 0x5A
    // afterwards.
    std::memset(out, 0x5A, sizeof out);
    long n = PLT1_DecodeBase64(c.text, std::strlen(c.text), out, c.room);
    // Fatal on a mismatch, because n is the compare length below and a wrong one could run past
    // the expected bytes.
    ASSERT_EQ(n, c.length);
    // Skips -1, which would turn into a huge size_t, and 0, which has nothing to compare. memcmp
    // is used because "a\0b" holds a NUL that would end a string compare.
    if (n > 0) {
      EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<std::size_t>(n)), 0);
    }
    // Nothing is written past the room, padding bytes included.
    for (std::size_t i = c.room; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x5A) << i;
  }
}

TEST(Plt1Base64, EncodesWithPaddingAndDecodesBack) {
  EXPECT_EQ(PLT1_EncodeBase64("", 0), "");
  EXPECT_EQ(PLT1_EncodeBase64("a", 1), "YQ==");
  EXPECT_EQ(PLT1_EncodeBase64("ab", 2), "YWI=");
  EXPECT_EQ(PLT1_EncodeBase64("abc", 3), "YWJj");
  // All 256 byte values go through, including NUL and those above 127.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string text = PLT1_EncodeBase64(bytes.data(), bytes.size());
  // Groups are rounded up: (256 + 2) / 3 is 86, times 4 gives 344 characters.
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  // Exactly 256 bytes of room, although 86 full groups would be 258: the two padding characters
  // must not count against the room.
  unsigned char back[256];
  ASSERT_EQ(PLT1_DecodeBase64(text.data(), text.size(), back, sizeof back), 256);
  EXPECT_EQ(std::memcmp(back, bytes.data(), bytes.size()), 0);
}

}  // namespace
