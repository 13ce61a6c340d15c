// String utilities: tables of inputs and expected results, plus the failure
// records that reach the utility library's logging function.
#include "utils/StringUtils.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogRecorder.h"
#include "utils/UtilsLogging.h"

namespace {

// Routes the library's log output into the shared recorder for the length of one test. Tests
// provoke a failure and compare takeRecord with the expected line, which also consumes the record.
class StringUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorded calls outlive a fixture object, so leftovers of an earlier test are dropped
        // before logging is switched on.
        plexor_test::clearLoggedCalls();
        TamberUtils::SetLogger(reinterpret_cast<void *>(&plexor_test::recordLogCall), nullptr);
    }
    void TearDown() override { TamberUtils::SetLogger(nullptr, nullptr); }

    // The one record logged since the last call, as "level component text".
    static std::string takeRecord() {
        const std::vector<plexor_test::LogCall> calls = plexor_test::loggedCalls();
        // With no record or several, the count is returned in place of a line, so the caller's
        // comparison fails and shows it. The records are then left in place.
        if (calls.size() != 1) return "records: " + std::to_string(calls.size());
        const plexor_test::LogCall r = calls.front();
        // Consumes the record. Otherwise the next takeRecord would count it again and report two.
        plexor_test::clearLoggedCalls();
        EXPECT_EQ(r.module, "TamberUtils");
        return std::to_string(r.level) + " " + r.component + " " + r.text;
    }
};

