// The stateless helpers, the settings' INI rules, the request-field readers and the reply conventions.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "console/ports.h"
#include "temp_dir.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/config_json.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/mysql_ini.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/temp_download.h"

namespace fs = std::filesystem;

namespace {

// Test environment whose SetUp gtest runs before the first test, so that g_fun_common and
// g_fun_config exist for the tests below that call through them: the static file names test and
// the reply test, which unpacks a body with g_fun_common.
struct Globals : ::testing::Environment {
    void SetUp() override {
        g_fun_common = new Tfun_common();
        g_fun_config = new Tfun_config();
    }
};
// Registering at static initialisation puts the environment in place before RUN_ALL_TESTS starts;
// gtest takes ownership of it, and the returned pointer is kept only so that the call is made.
const auto* const kGlobals = ::testing::AddGlobalTestEnvironment(new Globals);

using zt::test::TempDir;

// Parses text with jsoncpp. A failure is recorded as a non-fatal test failure that shows both the
// parser's errors and the text, and whatever value was built is still returned, so the calling
// test goes on.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors << "\n" << text;
    return v;
}

// The 32-bit reader takes leading whitespace (" 12" gives 12) but not trailing text ("12a" and,
// for 64 bits, "5 " give 0). A value one past the type's maximum gives 0. "-1" gives 0 for 32
// bits, yet the 64-bit reader wraps it to UINT64_MAX.
TEST(FunCommon, DecimalConversionsAreStrict) {
    const Tfun_common f;
    const std::vector<std::pair<std::string, std::uint32_t>> u32 = {{"4294967295", 4294967295u},
                                                                    {"4294967296", 0},
                                                                    {"12a", 0},
                                                                    {" 12", 12},
                                                                    {"-1", 0},
                                                                    {"", 0},
                                                                    {"abc", 0},
                                                                    {"7", 7}};
    // Each text is printed with its failure, so a failing row can be told apart from the others.
    for (const auto& [text, expected] : u32) EXPECT_EQ(f.tring_to_uint32(text), expected) << text;
    EXPECT_EQ(f.string_to_uint64("-1"), UINT64_MAX);
    EXPECT_EQ(f.string_to_uint64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(f.string_to_uint64("18446744073709551616"), 0u);
    EXPECT_EQ(f.string_to_uint64("5 "), 0u);
}

// The base is the executable's directory, with a final "bin" dropped, so "/opt/x/bin/ztlogin" plus
// "config/mysql.ini" gives "/opt/x/config/mysql.ini". Leading slashes and backslashes of the name
// are stripped, so "/notify" and "\\notify" both land in the base.
TEST(FunCommon, BaseDirectorySkipsBinAndLeadingSlashes) {
    EXPECT_EQ(Tfun_common::resolveInBaseDirectory("/opt/x/bin/ztlogin", "config/mysql.ini"),
              "/opt/x/config/mysql.ini");
    EXPECT_EQ(Tfun_common::resolveInBaseDirectory("/opt/x/ztlogin", "config/mysql.ini"),
              "/opt/x/config/mysql.ini");
    for (const char* name : {"/notify", "notify", "\\notify", "//notify"})
        EXPECT_EQ(Tfun_common::resolveInBaseDirectory("/opt/x/ztlogin", name), "/opt/x/notify") << name;
    // When the paths do not exist, "./temp" is joined as written, with no normalising.
    EXPECT_EQ(Tfun_common::resolveInBaseDirectory("/opt/x/ztlogin", "./temp"), "/opt/x/./temp");

    // With real directories the result comes back canonical. "./temp" folds to "temp", and an
    // empty name gives the base itself. It is compared against fs::canonical because the temporary
    // directory's path may itself pass through symbolic links.
    TempDir dir;
    fs::create_directories(dir.path() + "/bin");
    fs::create_directories(dir.path() + "/temp");
    const std::string real = fs::canonical(dir.path()).string();
    EXPECT_EQ(Tfun_common::resolveInBaseDirectory(dir.path() + "/bin/ztlogin", "./temp"), real + "/temp");
    EXPECT_EQ(Tfun_common::resolveInBaseDirectory(dir.path() + "/bin/ztlogin", ""), real);
}

// fileExist is true for a directory as well. deleteFile fails both on a missing path and on a
// directory that still holds an entry ("full" contains "inner"), and succeeds on a plain file.
TEST(FunCommon, FilesAndDirectories) {
    const Tfun_common f;
    TempDir dir;
    const std::string file = dir.write("a.txt", "x");
    fs::create_directories(dir.path() + "/full/inner");
    EXPECT_TRUE(f.fileExist(dir.path()));
    EXPECT_TRUE(f.isDirectory(dir.path()));
    EXPECT_FALSE(f.isDirectory(file));
    EXPECT_FALSE(f.deleteFile(dir.path() + "/missing"));
    EXPECT_FALSE(f.deleteFile(dir.path() + "/full"));
    EXPECT_TRUE(f.deleteFile(file));
    EXPECT_FALSE(f.fileExist(file));
}

// Even empty input packs to a non-empty stream. Text that is not Brotli, and a stream cut in half,
// both unpack to "" rather than to partial data.
TEST(FunCommon, BrotliRoundTripsAndRejectsGarbage) {
    const Tfun_common f;
    std::string big;
    // Twenty thousand numbers below 1000 joined by commas make a large, repetitive input of
    // roughly 80 KB that spans more than one block.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 1000) + ",";
    for (const std::string& data : {std::string(), std::string("hello"), big}) {
        const std::string packed = f.compressBrotli(data);
        EXPECT_FALSE(packed.empty());
        EXPECT_EQ(f.decompressBrotli(packed), data);
    }
    EXPECT_EQ(f.decompressBrotli("not brotli at all"), "");
    const std::string packed = f.compressBrotli(big);
    EXPECT_EQ(f.decompressBrotli(packed.substr(0, packed.size() / 2)), "");
}

// Length 0 gives "". Otherwise every character is an ASCII letter or digit.
TEST(FunCommon, RandomTextsAndUuids) {
    const Tfun_common f;
    EXPECT_EQ(f.getRandString(0), "");
    const std::string s = f.getRandString(200);
    EXPECT_EQ(s.size(), 200u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    std::string other;
    // A string drawn on a second thread must differ from this one, so two threads do not produce
    // the same sequence.
    std::thread([&] { other = f.getRandString(200); }).join();
    EXPECT_NE(s, other);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // A UUID is 32 lowercase hex digits with no dashes. Position 12 holds the version nibble
        // 4, and position 16 holds one of 8, 9, a or b. All 200 must be distinct.
        const std::string u = f.generateUUID();
        ASSERT_EQ(u.size(), 32u);
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(u[12], '4');
        EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
    for (int i = 0; i < 100; ++i) {
        // Both bounds are inclusive: each value is 3, 4 or 5.
        const int v = f.randomInteger(3, 5);
        EXPECT_GE(v, 3);
        EXPECT_LE(v, 5);
    }
}

// Entries split on commas and are trimmed of spaces, tabs, CR and LF. Empty and non-numeric
// entries ("x") are skipped, "7x" keeps its leading 7, and a value beyond int range (99999999999)
// is dropped. Negative numbers and duplicates stay, in order.
TEST(FunConfig, NumberArrays) {
    EXPECT_EQ(Tfun_config::parseNumberArray(" 1, 2,,x, 3 "), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Tfun_config::parseNumberArray(""), std::vector<int>{});
    EXPECT_EQ(Tfun_config::parseNumberArray("99999999999,7x,-4,\t5\r\n,5"), (std::vector<int>{7, -4, 5, 5}));
}

// Each call yields a new name ending in ".dat"; the parents of two names are equal after
// normalising, and that directory is named "temp".
TEST(FunConfig, StaticFilenamesAreFreshDatFilesInOneDirectory) {
    const std::string a = g_fun_config->getStaticFilename(), b = g_fun_config->getStaticFilename();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.ends_with(".dat"));
    EXPECT_EQ(fs::path(a).parent_path().lexically_normal(), fs::path(b).parent_path().lexically_normal());
    EXPECT_EQ(fs::path(a).parent_path().filename(), "temp");
}

// A 32-digit hex key in [security] is returned as written, with its mixed case kept.
TEST(ServerKey, ReadFromTheSecuritySection) {
    TempDir dir;
    std::string problem;
    EXPECT_EQ(readServerKey(dir.write("a.ini", "[security]\nserver_key = 0123456789ABCDEF0123456789abcdef\n"),
                            problem),
              "0123456789ABCDEF0123456789abcdef");
    // A short key, a key with a non-hex 'g', and a key under another section each give "" and a
    // non-empty problem.
    for (const char* text :
         {"[security]\nserver_key=123\n", "[security]\nserver_key=0123456789abcdef0123456789abcdeg\n",
          "[other]\nserver_key=0123456789abcdef0123456789abcdef\n"}) {
        problem.clear();
        EXPECT_EQ(readServerKey(dir.write("b.ini", text), problem), "") << text;
        EXPECT_FALSE(problem.empty());
    }
    // problem is cleared first so that the "not found" check sees only this call's message.
    problem.clear();
    EXPECT_EQ(readServerKey(dir.path() + "/missing.ini", problem), "");
    EXPECT_NE(problem.find("not found"), std::string::npos);
}

// Each row: member JSON, then safeGetStr, fastGetUInt32, fastGetUInt64, fastGetInt, safeGetBool.
TEST(RequestFields, ConversionTable) {
    struct Row {
        const char* json;
        std::string str;
        std::uint32_t u32;
        std::uint64_t u64;
        int i;
        bool b;
    };
    const std::vector<Row> rows = {
        {R"("12abc")", "12abc", 12, 12, 12, false},
        {R"(" 7")", " 7", 7, 7, 7, false},
        {R"("abc")", "abc", 0, 0, 0, false},
        {"-1", "-1", 4294967295u, UINT64_MAX, -1, false},
        {"3.9", "3.8999999999999999", 3, 3, 3, false},
        {"true", "true", 0, 0, 0, true},
        {"false", "false", 0, 0, 0, false},
        {"null", "", 0, 0, 0, false},
        {"1", "1", 1, 1, 1, true},
        {R"("4294967297")", "4294967297", 1, 4294967297ull, 1, false},
        {R"("TRUE")", "TRUE", 0, 0, 0, false},
        {R"("Yes")", "Yes", 0, 0, 0, false},
        {R"("yes")", "yes", 0, 0, 0, true},
    };
    // Each row becomes {"m":<json>}. safeGetBool is handed the opposite of the expected value as
    // its default, so a match shows the member was read and not defaulted.
    for (const Row& row : rows) {
        const Json::Value obj = parse(std::string(R"({"m":)") + row.json + "}");
        EXPECT_EQ(safeGetStr(obj, "m", "def"), row.str) << row.json;
        EXPECT_EQ(fastGetUInt32(obj, "m"), row.u32) << row.json;
        EXPECT_EQ(fastGetUInt64(obj, "m"), row.u64) << row.json;
        EXPECT_EQ(fastGetInt(obj, "m"), row.i) << row.json;
        EXPECT_EQ(safeGetBool(obj, "m", !row.b), row.b) << row.json;
    }
}

// An absent member gives the caller's default for text and bool and 0 for the numbers. An object
// or array member makes the string, 32-bit and bool readers throw Json::LogicError.
TEST(RequestFields, MissingMembersAndUnconvertibleOnes) {
    const Json::Value obj = parse(R"({"o":{"a":1},"a":[1]})");
    EXPECT_EQ(safeGetStr(obj, "x", "def"), "def");
    EXPECT_EQ(fastGetUInt32(obj, "x"), 0u);
    EXPECT_EQ(fastGetUInt64(obj, "x"), 0u);
    EXPECT_EQ(fastGetInt(obj, "x"), 0);
    EXPECT_TRUE(safeGetBool(obj, "x", true));
    EXPECT_FALSE(safeGetBool(obj, "x", false));
    for (const char* name : {"o", "a"}) {
        EXPECT_THROW(safeGetStr(obj, name, ""), Json::LogicError);
        EXPECT_THROW(fastGetUInt32(obj, name), Json::LogicError);
        EXPECT_THROW(safeGetBool(obj, name, false), Json::LogicError);
    }
}

// A field is read by its type's reader: 32 bits cut, 64 bits kept, an int signed, a bool by its text
// forms, a missing text member emptied and a missing bool false.
TEST(RequestFields, ReadFieldsByTheFieldType) {
    // Every field starts at a value (9, "stale", true) that the reading must overwrite, so each
    // expectation proves that a write happened.
    struct Record {
        std::uint32_t narrow = 9;
        std::uint64_t wide = 9;
        std::string text = "stale";
        std::uint32_t absent = 9;
        int signed_int = 9;
        bool yes = false;
        bool upper = true;
        bool missing = true;
    };
    Record r;
    readFields<Record>(parse(R"({"narrow":"4294967297","wide":"4294967297","absent_not":1,"signed_int":"-5",)"
                             R"("yes":"yes","upper":"TRUE"})"),
                       r,
                       {{"narrow", &Record::narrow},
                        {"wide", &Record::wide},
                        {"text", &Record::text},
                        {"absent", &Record::absent},
                        {"signed_int", &Record::signed_int},
                        {"yes", &Record::yes},
                        {"upper", &Record::upper},
                        {"missing", &Record::missing}});
    // "4294967297" is cut to 1 for the 32-bit field and kept whole for the 64-bit one.
    EXPECT_EQ(r.narrow, 1u);
    EXPECT_EQ(r.wide, 4294967297ull);
    // The missing "text" member empties the field rather than keeping "stale".
    EXPECT_EQ(r.text, "");
    // Names must match exactly: "absent_not" does not feed "absent", which is zeroed as missing.
    EXPECT_EQ(r.absent, 0u);
    EXPECT_EQ(r.signed_int, -5);
    EXPECT_TRUE(r.yes);
    // The uppercase "TRUE" reads as false, and the missing bool is set to false over its starting
    // true.
    EXPECT_FALSE(r.upper);
    EXPECT_FALSE(r.missing);
    // Giving a text field an object throws instead of writing the field.
    EXPECT_THROW(readFields<Record>(parse(R"({"text":{"a":1}})"), r, {{"text", &Record::text}}),
                 Json::LogicError);
}

// A bad-JSON reply is 400 with "Invalid JSON" as plain text.
TEST(Replies, InvalidJsonAndPackedForms) {
    const auto invalid = newInvalidJsonResponse();
    EXPECT_EQ(invalid->statusCode(), 400);
    EXPECT_EQ(invalid->body(), "Invalid JSON");
    EXPECT_EQ(invalid->contentType(), web::CT_TEXT_PLAIN);

    Json::Value value;
    value["code"] = 200;
    value["b"] = "x";
    // By default the body is the Brotli-packed compact JSON, with keys sorted and a trailing
    // newline. X-O-Size carries its unpacked length, 21: the 20 characters of {"b":"x","code":200}
    // plus the newline. The content type is octet-stream, with no Content-Encoding.
    const auto packed = newPackedResponse(value);
    EXPECT_EQ(g_fun_common->decompressBrotli(packed->body()), "{\"b\":\"x\",\"code\":200}\n");
    EXPECT_EQ(packed->getHeader("X-O-Size"), "21");
    EXPECT_EQ(packed->contentType(), web::CT_APPLICATION_OCTET_STREAM);
    EXPECT_EQ(packed->getHeader("Content-Encoding"), "");

    // Each option acts on its own. The body is left unpacked, X-O-Size is dropped, and "br" is
    // still sent as the encoding because brotli_encoding is set even though compress is not.
    PackedReplyOptions plain;
    plain.compress = false;
    plain.original_size = false;
    plain.brotli_encoding = true;
    plain.json_content_type = true;
    const auto other = newPackedResponse(value, plain);
    EXPECT_EQ(other->body(), "{\"b\":\"x\",\"code\":200}\n");
    EXPECT_EQ(other->getHeader("X-O-Size"), "");
    EXPECT_EQ(other->getHeader("Content-Encoding"), "br");
    EXPECT_EQ(other->contentType(), web::CT_APPLICATION_JSON);

    // A message sync object carries its three arguments as action, flag_type and flag_id, code 200
    // and two empty lists.
    EXPECT_EQ(
        writeCompactJson(newMessageSyncObject(5, 1, 9)),
        "{\"action\":5,\"action_list\":[],\"code\":200,\"flag_id\":9,\"flag_type\":1,\"message_list\":[]}\n");
}

// Dots are accepted when they are not a whole ".." component ("..a", "a..", "a/..b"), and so are
// subdirectories.
TEST(Downloads, NamesThatStayInsideTemp) {
    for (const char* name : {"a.dat", "x/y.txt", "..a", "a..", "a/..b"})
        EXPECT_TRUE(isServableTempName(name)) << name;
    // Rejected: the empty name, absolute paths, any ".." component, including the backslash form,
    // an embedded NUL (the length 7 keeps the NUL in the string), and cfg.json in any letter case.
    for (const std::string& name :
         {std::string(""), std::string("/etc/passwd"), std::string(".."), std::string("../a"),
          std::string("a/../../b"), std::string("a/.."), std::string("a\\..\\b"), std::string("a\0b.dat", 7),
          std::string("cfg.json"), std::string("CFG.JSON")})
        EXPECT_FALSE(isServableTempName(name)) << name;
}

// Writes only the texts that are non-empty, so an empty argument means that file is absent. The
// mysql file goes through readMysqlIni, the same reading the run mode uses, and then the generated
// JSON text is parsed. Files from earlier calls in the same test stay in dir_.
class GeneratedConfig : public ::testing::Test {
  protected:
    Json::Value generate(const std::string& ztlogin, const std::string& mysql,
                         const std::string& server = "") {
        if (!ztlogin.empty()) dir_.write("ztlogin.ini", ztlogin);
        if (!mysql.empty()) dir_.write("mysql.ini", mysql);
        if (!server.empty()) dir_.write("server.ini", server);
        const ConfigSources sources{dir_.path() + "/ztlogin.ini", readMysqlIni(dir_.path() + "/mysql.ini"),
                                    dir_.path() + "/server.ini"};
        return parse(buildConfigJsonText(sources));
    }
    TempDir dir_;
};

// Stderr is captured to check that a missing ztlogin.ini and a missing mysql.ini are each warned
// about by full path, while a missing server.ini is not mentioned at all.
TEST_F(GeneratedConfig, DefaultsWithoutAnyFile) {
    ::testing::internal::CaptureStderr();
    const Json::Value c = generate("", "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: " + dir_.path() + "/ztlogin.ini not found. Using default values."),
              std::string::npos);
    EXPECT_NE(err.find("Warning: " + dir_.path() + "/mysql.ini not found. Using default values."),
              std::string::npos);
    EXPECT_EQ(err.find("server.ini"), std::string::npos);
    EXPECT_EQ(c["listeners"][0]["address"], "0.0.0.0");
    EXPECT_EQ(c["listeners"][0]["port"], IMSVR_LOGIN_PORT);
    EXPECT_EQ(c["listeners"][0]["https"], false);
    const Json::Value& db = c["db_clients"][0];
    EXPECT_EQ(db["name"], "mysql_client");
    // Without the file both the run mode and the database are office mode's, as the kernel's are.
    EXPECT_EQ(db["dbname"], "zeltra_office");
    EXPECT_EQ(db["host"], "127.0.0.1");
    EXPECT_EQ(db["port"], IMSVR_MYSQL_PORT);
    EXPECT_EQ(db["user"], "root");
    EXPECT_EQ(db["passwd"], "");
    EXPECT_EQ(db["connection_number"], 8);
    EXPECT_EQ(db["timeout"], 10);
    EXPECT_EQ(c["app"]["threads_num"], 8);
    // The default list of file types has 25 entries.
    EXPECT_EQ(c["app"]["file_types"].size(), 25u);
    EXPECT_EQ(c["app"]["client_max_body_size"], "2M");
}

