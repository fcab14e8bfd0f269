// The smaller parts of lumo-flash: SHA-256, JSON lines, the command line, image files and the
// progress lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/console_report.h"
#include "cli/console_units.h"
#include "runs/exit_codes.h"
#include "cli/image_file.h"
#include "cli/live_view.h"
#include "cli/notice_lines.h"
#include "cli/tagged_lines.h"
#include "runs/terminal_text.h"
#include "runs/unit_result.h"
#include "runs/units.h"
#include "records/json_line.h"
#include "cli/options.h"
#include "cli/records_command.h"
#include "cli/sha256.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_provenance.h"
#include "records/record_json.h"
#include "tests/records/record_fixture.h"

namespace lumo::cli {

using namespace runs;
namespace {

// Copies each character of the string into the byte vector that Sha256Hex takes, byte for byte, so
// a test can hash text written as a string literal.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The cases are the empty input, three bytes, a two-block message and a million identical bytes,
// which checks padding and the carry across many 64-byte blocks as well as the plain case.
TEST(Sha256, StandardTestVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // On a mismatch the input's size is printed rather than the input, which names the case
    // without dumping a million characters.
    for (const auto& c : cases) EXPECT_EQ(Sha256Hex(Bytes(c.input)), c.digest) << c.input.size();
}

// Hashes the built-in images as they are compiled in now and compares them with the digests stored
// beside them, so an image that changes without its recorded provenance fails here.
TEST(Sha256, BuiltInImagesMatchWhatTheBuildRecorded) {
    EXPECT_EQ(Sha256Hex(g_firmwareVariant.bytes()), g_firmwareProvenance.variant.sha256);
    EXPECT_EQ(Sha256Hex(g_firmwarePrimary.bytes()), g_firmwareProvenance.primary.sha256);
}

TEST(JsonLine, EscapesWhatJsonMust) {
    EXPECT_EQ(JsonLine().Add("path", "a\"b\\c\n\x01").Add("n", std::uint64_t{7}).Add("ok", true).str(),
              R"({"path":"a\"b\\c\n\u0001","n":7,"ok":true})");
    // Text beyond ASCII that is already well-formed UTF-8 is passed through as it is, not escaped.
    EXPECT_EQ(JsonString("Error\uFF0C"), "\"Error\uFF0C\"");  // UTF-8 unchanged
}

// Every byte outside well-formed UTF-8 becomes U+FFFD; well-formed sequences of every length
// pass whole, also next to a bad byte.
TEST(JsonLine, OutputIsAlwaysUtf8) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::string good = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 2, 3 and 4 bytes
    // Each expected output has one replacement character per rejected byte, so an overlong
    // three-byte sequence or a surrogate gives three, while a good sequence after a bad one
    // survives whole.
    const struct {
        std::string in, out;
    } cases[] = {
        {"caf\xE9.bin", "caf" + r + ".bin"},           // Latin-1
        {good, good},
        {"\x80", r},                                   // a lone continuation byte
        {"\xFF\xFE", r + r},
        {"\xC0\xAF", r + r},                            // overlong '/'
        {"\xE0\x80\xAF", r + r + r},                     // overlong, 3 bytes
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},              // past U+10FFFF
        {"a\xE2\x82", "a" + r + r},                     // cut short at the end
        {"\xE2\x82\xC3\xA9", r + r + "\xC3\xA9"},        // cut short by a lead byte
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF itself
    };
    // JsonString returns the value quoted, so the expected text is wrapped in quotes;
    // PrintToString shows the input's raw bytes escaped when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), "\"" + c.out + "\"") << ::testing::PrintToString(c.in);
}

// Holds either the parsed Options or the exit code at which parsing ended the run (help or a
// mistake), plus whatever ParseOptions wrote to each stream.
struct Parsed {
    std::variant<Options, int> result;
    std::string out, err;
};

// ParseOptions reads a full argv, so the program's name is put in front as argv[0]; the vector's
// storage then serves as argv.
Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "lumo-flash");
    std::ostringstream out, err;
    auto r = ParseOptions(static_cast<int>(args.size()), args.data(), out, err);
    return {r, out.str(), err.str()};
}

// One command line sets several values at once; the empty command line then shows the defaults of
// no wait and no device, and resume_timeout_s keeps 60 when not given.
TEST(Options, DefaultsAndValues) {
    const Parsed p = Parse({"--wait", "2.5", "--json", "--image", "f.bin", "--product", "7b16",
                            "--device", "1-2.3"});
    const Options& o = std::get<Options>(p.result);
    EXPECT_EQ(o.wait_s, 2.5);
    EXPECT_EQ(o.resume_timeout_s, 60);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.image, "f.bin");
    EXPECT_EQ(o.product, kProductVariant);
    EXPECT_EQ(o.device, "1-2.3");
    // Parse({}) is called afresh for each default checked; each call parses independently.
    EXPECT_EQ(std::get<Options>(Parse({}).result).wait_s, 0);
    EXPECT_FALSE(std::get<Options>(Parse({}).result).device);
}

