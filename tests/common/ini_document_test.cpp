// The INI reading ztlogin and ztkernel share: the forms each program took before read as they did,
// the forms the two read differently read one way, and the rest is named by line.
#include "config/ini_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/shared_settings.h"

namespace {

using zt::IniDocument;
using zt::IniInteger;

// Each text is parsed on its own and [s] k is looked up in it. Blanks, CR LF, the byte order mark,
// ';' and '#' comments, ':' as a separator and any case of section or key are all read past. A ';'
// with no blank before it stays part of the value.
TEST(IniDocument, AcceptedFormsReadAsTheyDid) {
    struct Case {
        const char* text;
        const char* value;  // of [s] k; nullptr: absent
    };
    const std::vector<Case> cases = {
        {"[s]\nk=v\n", "v"},
        {"\xEF\xBB\xBF[s]\r\nk=v\r\n", "v"},
        {"  [ s ]  \n  k  =  v  \n", "v"},
        {"; remark\n# remark\n\n[s]\nk=v ; remark\n", "v"},
        {"[s]\nk=v;w\n", "v;w"},
        {"[s]\nk: v\n", "v"},
        {"[S]\nK=v\n", "v"},
        {"[s]\nk=\n", ""},
        {"[s]\nk=a\n  b\n", "a\nb"},
        {"[s]\nk=v\nk=v\n", "v"},
        {"[s]\nother=1\n[t]\nk=v\n", nullptr},
        {"k=v\n", nullptr},
        {"[s]\nk=v", "v"},
    };
    for (const Case& c : cases) {
        const IniDocument doc = IniDocument::parse(c.text);
        // problems().front() is streamed only when the expectation fails, which is exactly when
        // the list is non-empty.
        EXPECT_TRUE(doc.problems().empty()) << c.text << doc.problems().front();
        const auto value = doc.find("s", "k");
        if (c.value == nullptr) {
            EXPECT_FALSE(value) << c.text;
        } else {
            // value_or gives "<absent>", so a missing key fails the comparison with readable text
            // instead of an empty string.
            EXPECT_EQ(value.value_or("<absent>"), c.value) << c.text;
        }
    }
}

// A line that is not a section, key or blank, an unclosed bracket, and a ';' inside the key part
// are each a syntax error named by line. The same key given twice with different values names both
// lines, even when the section is written in another case.
TEST(IniDocument, BadLinesAndConflictingKeysAreNamed) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[s]\noops\nk=v\n", "syntax error on line 2"},
        {"[s\nk=v\n", "syntax error on line 1"},
        {"[s]\nk ; =v\n", "syntax error on line 2"},
        {"[s]\nk=6866\n\nk=7866\n", "[s] k is given twice with different values, on lines 2 and 4"},
        {"[s]\nk=1\n[S]\nK=2\n", "[s] k is given twice with different values, on lines 2 and 4"},
    };
    for (const auto& [text, problem] : cases) {
        const IniDocument doc = IniDocument::parse(text);
        ASSERT_FALSE(doc.problems().empty()) << text;
        EXPECT_EQ(doc.problems().front(), problem) << text;
    }
}

// A leading 0x reads as hexadecimal, a leading zero does not make octal, text after the digits is
// ignored and the range is that of long long; "0x" alone gives 0, while text with no digits is
// not_a_number.
TEST(IniInteger, OneConversionForEveryReader) {
    using K = IniInteger::Kind;
    const std::vector<std::tuple<const char*, K, long long>> cases = {
        {"6866", K::number, 6866},
        {"06866", K::number, 6866},
        {"0x1A90", K::number, 6800},
        {"0x1", K::number, 1},
        {"7000abc", K::number, 7000},
        {" +7 ", K::number, 7},
        {"-5", K::number, -5},
        {"0x", K::number, 0},
        {"4294967376", K::number, 4294967376LL},
        {"abc", K::not_a_number, 0},
        {"-", K::not_a_number, 0},
        {"99999999999999999999", K::out_of_range, 0},
        {"9223372036854775807", K::number, 9223372036854775807LL},
        {"-9223372036854775808", K::number, static_cast<long long>(-9223372036854775807LL - 1)},
    };
    for (const auto& [text, kind, value] : cases) {
        const IniInteger n = zt::parseIniInteger(text);
        EXPECT_EQ(n.kind, kind) << text;
        if (kind == K::number) {
            EXPECT_EQ(n.value, value) << text;
        }
    }
    // An empty value counts as absent, not as not_a_number.
    EXPECT_EQ(zt::iniInteger(IniDocument::parse("[s]\nk=\n"), "s", "k").kind, K::absent);
}