// A run mode of 0, or none at all, picks the office database; every other value tried picks the
// market one. That includes -1, 2, 4294967296, which is not narrowed to 0, and "0x1". With db and
// dbex set, a zero run mode picks db and a nonzero one picks dbex.
TEST_F(GeneratedConfig, RunModeChoosesTheDatabase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[mysql]\nrunmode=0\n", "zeltra_office"},
        {"[mysql]\nrunmode=1\n", "zeltra_market"},
        {"[mysql]\nrunmode=2\n", "zeltra_market"},
        {"[mysql]\nrunmode=-1\n", "zeltra_market"},
        {"[mysql]\nhost=h\n", "zeltra_office"},
        {"[mysql]\nrunmode=1\ndb=a\ndbex=b\n", "b"},
        {"[mysql]\ndb=a\ndbex=b\n", "a"},
        {"[mysql]\nrunmode=4294967296\n", "zeltra_market"},
        {"[mysql]\nrunmode=0x1\n", "zeltra_market"},
    };
    for (const auto& [mysql, name] : cases)
        EXPECT_EQ(generate("[ztlogin]\n", mysql)["db_clients"][0]["dbname"], name) << mysql;
}

// The run mode of the settings and the database of the framework come from one reading.
TEST(MysqlIni, RunModeAndDatabaseAgree) {
    const TempDir dir;
    struct Case {
        const char* text;  // nullptr: no file
        bool customer;
        const char* dbname;
    };
    const std::vector<Case> cases = {
        {nullptr, false, "zeltra_office"},
        {"", false, "zeltra_office"},
        {"[other]\nrunmode=1\n", false, "zeltra_office"},
        {"[mysql]\nrunmode=0\ndb=o\ndbex=m\n", false, "o"},
        {"[mysql]\nrunmode=1\ndb=o\ndbex=m\n", true, "m"},
        {"[mysql]\nrunmode=256\ndb=o\ndbex=m\n", true, "m"},
        {"[mysql]\nrunmode=4294967296\ndb=o\ndbex=m\n", true, "m"},
        {"[mysql]\nrunmode=-1\ndb=o\ndbex=m\n", true, "m"},
        {"[mysql]\nrunmode=x\ndb=o\ndbex=m\n", false, "o"},
    };
    const std::string path = dir.path() + "/mysql.ini";
    for (const Case& c : cases) {
        // The file is removed before each case so that a no-file case does not read the previous
        // case's text.
        std::filesystem::remove(path);
        if (c.text != nullptr) dir.write("mysql.ini", c.text);
        const tag_mysql_ini ini = readMysqlIni(path);
        const std::string what = c.text != nullptr ? c.text : "no file";
        EXPECT_EQ(ini.runmode != 0, c.customer) << what;
        EXPECT_EQ(ini.dbname, c.dbname) << what;
    }
}

