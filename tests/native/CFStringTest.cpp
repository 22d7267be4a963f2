// The layer's CoreFoundation strings: UTF-16 units kept exactly, retain
// counts, UTF-8 decoding, and no string left alive.
#include "PlatformDiagnostics.h"
#include "TestSupport.h"

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using midiplatform::liveStringCount;
using testsupport::unitsOf;

// Passes the length explicitly, so units of zero inside the text are kept. The caller owns the
// result and must release it.
CFStringRef make(const std::u16string& units) {
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                        static_cast<CFIndex>(units.size()));
}

// The units need not be valid UTF-16; several cases hold surrogates that form no pair.
struct UnitsCase {
    const char* what;
    std::u16string units;
};

class KeepsUnits : public ::testing::TestWithParam<UnitsCase> {};

// Compares the live count with the one taken at the start rather than with zero, so strings that
// already exist don't matter. One string must add exactly one, and its release must take it away
// again.
TEST_P(KeepsUnits, InLengthAndOrder) {
    const std::u16string& units = GetParam().units;
    long before = liveStringCount();
    CFStringRef string = make(units);
    ASSERT_NE(string, nullptr) << "an empty string is a string, not null";
    EXPECT_EQ(CFStringGetLength(string), static_cast<CFIndex>(units.size()));
    EXPECT_EQ(unitsOf(string), units);
    EXPECT_EQ(liveStringCount(), before + 1);
    CFRelease(string);
    EXPECT_EQ(liveStringCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Strings, KeepsUnits,
                         ::testing::Values(UnitsCase{"empty", u""}, UnitsCase{"ASCII", u"Bus 1"},
                                           UnitsCase{"U+0000 inside and at the ends", std::u16string(u"\0a\0b\0", 5)},
                                           UnitsCase{"unpaired high surrogate", std::u16string(1, u'\xD800') + u"x"},
                                           UnitsCase{"unpaired low surrogate", u"x" + std::u16string(1, u'\xDFFF')},
                                           UnitsCase{"surrogates in the wrong order",
                                                     std::u16string{u'\xDC00', u'\xD800'}},
                                           UnitsCase{"outside the BMP, two units each", u"\U0001F3B9\U0001D11E"},
                                           UnitsCase{"U+FFFF and U+FFFE", std::u16string{u'\xFFFF', u'\xFFFE'}}));

TEST(CFString, CopiesTheUnitsItIsGiven) {
    std::u16string units = u"abc";
    CFStringRef string = make(units);
    // Changes the source buffer after creation; a string that merely pointed at it would now read
    // "zbc".
    units[0] = u'z';
    EXPECT_EQ(unitsOf(string), u"abc");
    CFRelease(string);
}

TEST(CFString, LongStringsKeepEveryUnit) {
    std::u16string units(1000000, u'\0');
    // The cast keeps the low 16 bits: i = 9 gives 71271 - 65536 = 5735. As 7919 is odd, the values
    // run through all 65536 units before they repeat, zero and surrogates included, and neighbours
    // differ, so a lost or shifted unit shows.
    for (size_t i = 0; i < units.size(); i++) units[i] = static_cast<char16_t>(i * 7919);
    CFStringRef string = make(units);
    EXPECT_EQ(unitsOf(string), units);
    CFRelease(string);
}

// A null pointer is refused only when units are asked for: length 3 gives null, length 0 gives a
// real empty string that has to be released. The final count shows that the refused calls leave
// nothing behind.
TEST(CFString, NegativeLengthOrMissingUnitsMakeNothing) {
    long before = liveStringCount();
    UniChar unit = 'a';
    EXPECT_EQ(CFStringCreateWithCharacters(kCFAllocatorDefault, &unit, -1), nullptr);
    EXPECT_EQ(CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 3), nullptr);
    CFStringRef empty = CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CFStringGetLength(empty), 0);
    CFRelease(empty);
    EXPECT_EQ(liveStringCount(), before);
}

// The count goes 1, 2, 3 and back to 1, where the text must still be readable; only the last
// release ends the string's life. CFRetain returns the pointer it was given, so it can be used
// inside an expression.
TEST(CFString, RetainAndReleaseCount) {
    long before = liveStringCount();
    CFStringRef string = make(u"count");
    EXPECT_EQ(CFGetRetainCount(string), 1);
    EXPECT_EQ(CFRetain(string), string);
    EXPECT_EQ(CFGetRetainCount(string), 2);
    CFRetain(string);
    EXPECT_EQ(CFGetRetainCount(string), 3);
    CFRelease(string);
    CFRelease(string);
    EXPECT_EQ(CFGetRetainCount(string), 1);
    EXPECT_EQ(unitsOf(string), u"count") << "still alive while one reference is held";
    EXPECT_EQ(liveStringCount(), before + 1);
    CFRelease(string);
    EXPECT_EQ(liveStringCount(), before);
}

// Two releases against one retain are unbalanced on purpose. An ordinary string with a count of 1
// would be gone after the first; a constant key must report the same count as before and keep its
// text.
TEST(CFString, ConstantKeysOutliveAnyRelease) {
    CFIndex count = CFGetRetainCount(kMIDIPropertyName);
    CFRelease(kMIDIPropertyName);
    CFRelease(kMIDIPropertyName);
    CFRetain(kMIDIPropertyName);
    EXPECT_EQ(CFGetRetainCount(kMIDIPropertyName), count);
    EXPECT_EQ(unitsOf(kMIDIPropertyName), u"name");
}