// Each command line holds exactly one mistake; every one must end parsing with kExitUsage instead
// of Options and write a reason to err, and the first argument names the failing case.
TEST(Options, MistakesEndWithThreeAndSayWhy) {
    const std::vector<std::vector<const char*>> wrong = {
        {"--image", "f.bin"},                        // no --product
        {"--product", "c3d1"},                       // no --image
        {"--image", "f.bin", "--product", "1234"},   // unknown product
        {"--wait", "-1"},                            // negative
        {"--wait", "soon"},                          // not a number
        {"--list", "--version"},                     // one thing at a time
        {"--bogus"},
        {"extra"},
    };
    for (const auto& args : wrong) {
        const Parsed p = Parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(p.result)) << args[0];
        EXPECT_EQ(std::get<int>(p.result), kExitUsage) << args[0];
        EXPECT_FALSE(p.err.empty()) << args[0];
    }
}

// Times in seconds are finite and at most a day; anything else is refused with the limit named,
// never turned into a wait without end or one that ends at once.
TEST(Options, SecondsOutsideZeroToADayAreRefused) {
    for (const char* option : {"--wait", "--resume-timeout"}) {
        // Each value falls outside the range: not a number, infinite, far too large, half a second
        // past a day, or a thousandth below zero; each must be refused with the range named in the
        // message.
        for (const char* value : {"nan", "NaN", "inf", "-inf", "1e30", "86400.5", "-0.001"}) {
            const Parsed p = Parse({option, value});
            ASSERT_TRUE(std::holds_alternative<int>(p.result)) << option << " " << value;
            EXPECT_EQ(std::get<int>(p.result), kExitUsage) << option << " " << value;
            EXPECT_NE(p.err.find("from 0 to 86400"), std::string::npos) << p.err;
        }
        // The values at and near the edges must parse, so both 0 and exactly 86400 belong to the
        // range.
        for (const char* value : {"0", "0.001", "86400"}) {
            const Parsed p = Parse({option, value});
            ASSERT_TRUE(std::holds_alternative<Options>(p.result)) << option << " " << value;
        }
    }
    // The upper limit is kept as given, not clamped or rounded.
    EXPECT_EQ(std::get<Options>(Parse({"--resume-timeout", "86400"}).result).resume_timeout_s,
              86400);
}

// --help returns 0 and writes to out; each option name, the exit code 130 and the phrases about
// permission, the time limit and a unit busy in another program must appear.
TEST(Options, HelpShowsEveryOptionAndTheExitCodes) {
    const Parsed p = Parse({"--help"});
    EXPECT_EQ(std::get<int>(p.result), 0);
    for (const char* text : {"--wait", "--resume-timeout", "--json", "--list", "--image",
                             "--product", "--version", "--allow-stand-in", "--device", "130",
                             "permission", "at most 86400", "another program is updating that unit"})
        EXPECT_NE(p.out.find(text), std::string::npos) << text;
}

// Each test writes its image to one temporary path, named with the run's random seed so that runs
// with different seeds use different files; TearDown removes it whether or not the test wrote it.
class ImageFileTest : public ::testing::Test {
  protected:
    // Opening the stream truncates, so each call replaces the file with size copies of one fill
    // byte and returns its path.
    std::string Write(std::size_t size) {
        std::ofstream f(path, std::ios::binary);
        f << std::string(size, '\x5a');
        return path.string();
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("lumo_cli_image_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bin");
};

// Checks the edges of the allowed length: an empty file is refused, one byte is read with the
// digest of that byte, exactly kMaxImageLength bytes are read whole, and one byte more is refused
// as too long.
TEST_F(ImageFileTest, SizesAtTheEdges) {
    EXPECT_NE(ReadImageFile(Write(0)).error.find("is empty"), std::string::npos);
    const ImageFile one = ReadImageFile(Write(1));
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.sha256, Sha256Hex(Bytes("Z")));
    EXPECT_FALSE(one.stand_in);
    EXPECT_EQ(ReadImageFile(Write(kMaxImageLength)).error, "");
    EXPECT_EQ(ReadImageFile(Write(kMaxImageLength)).bytes.size(), kMaxImageLength);
    EXPECT_NE(ReadImageFile(Write(kMaxImageLength + 1)).error.find("longer than"),
              std::string::npos);
}