// Compresses data in one call into a gzip stream for the Gunzip test.
std::string gzip(const std::string &data) {
    z_stream stream{};
    // 31 is the largest window size, 15, plus 16, which makes zlib write a gzip header and trailer
    // instead of its own.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // The bound depends on the settings made by deflateInit2, so it is asked for afterwards. With
    // this much room a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case. It is cut to the bytes actually written, read from
    // the stream before deflateEnd.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST_F(StringUtilsTest, Trim) {
    // The second column is a set of characters, not a substring, and a repeated one does no harm.
    // Only the ends are cut: "/a/b/" keeps its inner slash. An empty set removes nothing.
    const struct {
        const char *text, *chars, *expected;
    } rows[] = {
        {"/a/b/", "/\\", "a/b"}, {"///", "/", ""},         {"", " ", ""},
        {"  x y  ", " ", "x y"}, {"\\\\/x", "\\/\\", "x"}, {"abc", "", "abc"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(StringUtils::Trim(row.text, row.chars), row.expected) << row.text;
}

TEST_F(StringUtilsTest, Conversions) {
    std::string out = "old";
    // A null pointer counts as empty text: the call succeeds and "old" is replaced. The cast gives
    // the bare nullptr a definite pointer type.
    EXPECT_TRUE(StringUtils::NativeToUTF8(static_cast<const char *>(nullptr), out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(StringUtils::UTF8ToNative(std::string("h\xC3\xA9"), out));
    EXPECT_EQ(out, "h\xC3\xA9");

    const struct {
        int32_t value;
        const char *text;
    } ints[] = {{-5, "-5"}, {0, "0"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    // INT32_MIN is among the values because its magnitude does not fit in an int32_t, so negating
    // it before printing would overflow.
    for (const auto &row : ints) {
        EXPECT_TRUE(StringUtils::IntToNativeString(row.value, out));
        EXPECT_EQ(out, row.text);
        EXPECT_EQ(StringUtils::IntToUTF8(row.value), row.text);
    }
    EXPECT_TRUE(StringUtils::LongToNativeString(INT64_MIN, out));
    EXPECT_EQ(out, "-9223372036854775808");

    // Both conversions skip leading spaces and stop at the first character that does not fit, so
    // "42abc" is 42. Only the long form reads hexadecimal: "0x1F" is 31 there, while the int form
    // stops after the 0. Values beyond 32 bits are clamped in the int form, so 99999999999 becomes
    // INT32_MAX.
    const struct {
        const char *text;
        int64_t asLong;
        int32_t asInt;
    } numbers[] = {
        {"", 0, 0},
        {"42abc", 42, 42},
        {"0x1F", 31, 0},
        {"0XfFz", 255, 0},
        {"-17", -17, -17},
        {"  8", 8, 8},
        {"99999999999", 99999999999, INT32_MAX},
        {"-99999999999", -99999999999, INT32_MIN},
    };
    for (const auto &row : numbers) {
        EXPECT_EQ(StringUtils::NativeStringToLong(row.text), row.asLong) << row.text;
        EXPECT_EQ(StringUtils::NativeStringToInt(row.text), row.asInt) << row.text;
        EXPECT_EQ(StringUtils::UTF8ToInt(row.text), row.asInt) << row.text;
    }

    // The text form of a pointer must convert back to the same address.
    int marker = 0;
    EXPECT_TRUE(StringUtils::PtrToNativeStr(&marker, out));
    EXPECT_EQ(StringUtils::NativeStrToPtr(out), &marker);
    EXPECT_TRUE(StringUtils::DoubleToNativeString(1.5, out));
    EXPECT_EQ(out, "1.500000");

    // Case changes touch ASCII letters only. The two bytes of the accented capital pass through
    // unchanged.
    EXPECT_EQ(StringUtils::ToLower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(StringUtils::ToUpper("aBc1"), "ABC1");
    // The limit lies between U+00FF and U+0100: a character above 255 makes the text multi-byte.
    EXPECT_TRUE(StringUtils::IsMultiByte(L"a\u0100"));
    EXPECT_FALSE(StringUtils::IsMultiByte(L"a\u00FF"));

    // "e" + combining acute composes to U+00E9; invalid UTF-8 is refused.
    EXPECT_TRUE(StringUtils::UTF8ToNFCNative("e\xCC\x81", out));
    EXPECT_EQ(out, "\xC3\xA9");
    // A refused conversion must leave the output as it was, unlike the null input above, which
    // empties it.
    out = "kept";
    EXPECT_FALSE(StringUtils::UTF8ToNFCNative(std::string("\xFF"), out));
    EXPECT_EQ(out, "kept");

    // The text is a std::string so that a row can hold an embedded zero byte. That row passes its
    // length, 3, because the literal alone would end after "a".
    const struct {
        std::string text;
        bool valid;
    } utf8[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"h\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
    };
    for (const auto &row : utf8)
        EXPECT_EQ(StringUtils::IsValidUTF8(row.text), row.valid) << row.text;
}

TEST_F(StringUtilsTest, FormattingAndQuoting) {
    std::string text;
    // Appends to text and returns the result, doubling the inner quote. The next call finds text
    // not empty and puts a comma first, so repeated calls build a quoted list.
    EXPECT_EQ(StringUtils::AppendQuotedString(text, "it's"), "'it''s'");
    EXPECT_EQ(StringUtils::AppendQuotedString(text, ""), "'it''s',''");
    EXPECT_EQ(StringUtils::StdStringFromStringWithFormat("%s-%d", "a", 7), "a-7");
    // Formatted output stops at 4095 characters, so the last 905 of these 5000 are dropped without
    // an error.
    EXPECT_EQ(StringUtils::StdStringFromStringWithFormat("%s", std::string(5000, 'x').c_str()),
              std::string(4095, 'x'));
    EXPECT_EQ(StringUtils::GetLastErrorString(ENOENT),
              "Error " + std::to_string(ENOENT) + " " + std::strerror(ENOENT));
}

TEST_F(StringUtilsTest, GUIDString) {
    std::string first, second;
    ASSERT_TRUE(StringUtils::GUIDString(first));
    ASSERT_TRUE(StringUtils::GUIDString(second));
    EXPECT_NE(first, second);
    // 32 hexadecimal digits and 4 hyphens, which stand at positions 8, 13, 18 and 23.
    ASSERT_EQ(first.size(), 36u);
    for (size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(first[i], '-') << first;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) &&
                        !std::islower(static_cast<unsigned char>(first[i])))
                << first;
    }
    EXPECT_EQ(first[14], '4') << "version 4";

    // Braces and hyphens are dropped and the digit pairs become 16 bytes in the order written. The
    // bytes 00 11 22 give "ABEi". Base64 of 16 bytes is 24 characters, of which the two padding
    // signs are left out.
    std::string guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
    EXPECT_TRUE(StringUtils::GUIDToBase64(guid));
    EXPECT_EQ(guid, "ABEiM0RVZneImaq7zN3u_w");
    // Chosen to hit the two characters that differ in the URL form of Base64: FB FF 00 gives
    // "-_8A", where the standard alphabet would give "+/8A".
    guid = "FBFF0011-2233-4455-6677-8899AABBCCDD";
    EXPECT_TRUE(StringUtils::GUIDToBase64(guid));
    EXPECT_EQ(guid, "-_8AESIzRFVmd4iZqrvM3Q");
    // Without digits there are no bytes to encode. The refusal comes from the Base64 encoder,
    // whose message is the one recorded.
    guid = "{--}";
    EXPECT_FALSE(StringUtils::GUIDToBase64(guid));
    EXPECT_EQ(takeRecord(), "40 StringUtils Invalid arguments to utilEncodeDataInBase64.");
}

TEST_F(StringUtilsTest, StringCopySizes) {
    char buffer[8];
    // The second argument is the size of the destination. Five characters and the terminator need
    // exactly 6.
    EXPECT_TRUE(StringUtils::StringCopy(buffer, 6, "abcde", 5));
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_TRUE(plexor_test::loggedCalls().empty());

    // One byte short: the copy keeps the first 4 characters and the terminator, and still reports
    // failure and logs.
    EXPECT_FALSE(StringUtils::StringCopy(buffer, 5, "abcde", 5));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(
        takeRecord(),
        "40 StringUtils Failed to Copy SrcStr to DestStr, error: destination buffer is small");

    // A size of 1 has room for the terminator alone, so the result is an empty string.
    EXPECT_FALSE(StringUtils::StringCopy(buffer, 1, "x", 1));
    EXPECT_STREQ(buffer, "");
    // Drops the record of this failure. If it stayed, the next takeRecord would find two.
    takeRecord();

    // A size of 0 leaves no room even for a terminator and is reported with a message of its own.
    EXPECT_FALSE(StringUtils::StringCopy(buffer, 0, "x", 1));
    EXPECT_EQ(takeRecord(), "40 StringUtils destination or source length is zero");
    EXPECT_FALSE(StringUtils::StringCopy(nullptr, 4, "x", 1));
    EXPECT_EQ(takeRecord(), "40 StringUtils srcPtr or dstPtr is NULL");
    EXPECT_FALSE(StringUtils::StringCopy(buffer, 4, nullptr, 1));
    EXPECT_EQ(takeRecord(), "40 StringUtils srcPtr or dstPtr is NULL");
}

TEST_F(StringUtilsTest, Base64EncodeRfc4648Vectors) {
    // The lengths 1 to 6 cover each padding case twice. "f" is 0x66, split into 011001 and 100000,
    // which gives "Zg" and two padding signs.
    const struct {
        const char *plain, *encoded;
    } rows[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &row : rows) {
        // The encoder appends, so the ">" must survive. The decoder replaces, so "old" must be
        // gone.
        std::string out = ">";
        EXPECT_TRUE(StringUtils::EncodeDataInBase64(reinterpret_cast<const uint8_t *>(row.plain),
                                                    std::strlen(row.plain), out));
        EXPECT_EQ(out, std::string(">") + row.encoded);
        std::string decoded = "old";
        EXPECT_TRUE(StringUtils::DecodeBase64Data(row.encoded, std::strlen(row.encoded), decoded));
        EXPECT_EQ(decoded, row.plain);
    }
    // Bytes that need the signs outside letters and digits: 00 FF FE becomes "AP/+" in the
    // standard alphabet, and the remaining 80 7F becomes "gH8=".
    const uint8_t all[] = {0x00, 0xFF, 0xFE, 0x80, 0x7F};
    std::string out;
    EXPECT_TRUE(StringUtils::EncodeDataInBase64(all, sizeof all, out));
    EXPECT_EQ(out, "AP/+gH8=");

    EXPECT_FALSE(StringUtils::EncodeDataInBase64(all, 0, out));
    EXPECT_EQ(takeRecord(), "40 StringUtils Invalid arguments to utilEncodeDataInBase64.");
    EXPECT_FALSE(StringUtils::EncodeDataInBase64(nullptr, 3, out));
    EXPECT_EQ(takeRecord(), "40 StringUtils Invalid arguments to utilEncodeDataInBase64.");
}

TEST_F(StringUtilsTest, Base64DecodeRules) {
    // Groups are decoded one by one, so padding may occur before the end: "Zm8=" gives "fo" and
    // "Zg==" gives "f", together "fof". One literal is split in two because the 9 after \xFF would
    // otherwise be read as part of the escape.
    const struct {
        const char *text;
        bool ok;
        // A std::string, since one expected result consists of three zero bytes and a C string
        // would show it as empty.
        std::string decoded;
    } rows[] = {
        {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks and spaces are skipped
        {" Zm 9v ", true, "foo"},
        {"-Zm\x80\xFF"
         "9v",
         true, "foo"},             // so are "-" and bytes above 127
        {"Zg==Zg==", true, "ff"},  // padded groups in the middle
        {"Zm8=Zg==", true, "fof"},
        {"AA:A", true, std::string(3, '\0')},  // ":" counts, as 0
        {"   ", true, ""},
        {"Zm9", false, ""},  // ends inside a group
        {"Zm9vY", false, ""},
        {"Z===", false, ""},  // "=" in the second place
        {"=Zg=", false, ""},
        {"Zg=a", false, ""},  // third "=" without a fourth
    };
    for (const auto &row : rows) {
        // Lets the failing rows prove that a refused text leaves the output alone, even when
        // complete groups came before the error.
        std::string out = "untouched";
        EXPECT_EQ(StringUtils::DecodeBase64Data(row.text, std::strlen(row.text), out), row.ok)
            << row.text;
        if (row.ok) {
            EXPECT_EQ(out, row.decoded) << row.text;
            EXPECT_TRUE(plexor_test::loggedCalls().empty()) << row.text;
        } else {
            EXPECT_EQ(out, "untouched") << row.text;
            EXPECT_EQ(takeRecord(), "40 StringUtils Failed to decode from base 64.") << row.text;
        }
        // Keeps an unexpected record of one row from being counted in the next.
        plexor_test::clearLoggedCalls();
    }

    // Reading stops at the terminator or after `length` bytes.
    std::string out;
    // Four of the eight characters are read, which is one full group, so "bar" is not decoded.
    EXPECT_TRUE(StringUtils::DecodeBase64Data("Zm9vYmFy", 4, out));
    EXPECT_EQ(out, "foo");
    // There is no terminator here, so the length alone has to stop the reading.
    const char unterminated[4] = {'Z', 'm', '9', 'v'};
    EXPECT_TRUE(StringUtils::DecodeBase64Data(unterminated, sizeof unterminated, out));
    EXPECT_EQ(out, "foo");
    EXPECT_FALSE(StringUtils::DecodeBase64Data(nullptr, 4, out));
    EXPECT_EQ(takeRecord(), "40 StringUtils Invalid arguments to utilDecodeBase64Data.");
    EXPECT_FALSE(StringUtils::DecodeBase64Data("Zg==", 0, out));
    EXPECT_EQ(takeRecord(), "40 StringUtils Invalid arguments to utilDecodeBase64Data.");

    // The array form.
    uint8_t *bytes = nullptr;
    // A value the call cannot produce for this input, so the 3 checked below must have been
    // written by it.
    size_t size = 99;
    EXPECT_TRUE(StringUtils::DecodeBase64Data("AP/+", 4, &bytes, size));
    // The call allocates the array and the caller has to free it. The array form of unique_ptr
    // releases it with delete[].
    std::unique_ptr<uint8_t[]> owned(bytes);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0xFE);
    // With a null output pointer only the decoded size is reported, so nothing has to be freed.
    EXPECT_TRUE(StringUtils::DecodeBase64Data("AP/+", 4, nullptr, size));
    EXPECT_EQ(size, 3u);
    size = 99;
    // Three characters end inside a group, so the call fails and size keeps its 99.
    EXPECT_FALSE(StringUtils::DecodeBase64Data("AP/", 3, nullptr, size));
    EXPECT_EQ(size, 99u);
}

TEST_F(StringUtilsTest, URLEncodeAndDecode) {
    // Letters, digits and the marks in the second row stay as they are. Other bytes become "%" and
    // two upper-case digits, and a space becomes "%20", not "+". Both calls work in place, so each
    // row is encoded and then decoded back to its start.
    const struct {
        const char *plain, *encoded;
    } rows[] = {
        {"a b&c", "a%20b%26c"},
        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
        {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
        {"%\"<>\\^`{|}\x7F\t", "%25%22%3C%3E%5C%5E%60%7B%7C%7D%7F%09"},
        {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
        {"", ""},
    };
    for (const auto &row : rows) {
        std::string text = row.plain;
        EXPECT_TRUE(StringUtils::GetURLEncodedString(text));
        EXPECT_EQ(text, row.encoded);
        EXPECT_TRUE(StringUtils::GetURLDecodedString(text));
        EXPECT_EQ(text, row.plain);
    }
    // 0xFF cannot occur in UTF-8. The text is refused as a whole and stays unchanged.
    std::string invalid = "a\xFFz";
    EXPECT_FALSE(StringUtils::GetURLEncodedString(invalid));
    EXPECT_EQ(invalid, "a\xFFz");

    // Decoding accepts more than encoding produces: "+" becomes a space and lower-case digits are
    // allowed, so "%2b" gives a real plus sign.
    std::string text = "a+b%20c%2bd%c3%A9";
    EXPECT_TRUE(StringUtils::GetURLDecodedString(text));
    EXPECT_EQ(text, "a b c+d\xC3\xA9");
    // The first four are cut short or not hexadecimal. The last three are well-formed escapes
    // whose bytes are not valid UTF-8: a lone FF, a sequence cut after C3 and a surrogate. The
    // text is left as it was each time.
    for (const char *bad : {"%", "%4", "a%zz", "%G0", "%FF", "%C3", "%ED%A0%80"}) {
        std::string kept = bad;
        EXPECT_FALSE(StringUtils::GetURLDecodedString(kept)) << bad;
        EXPECT_EQ(kept, bad);
    }
}

TEST_F(StringUtilsTest, Replace) {
    // The search goes on behind the inserted text, so replacing "a" by "aa" in "aaa" ends with six
    // letters instead of matching its own output for ever. An empty search string is refused and
    // changes nothing.
    const struct {
        const char *text, *search, *replacement, *expected;
        bool ok;
    } rows[] = {
        {"aaa", "a", "aa", "aaaaaa", true}, {"aaaa", "aa", "b", "bb", true},
        {"abcabc", "bc", "", "aa", true},   {"x", "y", "z", "x", true},
        {"abc", "", "z", "abc", false},
    };
    for (const auto &row : rows) {
        std::string text = row.text;
        EXPECT_EQ(StringUtils::Replace(text, row.search, row.replacement), row.ok);
        EXPECT_EQ(text, row.expected);
        // This form returns the result and has no success flag, so for an empty search string it
        // simply gives the text back.
        EXPECT_EQ(StringUtils::StringFindAndReplace(row.text, row.search, row.replacement),
                  row.expected);
    }
}

TEST_F(StringUtilsTest, SplitAndCombine) {
    using Pieces = std::vector<std::string>;
    // A delimiter at either end yields an empty piece, so "." gives two. Empty text gives no
    // pieces at all, and an empty delimiter gives the whole text as one.
    const struct {
        const char *text, *delimiter;
        Pieces pieces;
    } rows[] = {
        {"1.2.", ".", {"1", "2", ""}},    {"", ".", {}},        {"a..b", ".", {"a", "", "b"}},
        {"a::b::", "::", {"a", "b", ""}}, {"abc", "", {"abc"}}, {".", ".", {"", ""}},
    };
    for (const auto &row : rows) {
        // The form with one delimiter clears the vector first, so "stale" must vanish. The form
        // with a list, used further down, appends.
        Pieces out = {"stale"};
        EXPECT_EQ(StringUtils::SplitStrings(out, row.text, std::string(row.delimiter)),
                  static_cast<int>(row.pieces.size()));
        EXPECT_EQ(out, row.pieces) << row.text;
    }

    // Several delimiters: only the last piece is cut again, at the first
    // delimiter of the list that occurs in it.
    Pieces out = {"kept"};
    // ";" comes first in the list and cuts the text into "a,b" and "c,d". Then "," cuts only
    // "c,d". The result counts the 3 new pieces, not "kept".
    EXPECT_EQ(StringUtils::SplitStrings(out, "a,b;c,d", Pieces{";", ","}), 3);
    EXPECT_EQ(out, (Pieces{"kept", "a,b", "c", "d"}));
    out.clear();
    // An empty delimiter in the list is passed over, and "," then leaves an empty piece after it.
    EXPECT_EQ(StringUtils::SplitStrings(out, "a,", Pieces{"", ","}), 2);
    EXPECT_EQ(out, (Pieces{"a", ""}));
    EXPECT_EQ(StringUtils::SplitStrings(out, "", Pieces{","}), 0);

    std::string joined = "<";
    // Appends to the string and puts the separator between pieces only. The empty piece is kept,
    // which gives two separators in a row.
    EXPECT_TRUE(StringUtils::CombineStrings(joined, {"a", "", "b"}, ", "));
    EXPECT_EQ(joined, "<a, , b");
}

TEST_F(StringUtilsTest, PackageVersions) {
    // The nines show which fields a short version string leaves alone: "2.4" sets the first two
    // and the others stay 9.
    StringUtils::PackageVersion version{9, 9, 9, 9};
    EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString("2.4", version));
    EXPECT_EQ(std::vector<int>({version.major, version.minor, version.revision, version.build}),
              std::vector<int>({2, 4, 9, 9}));
    // Four fields are read and the fifth number is ignored.
    EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString("1.2.3.4.5", version));
    EXPECT_EQ(std::vector<int>({version.major, version.minor, version.revision, version.build}),
              std::vector<int>({1, 2, 3, 4}));

    using V = StringUtils::PackageVersion;
    // Fields are compared as signed numbers from left to right, and the first difference decides:
    // 2.4 is below 2.10, although as text "4" sorts after "10", and 3.0 is above 2.99.
    const struct {
        V a, b;
        int expected;
    } rows[] = {
        {{2, 4, 0, 120}, {2, 10, 0, 0}, -1}, {{3, 0, 0, 0}, {2, 99, 99, 99}, 1},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},     {{1, 2, 3, 5}, {1, 2, 3, 4}, 1},
        {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(StringUtils::ComparePackageVersion(row.a, row.b), row.expected);
        // Swapping the arguments must flip the sign and keep 0 at 0.
        EXPECT_EQ(StringUtils::ComparePackageVersion(row.b, row.a), -row.expected);
    }
}

TEST_F(StringUtilsTest, RegularExpressions) {
    // The last argument asks for case-sensitive matching. The pattern may match inside the text:
    // "BBC" is enough in "aBBCd".
    EXPECT_TRUE(StringUtils::MatchRegularExpression("b+c", "aBBCd", false));
    EXPECT_FALSE(StringUtils::MatchRegularExpression("b+c", "aBBCd", true));
    EXPECT_TRUE(StringUtils::MatchRegularExpression("^\\d{3}$", "123", true));
    // A pattern that does not compile counts as no match, and no exception reaches the caller.
    EXPECT_FALSE(StringUtils::MatchRegularExpression("(", "(", true));
    EXPECT_FALSE(StringUtils::MatchRegularExpression("[z-a]", "a", false));

    // Each match is replaced, and $1 and $2 insert the groups of that match.
    EXPECT_EQ(
        StringUtils::ReplaceRegularExpression("(\\w+)@(\\w+)", "me@host, you@there", "$2:$1", true),
        "host:me, there:you");
    EXPECT_EQ(StringUtils::ReplaceRegularExpression("X", "axbX", "-", false), "a-b-");
    EXPECT_EQ(StringUtils::ReplaceRegularExpression("X", "axbX", "-", true), "axb-");
    // The repeat range is reversed, so the pattern is invalid. The result is then empty, not the
    // unchanged input.
    EXPECT_EQ(StringUtils::ReplaceRegularExpression("a{2,1}", "aaa", "-", true), "");
}

TEST_F(StringUtilsTest, Gunzip) {
    std::string plain;
    // Repetitive lines compress well, which the size check below relies on.
    for (int i = 0; i < 20000; ++i)
        plain += "line " + std::to_string(i) + "\n";
    const std::string compressed = gzip(plain);
    ASSERT_LT(compressed.size() * 4, plain.size()) << "output must outgrow the first buffer";

    std::string out = "stale";
    EXPECT_TRUE(StringUtils::GunzipString(compressed, out));
    EXPECT_EQ(out, plain);
    // Bytes after the end of the stream are ignored.
    EXPECT_TRUE(StringUtils::GunzipString(compressed + "trailing", out));
    EXPECT_EQ(out, plain);

    // Truncated: a failure, with what was inflated before the cut.
    EXPECT_FALSE(StringUtils::GunzipString(compressed.substr(0, compressed.size() / 2), out));
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(plain.compare(0, out.size(), out), 0);
    // A gzip stream ends with a checksum and a length of 4 bytes each. Without the last 4 the data
    // is complete but the end of the stream is never reached, which must count as a failure.
    EXPECT_FALSE(StringUtils::GunzipString(compressed.substr(0, compressed.size() - 4), out));

    // Corrupt data and tiny inputs fail and terminate.
    std::string corrupt = compressed;
    // Flips bits in two neighbouring bytes in the middle, so the header and the start of the data
    // stay intact.
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0xAA;
    EXPECT_FALSE(StringUtils::GunzipString(corrupt, out));
    // One byte, half of the gzip signature and the signature alone: each runs out before the
    // header is complete.
    for (const std::string &tiny : {std::string("x"), std::string("\x1F"), std::string("\x1F\x8B")})
        EXPECT_FALSE(StringUtils::GunzipString(tiny, out));
    // Two inputs lead to an empty result with success: a valid stream that holds nothing and,
    // below, no input at all.
    EXPECT_TRUE(StringUtils::GunzipString(gzip(""), out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(StringUtils::GunzipString("", out));
    EXPECT_EQ(out, "");
}

TEST_F(StringUtilsTest, NoLoggingWithoutTarget) {
    // Takes away the target installed by SetUp, so the failing copy below has nowhere to log. It
    // must still return false.
    TamberUtils::SetLogger(nullptr, nullptr);
    char buffer[2];
    EXPECT_FALSE(StringUtils::StringCopy(buffer, 2, "long", 4));
    EXPECT_TRUE(plexor_test::loggedCalls().empty());
}

}  // namespace
