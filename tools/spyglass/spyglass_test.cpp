// The viewer's decoding of what it reads from public memory, its readable
// lines and its command line.
#include "Spyglass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Encodes each UTF-16 unit low byte first, the layout decodeMessage reads. A char16_t surrogate
// stays a unit of its own, so lone surrogates can be built.
std::vector<uint8_t> utf16(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

TEST(SpyglassDecode, MessagesFromThePipeBecomeOneLineOfUtf8) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  // One extra byte after whole units: decodeMessage's size / 2 leaves it out.
  std::vector<uint8_t> odd = utf16(u"<Message/>");
  odd.push_back('X');
  // The explicit length 9 keeps the embedded NUL and the text after it; a plain literal would make
  // the u16string stop at the NUL.
  std::vector<uint8_t> afterNul = utf16(std::u16string(u"<a/>\0<b/>", 9));
  // Each case feeds bytes as the pipe copies them and compares the resulting UTF-8, written as
  // byte escapes in the expected strings. A single byte gives zero units and so an empty string.
  const Case cases[] = {
      {"terminated", utf16(std::u16string(u"<Message/>\0", 11)), "<Message/>"},
      {"no terminator: the copied bytes end it", utf16(u"<Message/>"), "<Message/>"},
      {"an odd trailing byte is dropped", odd, "<Message/>"},
      {"text after the terminator is not shown", afterNul, "<a/>"},
      {"Latin-1 and BMP characters", utf16(u"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac"},
      {"a surrogate pair", utf16(u"\U0001F600"), "\xf0\x9f\x98\x80"},
      {"a lone high surrogate at the end", utf16(u"a\xD83D"), "a\xef\xbf\xbd"},
      {"a lone low surrogate", utf16(u"\xDE00z"), "\xef\xbf\xbdz"},
      {"a high surrogate before a plain character", utf16(u"\xD83Dz"), "\xef\xbf\xbdz"},
      {"line breaks cannot split a message", utf16(u"a\nb\rc"), "a&#xA;b&#xD;c"},
      {"terminal controls are not passed on", utf16(u"\x1b[2J\x7f\tx"), "&#x1B;[2J&#x7F;\tx"},
      {"one byte only", {0x41}, ""},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spyglass::decodeMessage(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
  }
}

// Messages are formatted without a pairing and with the clock "T", so exits show the name they
// carry and every line starts with "T ".
TEST(SpyglassReadable, EachMessageIsOneShortLine) {
  struct Case {
    const char* what;
    std::string message;
    std::string expected;
  };
  // Attributes other than those readableLine reads, such as ParamType, InParam or AppName, are
  // present to show they are ignored. The cut-off case keeps its Message and Method tags, but no
  // method tag, so it shows as "?" with its text.
  const Case cases[] = {
      {"entry with values, an address and a resource name",
       "<Message><Method><Method_Enter MethodName=\"VISA::viRead\" Timestamp=\"5\" "
       "AppName=\"a.exe\" ThreadID=\"12\" ProcessID=\"11\" Address=\"GPIB0::7::INSTR\" "
       "Source=\"Corvane VISA\" ParamCount=\"3\"/></Method><Parameters>"
       "<Parameter Name=\"status\" RetVal=\"True\" InParam=\"False\" OutParam=\"True\" "
       "ParamType=\"int32\"><Element Value=\"0\"/></Parameter>"
       "<Parameter Name=\"arg1\" RetVal=\"False\" InParam=\"True\" OutParam=\"False\" "
       "ParamType=\"uint32\"><Element Value=\"257\"/></Parameter>"
       "<Parameter Name=\"arg2\" RetVal=\"False\" InParam=\"False\" OutParam=\"False\" "
       "ParamType=\"pointer32\"><Element Value=\"0x1f00\"/></Parameter>"
       "</Parameters></Message>",
       "T pid 11 tid 12 > VISA::viRead(status=0, arg1=257, arg2=0x1f00) [GPIB0::7::INSTR]"},
      {"attributes by name as well as number, unknown ones by number only",
       "<Message><Method><Method_Enter MethodName=\"VISA::viSetAttribute\" ThreadID=\"1\" "
       "ProcessID=\"2\" Address=\"\"/></Method><Parameters>"
       "<Parameter Name=\"attribute\" ParamType=\"uint32\"><Element Value=\"1073676314\"/>"
       "</Parameter><Parameter Name=\"attrState\" ParamType=\"uint32\"><Element Value=\"5000\"/>"
       "</Parameter><Parameter Name=\"attrName\" ParamType=\"uint32\"><Element Value=\"7\"/>"
       "</Parameter></Parameters></Message>",
       "T pid 2 tid 1 > VISA::viSetAttribute(attribute=1073676314 VI_ATTR_TMO_VALUE, "
       "attrState=5000, attrName=7)"},
      {"an error exit with an escaped address",
       "<Message><Method><Method_Error MethodName=\"VISA::viRead\" Timestamp=\"5\" "
       "ElapsedNS=\"1234\" ThreadID=\"12\" ProcessID=\"11\" Address=\"TCPIP0::R&amp;D::INSTR\" "
       "Source=\"Corvane VISA\" ParamCount=\"1\" HRESULT=\"-1073807346\"/></Method></Message>",
       "T pid 11 tid 12 < VISA::viRead = 0xBFFF000E VI_ERROR_INV_OBJECT (error) in 1.23 us "
       "[TCPIP0::R&D::INSTR]"},
      {"a warning exit",
       "<Message><Method><Method_Exit MethodName=\"VISA::viStatusDesc\" ElapsedNS=\"2e+06\" "
       "ThreadID=\"1\" ProcessID=\"2\" Address=\"\" HRESULT=\"1073676421\"/></Method></Message>",
       "T pid 2 tid 1 < VISA::viStatusDesc = 0x3FFF0085 VI_WARN_UNKNOWN_STATUS in 2 ms"},
      {"array and binary parameters",
       "<Message><Method><Method_Enter MethodName=\"VISA::viWrite\" ThreadID=\"1\" "
       "ProcessID=\"2\"/></Method><Parameters><Parameter Name=\"buf\" "
       "ParamType=\"array_uint8\"><Element BinHexValue=\"2a49\"/></Parameter><Parameter "
       "Name=\"v\" ParamType=\"array_uint16\"><Element Value=\"1\"/><Element Value=\"2\"/>"
       "</Parameter></Parameters></Message>",
       "T pid 2 tid 1 > VISA::viWrite(buf=#2a49, v=[1 2])"},
      {"a status the table does not know, elapsed that is no number",
       "<Message><Method><Method_Error MethodName=\"VISA::viOpen\" ElapsedNS=\"soon\" "
       "ThreadID=\"1\" ProcessID=\"2\" HRESULT=\"-1073776896\"/></Method></Message>",
       "T pid 2 tid 1 < VISA::viOpen = 0xBFFF7700 (error) in soon ns"},
      {"elapsed in nanoseconds",
       "<Message><Method><Method_Exit MethodName=\"VISA::viClose\" ElapsedNS=\"512\" "
       "ThreadID=\"1\" ProcessID=\"2\" HRESULT=\"0\"/></Method></Message>",
       "T pid 2 tid 1 < VISA::viClose = 0x00000000 VI_SUCCESS in 512 ns"},
      {"elapsed in seconds",
       "<Message><Method><Method_Exit MethodName=\"VISA::viClose\" ElapsedNS=\"3.5e+09\" "
       "ThreadID=\"1\" ProcessID=\"2\" HRESULT=\"0\"/></Method></Message>",
       "T pid 2 tid 1 < VISA::viClose = 0x00000000 VI_SUCCESS in 3.5 s"},
      {"not a method message", "<Other/>", "T ? <Other/>"},
      {"cut off inside an attribute", "<Message><Method><Method_Enter MethodName=\"VISA::vi",
       "T ? <Message><Method><Method_Enter MethodName=\"VISA::vi"},
  };
  // The `what` text names the failing case in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(spyglass::readableLine(c.message, "T"), c.expected) << c.what;
  }
}

// Exits name no function; the viewer takes it from the entry with the same
// process, thread and stamp, also when calls of other threads come between.
TEST(SpyglassReadable, ExitsTakeTheNameOfTheirEntry) {
  // Builds an entry for process 9 with the given thread and Timestamp, so its pairing key is
  // "9/tid/stamp".
  auto enter = [](const char* name, const char* tid, const char* stamp) {
    return std::string("<Message><Method><Method_Enter MethodName=\"") + name + "\" Timestamp=\"" +
           stamp + "\" ThreadID=\"" + tid + "\" ProcessID=\"9\"/></Method></Message>";
  };
  // Exits carry the bare name "VISA::", which ends in ':' and so makes readableLine consult the
  // pairing.
  auto exit = [](const char* tid, const char* stamp) {
    return std::string("<Message><Method><Method_Exit MethodName=\"VISA::\" Timestamp=\"") + stamp +
           "\" ThreadID=\"" + tid + "\" ProcessID=\"9\" HRESULT=\"0\"/></Method></Message>";
  };
  spyglass::Pairing pairing;
  struct Step {
    std::string message;
    std::string expected;
  };
  // Steps run in order on one Pairing. Thread 2's entry between thread 1's entry and exit does not
  // disturb that pair. A repeated exit finds its entry already used and keeps the bare name. An
  // exit with an unknown stamp also keeps it, and thread 2's own exit still finds viRead.
  const Step steps[] = {
      {enter("VISA::viOpen", "1", "100"), "T pid 9 tid 1 > VISA::viOpen()"},
      {enter("VISA::viRead", "2", "150"), "T pid 9 tid 2 > VISA::viRead()"},
      {exit("1", "100"), "T pid 9 tid 1 < VISA::viOpen = 0x00000000 VI_SUCCESS"},
      {exit("1", "100"), "T pid 9 tid 1 < VISA:: = 0x00000000 VI_SUCCESS"},
      {exit("2", "999"), "T pid 9 tid 2 < VISA:: = 0x00000000 VI_SUCCESS"},
      {exit("2", "150"), "T pid 9 tid 2 < VISA::viRead = 0x00000000 VI_SUCCESS"},
  };
  for (const Step& s : steps)
    EXPECT_EQ(spyglass::readableLine(s.message, "T", &pairing), s.expected);
}

// Each case lists the arguments, whether parsing succeeds and the fields expected afterwards. The
// trailing pids, functions and output members default to empty, so most cases can leave them out.
TEST(SpyglassOptions, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool xml, enable, help;
    int64_t count, timeoutMs;
    std::vector<int64_t> pids = {};
    std::vector<std::string> functions = {};
    std::string output = "";
  };
  // --function values are stored as given ("VISA::viWrite"); normalising them is left to Filter.
  // Expected fields of failing cases are never compared.
  const Case cases[] = {
      {{}, true, false, true, false, -1, -1},
      {{"--xml", "--count", "4", "--timeout", "250"}, true, true, true, false, 4, 250},
      {{"--no-enable", "--count", "0"}, true, false, false, false, 0, -1},
      {{"--help"}, true, false, true, true, -1, -1},
      {{"--pid", "12", "--pid", "2147483647"}, true, false, true, false, -1, -1, {12, 2147483647}},
      {{"--function", "viRead", "--function", "VISA::viWrite"},
       true,
       false,
       true,
       false,
       -1,
       -1,
       {},
       {"viRead", "VISA::viWrite"}},
      {{"--output", "a.log", "--xml"}, true, true, true, false, -1, -1, {}, {}, "a.log"},
      {{"--count"}, false, false, true, false, -1, -1},
      {{"--count", "-1"}, false, false, true, false, -1, -1},
      {{"--timeout", "10ms"}, false, false, true, false, -1, -1},
      {{"--count", "99999999999999999999"}, false, false, true, false, -1, -1},
      {{"--verbose"}, false, false, true, false, -1, -1},
      {{"--pid"}, false, false, true, false, -1, -1},
      {{"--pid", "0"}, false, false, true, false, -1, -1},
      {{"--pid", "2147483648"}, false, false, true, false, -1, -1},
      {{"--pid", "12x"}, false, false, true, false, -1, -1},
      {{"--pid", "--xml"}, false, false, true, false, -1, -1},
      {{"--function"}, false, false, true, false, -1, -1},
      {{"--function", ""}, false, false, true, false, -1, -1},
      {{"--output"}, false, false, true, false, -1, -1},
      {{"--output", ""}, false, false, true, false, -1, -1},
  };
  for (const Case& c : cases) {
    spyglass::Options options;
    std::string error;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // ASSERT ends the test at the first case whose success differs, since its field checks would
    // say nothing useful.
    ASSERT_EQ(spyglass::parseOptions(c.args, &options, &error), c.ok) << joined;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_EQ(options.xml, c.xml) << joined;
    EXPECT_EQ(options.enable, c.enable) << joined;
    EXPECT_EQ(options.help, c.help) << joined;
    EXPECT_EQ(options.count, c.count) << joined;
    EXPECT_EQ(options.timeoutMs, c.timeoutMs) << joined;
    EXPECT_EQ(options.pids, c.pids) << joined;
    EXPECT_EQ(options.functions, c.functions) << joined;
    EXPECT_EQ(options.output, c.output) << joined;
  }
}