TEST_F(ImageFileTest, MissingFileAndFolderAreRefused) {
    // Nothing has been written in this test, so the path does not exist; the next line passes the
    // temporary folder itself, which must be refused as a folder.
    EXPECT_NE(ReadImageFile(path.string()).error.find("cannot read"), std::string::npos);
    EXPECT_NE(ReadImageFile(path.parent_path().string()).error.find("folder"), std::string::npos);
}

// The file holds the built-in variant image's bytes under an unrelated name, so a matching
// stand_in flag shows it is judged by content, not by name.
TEST_F(ImageFileTest, StandInIsRecognisedByContent) {
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(g_firmwareVariant.data), g_firmwareVariant.length);
    }
    const ImageFile image = ReadImageFile(path.string());
    EXPECT_EQ(image.stand_in, g_firmwareProvenance.variant.stand_in);
    EXPECT_EQ(image.sha256, g_firmwareProvenance.variant.sha256);
}

// A hundred progress calls whose third value runs from 0 to 99 of 100 must give exactly one line
// per tenth, from 0% to 90%, with no 100% line; only the first four characters, the percent
// column, are compared.
TEST(ConsoleReport, LinesModePrintsEveryTenPercentOnce) {
    std::ostringstream out, err;
    ConsoleReport report(out, err, OutputMode::kLines);
    for (unsigned block = 1; block <= 100; ++block)
        report.Progress({block, 100, block - 1, block * 10ull});
    std::istringstream lines(out.str());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l.substr(0, 4));
    EXPECT_EQ(got, (std::vector<std::string>{"  0%", " 10%", " 20%", " 30%", " 40%", " 50%",
                                             " 60%", " 70%", " 80%", " 90%"}));
}

// In terminal mode progress redraws one line with carriage returns; the first newline in the
// output must be the last one before "unplugged", so the event's line is the first to end the
// progress line.
TEST(ConsoleReport, TerminalRedrawsOneLineAndEndsItBeforeAnEvent) {
    std::ostringstream out, err;
    ConsoleReport report(out, err, OutputMode::kTerminal);
    report.Progress({1, 10, 0, 0});
    report.Progress({2, 10, 10, 10});
    report.Suspended({2, 10, 10, 20}, 60);
    const std::string s = out.str();
    EXPECT_EQ(s.find('\n'), s.rfind('\n', s.find("unplugged")));  // one break, before the event
    EXPECT_NE(s.find("\r 10% [##"), std::string::npos);
    EXPECT_NE(s.find("2/10 blocks"), std::string::npos);
}

// Control bytes, C1 codes in either form and bytes outside well-formed UTF-8 each show as a
// lowercase \x escape, while well-formed text beyond ASCII and a literal backslash pass unchanged.
TEST(EscapeControls, ControlBytesAndWhatIsNotUtf8ShowEscapedTheRestAsItIs) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"M8V-000101", "M8V-000101"},
        {"M8V\x1b[2J\x1b[H", "M8V\\x1b[2J\\x1b[H"},       // erase the screen, cursor home
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},         // retitle the window
        {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},    // every C0 byte and DEL
        {"\xC2\x9B" "31m", "\\xc2\\x9b" "31m"},             // C1 CSI, as UTF-8
        {"\x9B" "31m", "\\x9b" "31m"},                      // C1 CSI, a bare byte
        {"\xFF\xC0\xAF", "\\xff\\xc0\\xaf"},                // not UTF-8, overlong '/'
        {"a\xE2\x82", "a\\xe2\\x82"},                       // cut short
        {"caf\xC3\xA9 \xC2\xA0\xEF\xBC\x8C\xF0\x9F\x98\x80",  // text beyond ASCII stays
         "caf\xC3\xA9 \xC2\xA0\xEF\xBC\x8C\xF0\x9F\x98\x80"},
        {"C:\\images\\x1b.bin", "C:\\images\\x1b.bin"},  // a backslash is text
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.text;
}