// The message is the path followed by ": syntax error on line N". N counts from 1, including
// comment and blank lines, and an unclosed section header is itself a bad line. Only the first bad
// line is named.
TEST(MysqlIni, MalformedFileNamesItsFirstBadLine) {
    const TempDir dir;
    const std::string path = dir.path() + "/mysql.ini";
    const std::vector<std::pair<std::string, int>> cases = {
        {"[mysql]\nrunmode=1\nbroken line\ndbex=m\n", 3},
        {"[mysql\nrunmode=1\n", 1},
        {"; settings\n[mysql]\nrunmode=0\n\nhost=h\nalso bad\n", 6},
    };
    for (const auto& [text, line] : cases) {
        dir.write("mysql.ini", text);
        try {
            readMysqlIni(path);
            ADD_FAILURE() << "taken as valid: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": syntax error on line " + std::to_string(line)) << text;
        }
    }
}

// Only a file that is not there takes the defaults; one that exists and cannot be read stops the
// start, naming the file, as a malformed one does.
TEST(MysqlIni, ExistingFileThatCannotBeReadIsNoFileOfDefaults) {
    const TempDir dir;
    std::filesystem::create_directory(dir.path() + "/mysql.ini");
    dir.write("plain", "[mysql]\n");
    dir.write("locked.ini", "[mysql]\nrunmode=1\n");
    std::filesystem::permissions(dir.path() + "/locked.ini", std::filesystem::perms::none);
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir.path() + "/mysql.ini", "Is a directory"},
        {dir.path() + "/plain/mysql.ini", "Not a directory"},
    };
    // Permissions do not stop root.
    if (::geteuid() != 0) cases.emplace_back(dir.path() + "/locked.ini", "Permission denied");
    for (const auto& [path, reason] : cases) {
        try {
            readMysqlIni(path);
            ADD_FAILURE() << "taken as valid: " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": cannot be read (" + reason + ")");
        }
    }
    EXPECT_EQ(readMysqlIni(dir.path() + "/absent/mysql.ini").dbname, "zeltra_office");
}