// Every option the parser takes has its line in the help, and there is an
// example; an option the parser does not take is not offered.
TEST(SpyglassOptions, HelpDocumentsEachOption) {
  struct Option {
    std::vector<std::string> args;
  };
  // One valid use of each option, with a value where it needs one; each must parse and have its
  // own help line.
  const Option options[] = {
      {{"--xml"}},         {{"--no-enable"}}, {{"--count", "1"}},         {{"--timeout", "1"}},
      {{"--output", "f"}}, {{"--pid", "1"}},  {{"--function", "viRead"}}, {{"--help"}}};
  std::string help = spyglass::usage();
  for (const Option& o : options) {
    spyglass::Options parsed;
    std::string error;
    EXPECT_TRUE(spyglass::parseOptions(o.args, &parsed, &error)) << o.args[0] << ": " << error;
    // The leading newline and two spaces tie the match to the start of an option line, so the
    // summary's "[--pid N]" does not count.
    EXPECT_NE(help.find("\n  " + o.args[0] + " "), std::string::npos) << o.args[0];
  }
  EXPECT_NE(help.find("Example: spyglass "), std::string::npos);
}

// Which messages pass --pid and --function. Exits name no function: they
// pass with their entry, paired by process, thread and stamp.
TEST(SpyglassFilter, ProcessesAndFunctions) {
  // Unlike the readable-line test, the process is a parameter, so the pid filter and pairing
  // across processes can be exercised.
  auto enter = [](const char* name, const char* pid, const char* tid, const char* stamp) {
    return std::string("<Message><Method><Method_Enter MethodName=\"") + name + "\" Timestamp=\"" +
           stamp + "\" ThreadID=\"" + tid + "\" ProcessID=\"" + pid + "\"/></Method></Message>";
  };
  // The exit's name is a parameter, so cases can give the bare "VISA::" or a full name that passes
  // on its own.
  auto exit = [](const char* name, const char* pid, const char* tid, const char* stamp) {
    return std::string("<Message><Method><Method_Exit MethodName=\"") + name + "\" Timestamp=\"" +
           stamp + "\" ThreadID=\"" + tid + "\" ProcessID=\"" + pid +
           "\" HRESULT=\"0\"/></Method></Message>";
  };
  struct Step {
    std::string message;
    bool shown;
  };
  struct Case {
    const char* what;
    std::vector<int64_t> pids;
    std::vector<std::string> functions;
    std::vector<Step> steps;
  };
  // In "processes, given twice", 77 fails although its text starts with 7, and the exit from 70
  // passes on its pid alone because no function filter is set. In "an exit goes with its entry",
  // 8/1/100 is a different key from 7/1/100, so both viRead entries are kept. Thread 2's exit
  // fails because viOpen's entry was never stored, and the second exit for 7/1/100 fails because
  // the first consumed the entry.
  const Case cases[] = {
      {"no filter shows everything",
       {},
       {},
       {{enter("VISA::viOpen", "7", "1", "1"), true},
        {exit("VISA::", "7", "1", "1"), true},
        {"<Other/>", true}}},
      {"processes, given twice",
       {7, 70},
       {},
       {{enter("VISA::viOpen", "7", "1", "1"), true},
        {enter("VISA::viOpen", "77", "1", "2"), false},
        {exit("VISA::", "70", "1", "3"), true},
        {enter("VISA::viOpen", "", "1", "4"), false},
        {"<Other/>", false}}},
      {"functions, in any case and with or without the prefix",
       {},
       {"VIREAD", "VISA::viwrite"},
       {{enter("VISA::viRead", "7", "1", "1"), true},
        {enter("VISA::viWrite", "7", "2", "2"), true},
        {enter("VISA::viReadAsync", "7", "3", "3"), false},
        {enter("VISA::viOpen", "7", "4", "4"), false},
        {"<Other/>", false}}},
      {"an exit goes with its entry, whatever comes between",
       {},
       {"viRead"},
       {{enter("VISA::viRead", "7", "1", "100"), true},
        {enter("VISA::viOpen", "7", "2", "150"), false},
        {enter("VISA::viRead", "8", "1", "100"), true},
        {exit("VISA::", "7", "2", "150"), false},
        {exit("VISA::", "7", "1", "100"), true},
        {exit("VISA::", "7", "1", "100"), false},
        {exit("VISA::", "8", "1", "100"), true}}},
      {"an exit without its entry passes only by its own name",
       {},
       {"viRead"},
       {{exit("VISA::", "7", "1", "5"), false},
        {exit("VISA::viRead", "7", "1", "6"), true},
        {exit("VISA::viOpen", "7", "1", "7"), false}}},
      {"process and function both",
       {7},
       {"viRead"},
       {{enter("VISA::viRead", "8", "1", "1"), false},
        {exit("VISA::", "8", "1", "1"), false},
        {enter("VISA::viOpen", "7", "1", "2"), false},
        {enter("VISA::viRead", "7", "1", "3"), true},
        {exit("VISA::", "7", "1", "3"), true}}},
  };
  for (const Case& c : cases) {
    spyglass::Options options;
    options.pids = c.pids;
    options.functions = c.functions;
    // A fresh Filter per case, so remembered entries carry from step to step only within one case.
    spyglass::Filter filter(options);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // The step index in the message locates the failing step within its case.
      EXPECT_EQ(filter.pass(c.steps[i].message), c.steps[i].shown) << c.what << ", step " << i;
    }
  }
}

}  // namespace