// Each port case checks the port and whether exactly one note was written. A missing key falls
// back to 6866 silently, while 0, values above 65535 and non-numbers fall back with a note that
// names the file, section and key.
TEST(SharedSettings, KernelPortRunModeAndKeyOfOneFile) {
    struct Port {
        const char* text;
        int port;
        bool noted;
    };
    for (const Port& c : std::vector<Port>{{"[ztkernel]\nport=7866\n", 7866, false},
                                           {"[ztkernel]\nport: 7866\n", 7866, false},
                                           {"[ztkernel]\nPort=7866\n", 7866, false},
                                           {"[ztkernel]\nport=07866\n", 7866, false},
                                           {"[ztkernel]\n", 6866, false},
                                           {"[ztkernel]\nport=0\n", 6866, true},
                                           {"[ztkernel]\nport=70000\n", 6866, true},
                                           {"[ztkernel]\nport=4294967376\n", 6866, true},
                                           {"[ztkernel]\nport=abc\n", 6866, true}}) {
        zt::ConfigNotes notes;
        EXPECT_EQ(zt::kernelAddressOf(IniDocument::parse(c.text), "f.ini", notes).port, c.port) << c.text;
        EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.text;
        if (c.noted) {
            EXPECT_NE(notes.front().find("f.ini: [ztkernel] port="), std::string::npos);
        }
    }
    // In these cases every non-zero number, negative or hexadecimal, gives 1; 0, a non-number and
    // a missing key give 0.
    for (const auto& [text, mode] : std::vector<std::pair<const char*, int>>{{"[mysql]\nrunmode=1\n", 1},
                                                                             {"[mysql]\nrunmode: 1\n", 1},
                                                                             {"[mysql]\nRunmode=1\n", 1},
                                                                             {"[mysql]\nrunmode=0x1\n", 1},
                                                                             {"[mysql]\nrunmode=256\n", 1},
                                                                             {"[mysql]\nrunmode=-1\n", 1},
                                                                             {"[mysql]\nrunmode=00\n", 0},
                                                                             {"[mysql]\nrunmode=x\n", 0},
                                                                             {"[mysql]\n", 0}}) {
        zt::ConfigNotes notes;
        EXPECT_EQ(zt::runModeOf(IniDocument::parse(text), "m.ini", notes), mode) << text;
    }
    // A number too large for long long is not folded into 0; it throws ConfigError.
    zt::ConfigNotes notes;
    EXPECT_THROW(zt::runModeOf(IniDocument::parse("[mysql]\nrunmode=99999999999999999999\n"), "m.ini", notes),
                 zt::ConfigError);
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    std::string problem;
    // The key given twice with the same value is read as that one value.
    EXPECT_EQ(
        zt::serverKeyOf(IniDocument::parse("[security]\nserver_key=" + key + "\nserver_key=" + key + "\n"),
                        "s.ini", problem),
        key);
    // A missing key gives an empty string, and the problem text names the key, the section and the
    // file.
    EXPECT_EQ(zt::serverKeyOf(IniDocument::parse(""), "s.ini", problem), "");
    EXPECT_EQ(problem, "no server_key in section [security] of s.ini");
}

}  // namespace