// A serial a device reports with control bytes in it, at every place the console prints one as
// text: shown escaped, and no byte of it acts on the terminal. JSON escapes by its own rules.
TEST(EscapeControls, ASerialFromTheDeviceIsShownEscapedWhereverTheConsolePrintsIt) {
    // The serial carries both a screen-clearing CSI sequence and a window-title OSC sequence ended
    // by BEL; shown is the same serial with each of those bytes escaped.
    const std::string serial = "M8V\x1b[2J\x1b]0;x\x07-1";
    const std::string shown = "M8V\\x1b[2J\\x1b]0;x\\x07-1";
    UnitEntry entry{serial, "/dev/hidraw3", true, {"1-2", serial}, false};
    UnitResult result;
    result.unit = entry;
    result.exit = kExitFailed;
    result.reason = "write-failed";
    // Each site prints the serial through one of the console's output paths into the stream it is
    // given, so one loop can check them all alike.
    const struct {
        const char* where;
        std::function<void(std::ostream&)> print;
    } sites[] = {
        {"--list", [&](std::ostream& out) { PrintUnitLine(out, entry); }},
        {"a result line", [&](std::ostream& out) { PrintResultLine(out, result); }},
        {"a unit's lines", [&](std::ostream& out) {
             TaggedLines tagged(out, serial, false);
             std::ostream(&tagged) << "Device found: serial " << serial << "\n";
         }},
        {"a notice", [&](std::ostream& out) {
             NoticeLines notices(out);
             std::ostream(&notices) << "[" << serial << "] claimed by another program\n";
         }},
        {"the device's line", [&](std::ostream& out) {
             std::ostringstream err;
             ConsoleReport(out, err, OutputMode::kLines)
                 .DeviceFound("/dev/hidraw3", "7b16", entry.unit, std::nullopt);
         }},
        {"a live result line", [&](std::ostream& out) {
             out << ResultLine({serial, "1-2", serial, false, "failed", "write-failed", 0}, true);
         }},
        {"the summary", [&](std::ostream& out) {
             PrintSummary(out, {"Station ended", 0, 1, {{serial, "1-2", serial, "x", true}}, 0},
                          false);
         }},
    };
    // At each site the escaped serial must appear; then the colour sequences the program itself
    // writes are removed, and every remaining byte must be a newline or printable, with bytes from
    // 0x80 up let through as text.
    for (const auto& site : sites) {
        SCOPED_TRACE(site.where);
        std::ostringstream out;
        site.print(out);
        const std::string text = out.str();
        EXPECT_NE(text.find(shown), std::string::npos) << text;
        // The only control bytes left: line breaks, and the colour the program chose.
        std::string rest = text;
        for (const char* sgr : {"\x1b[31m", "\x1b[32m", "\x1b[0m"}) {
            // Erases every occurrence of the sequence, not just the first, since a line may be
            // coloured more than once.
            for (std::size_t at; (at = rest.find(sgr)) != std::string::npos;) {
                rest.erase(at, std::string(sgr).size());
            }
        }
        for (const char c : rest) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7F)) << static_cast<int>(u);
        }
    }
    // JSON keeps its own escapes.
    EXPECT_NE(UnitResultJson(result).find("M8V\\u001b[2J"), std::string::npos);
}

// `lumo-flash records` shows the serials the devices reported: escaped in its table; its JSON
// and CSV quote them by their own rules.
TEST(EscapeControls, TheRecordsTableShowsASerialEscaped) {
    // The journal holds one record whose serial contains ESC; the inner scope closes the file
    // before the records command reads it.
    records::testing::TempFolder folder;
    const std::string journal = folder / "records.jsonl";
    records::Record record = records::testing::Sample("M8V\x1b[2J1");
    {
        std::ofstream(journal) << records::RecordJson(record, true) << '\n';
    }
    const struct {
        bool json, csv;
        const char* shown;
    } forms[] = {{false, false, "M8V\\x1b[2J1"}, {true, false, "M8V\\u001b[2J1"},
                 {false, true, "M8V\x1b[2J1"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.shown);
        records::RecordsCommandOptions options;
        options.json = form.json;
        options.csv = form.csv;
        std::ostringstream out, err;
        // Each form must succeed with exit 0; err is printed on failure to show why it did not.
        EXPECT_EQ(records::RunRecordsCommand(options, journal, records::JournalRecordsPlatform(),
                                             out, err),
                  0)
            << err.str();
        EXPECT_NE(out.str().find(form.shown), std::string::npos) << out.str();
    }
}

// In text mode each line gets the tag in brackets, including a line built from several insertions;
// in JSON mode the tag becomes a leading "unit" field, escaped as JSON, and an empty object
// becomes just that field. The checks run after both scopes have ended.
TEST(TaggedLines, MarksTextLinesAndJsonObjects) {
    std::ostringstream target;
    {
        TaggedLines text_buf(target, "1-2", false);
        std::ostream text(&text_buf);
        text << "first line\n" << "second " << 2 << '\n';
    }
    {
        TaggedLines json_buf(target, "a\"b", true);
        std::ostream json(&json_buf);
        json << "{\"event\":\"start\"}\n{}\n";
    }
    EXPECT_EQ(target.str(),
              "[1-2] first line\n[1-2] second 2\n"
              "{\"unit\":\"a\\\"b\",\"event\":\"start\"}\n{\"unit\":\"a\\\"b\"}\n");
}

}  // namespace
}  // namespace lumo::cli