// Callers may hand over a null reference without checking it first, and the retain count of null
// reads as 0.
TEST(CFString, ReleasingNullIsHarmless) {
    CFRelease(nullptr);
    EXPECT_EQ(CFGetRetainCount(nullptr), 0);
}

// The equal strings come from different places, UTF-16 units, UTF-8 bytes and a constant key, so
// comparing pointers would not pass. A string that is the beginning of another sorts before it:
// "name" is less than "names".
TEST(CFString, EqualityAndOrderAreByContent) {
    CFStringRef a = make(u"name");
    CFStringRef b = CFStringCreateWithCString(kCFAllocatorDefault, "name", kCFStringEncodingUTF8);
    CFStringRef c = make(u"names");
    // The length of 5 keeps the trailing zero unit. It makes this string differ from "name", which
    // a comparison that stops at a zero would miss.
    CFStringRef withNul = make(std::u16string(u"name\0", 5));
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_TRUE(CFEqual(a, kMIDIPropertyName));
    EXPECT_FALSE(CFEqual(a, c));
    EXPECT_FALSE(CFEqual(a, withNul));
    EXPECT_FALSE(CFEqual(a, nullptr));
    EXPECT_EQ(CFStringCompare(a, b, 0), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(a, c, 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(c, a, 0), kCFCompareGreaterThan);
    EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
    for (CFStringRef s : {a, b, c, withNul}) CFRelease(s);
}

TEST(CFString, GetCharactersCopiesOnlyAValidRange) {
    CFStringRef string = make(u"abcdef");
    // The buffer is filled with '-' so that untouched places can be told apart. Range (2, 3)
    // writes c, d and e, and the fourth unit, still '-', proves that nothing was written past the
    // range.
    UniChar out[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    CFStringGetCharacters(string, CFRangeMake(2, 3), out);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out), 4), u"cde-");
    // Ranges beyond the string copy nothing instead of reading past it.
    UniChar untouched[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    // The string has 6 units. Range (4, 3) would end at 7, the second range starts before the
    // string, and the third starts beyond its end even though it asks for nothing. In the first,
    // the two units that do exist are not copied either.
    CFStringGetCharacters(string, CFRangeMake(4, 3), untouched);
    CFStringGetCharacters(string, CFRangeMake(-1, 2), untouched);
    CFStringGetCharacters(string, CFRangeMake(7, 0), untouched);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(untouched), 8), u"--------");
    CFRelease(string);
}

// The bytes are passed on through c_str(), so a case can't hold a zero byte: the text would end
// there.
struct Utf8Case {
    const char* what;
    std::string utf8;
    std::u16string units;
};

// Test names show the case, not the bytes of the object.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class DecodesUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Even malformed input must give a string, never null; the bad bytes show up as replacement
// characters in its units.
TEST_P(DecodesUtf8, ToUtf16) {
    const Utf8Case& c = GetParam();
    long before = liveStringCount();
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, c.utf8.c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(unitsOf(string), c.units) << c.what;
    CFRelease(string);
    EXPECT_EQ(liveStringCount(), before);
}

// Stands in for bytes that can't be decoded, one for each byte rather than one for each broken
// sequence.
const char16_t REPLACEMENT = u'\xFFFD';

// In "a E2 82" the cut-off sequence has two bytes and so gives two replacements; a good byte after
// it, as the z in "E2 82 z", is still decoded. Sequences that are complete in form but not allowed
// are also replaced byte by byte: C0 80 would be U+0000, E0 80 AF a slash, ED A0 80 the surrogate
// D800, and F4 90 80 80 would be U+110000, one past the highest code point.
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodesUtf8,
    ::testing::Values(Utf8Case{"empty", "", u""}, Utf8Case{"ASCII", "Bus 1", u"Bus 1"},
                      Utf8Case{"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
                      Utf8Case{"three-byte", "\xE2\x82\xAC", u"\u20AC"},
                      Utf8Case{"four-byte: a surrogate pair", "\xF0\x9F\x8E\xB9", u"\U0001F3B9"},
                      Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      Utf8Case{"lone continuation byte", "a\x80z", std::u16string{u'a', REPLACEMENT, u'z'}},
                      Utf8Case{"truncated at the end", "a\xE2\x82", std::u16string{u'a', REPLACEMENT, REPLACEMENT}},
                      Utf8Case{"truncated before ASCII", "\xE2\x82z", std::u16string{REPLACEMENT, REPLACEMENT, u'z'}},
                      Utf8Case{"overlong NUL", "\xC0\x80", std::u16string{REPLACEMENT, REPLACEMENT}},
                      Utf8Case{"overlong slash", "\xE0\x80\xAF", std::u16string(3, REPLACEMENT)},
                      Utf8Case{"encoded surrogate", "\xED\xA0\x80", std::u16string(3, REPLACEMENT)},
                      Utf8Case{"beyond U+10FFFF", "\xF4\x90\x80\x80", std::u16string(4, REPLACEMENT)},
                      Utf8Case{"bytes that never start a sequence", "\xF8\xFF\xFE", std::u16string(3, REPLACEMENT)}));

// The second call fails for its encoding alone: its text is plain ASCII and would be valid as
// UTF-8.
TEST(CFString, CStringNeedsUtf8AndAString) {
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "abc", 0x0600), nullptr);
}

}  // namespace