// Any nonzero https turns it on. A port of "abc" or "0x1A90" leaves the default, while "7001x"
// gives 7001. The worker count comes from [worker] ztlogin in server.ini.
TEST_F(GeneratedConfig, IntegersAndFlags) {
    const std::vector<std::tuple<std::string, int, bool>> cases = {
        {"[ztlogin]\nhttps=5\n", IMSVR_LOGIN_PORT, true},
        {"[ztlogin]\nhttps=0\n", IMSVR_LOGIN_PORT, false},
        {"[ztlogin]\nport=abc\n", IMSVR_LOGIN_PORT, false},
        {"[ztlogin]\nport=0x1A90\n", IMSVR_LOGIN_PORT, false},
        {"[ztlogin]\nport=7001x\n", 7001, false},
        // Leading zeros are no octal, as the kernel reads its port.
        {"[ztlogin]\nport=010\n", 10, false},
    };
    for (const auto& [ini, port, https] : cases) {
        const Json::Value c = generate(ini, "[mysql]\n");
        EXPECT_EQ(c["listeners"][0]["port"], port) << ini;
        EXPECT_EQ(c["listeners"][0]["https"], https) << ini;
    }
    // This is the only call in the test that writes server.ini, so the earlier cases run without
    // one.
    EXPECT_EQ(generate("[ztlogin]\n", "[mysql]\n", "[worker]\nztlogin=3\n")["app"]["threads_num"], 3);
}

// Quotes, backslashes, dollar signs, braces and ${...} forms are neither expanded nor mangled.
// They are escaped into the JSON, so the parsed values equal the INI texts.
TEST_F(GeneratedConfig, TextValuesReachTheFrameworkUnchanged) {
    const std::string password = R"(p"a\ss$w{or}d${DB_NAME})";
    const Json::Value c = generate("[ztlogin]\naddr=127.0.0.1\ncert=c\"1\nkey=${KEY}\n",
                                   "[mysql]\npswd=" + password + "\nuser=u\\v\nhost=db.local\n");
    EXPECT_EQ(c["db_clients"][0]["passwd"].asString(), password);
    EXPECT_EQ(c["db_clients"][0]["user"].asString(), "u\\v");
    EXPECT_EQ(c["db_clients"][0]["host"].asString(), "db.local");
    EXPECT_EQ(c["listeners"][0]["cert"].asString(), "c\"1");
    EXPECT_EQ(c["listeners"][0]["key"].asString(), "${KEY}");
    EXPECT_EQ(c["listeners"][0]["address"].asString(), "127.0.0.1");
}

}  // namespace
