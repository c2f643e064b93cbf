/*
 * Tests ExceptionContext's attributes, the 63-character name limit, duplicate, and the indented
 * dump of both a plain and an exception context. Dump output is captured line by line with
 * coretest::dumpLines at a chosen starting indent. Tests that register handles clear the handle
 * table with deleteViTable first, so earlier tests leave no handles behind.
 */
#include "core/Context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ViTable.h"
#include "core/core_test_util.h"

namespace {

// Sets up logging for the whole test program, because failing calls log through errLog.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

TEST(ExceptionContextTest, AnswersTheFailedCall) {
  ExceptionContext context(VI_ERROR_TMO, "viWrite");
  EXPECT_EQ(context.objType(), 4);
  EXPECT_EQ(context.parent, nullptr);
  EXPECT_EQ(context.handle, 0u);
  ViUInt32 value = 0;
  ASSERT_EQ(context.getAttribute(VI_ATTR_EVENT_TYPE, &value), VI_SUCCESS);
  EXPECT_EQ(value, static_cast<ViUInt32>(VI_EVENT_EXCEPTION));
  ViStatus status = 0;
  ASSERT_EQ(context.getAttribute(VI_ATTR_STATUS, &status), VI_SUCCESS);
  EXPECT_EQ(status, VI_ERROR_TMO);
  char name[64];
  memset(name, 'x', sizeof name);
  ASSERT_EQ(context.getAttribute(VI_ATTR_OPER_NAME, name), VI_SUCCESS);
  EXPECT_STREQ(name, "viWrite");
  // The spec version is not handled by ExceptionContext itself and comes from
  // Object::getAttribute.
  ASSERT_EQ(context.getAttribute(VI_ATTR_RSRC_SPEC_VERSION, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0x00500100u);
  for (ViAttr attribute :
       {VI_ATTR_EVENT_TYPE, VI_ATTR_STATUS, VI_ATTR_OPER_NAME, VI_ATTR_RSRC_SPEC_VERSION}) {
    EXPECT_EQ(context.setAttribute(attribute, 0), VI_ERROR_ATTR_READONLY) << std::hex << attribute;
  }
  // Attributes neither class knows are refused as unsupported, both for setting and for reading.
  EXPECT_EQ(context.setAttribute(VI_ATTR_TMO_VALUE, 0), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(context.getAttribute(VI_ATTR_TMO_VALUE, &value), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(context.enterFunc(), VI_SUCCESS);
  EXPECT_EQ(context.exitFunc(), VI_SUCCESS);
  EXPECT_EQ(context.enterClose(), VI_SUCCESS);
}

TEST(ExceptionContextTest, LongNamesAreCutTo63Characters) {
  std::string longName(100, 'n');
  ExceptionContext context(VI_ERROR_SYSTEM_ERROR, longName.c_str());
  char name[80];
  memset(name, 'x', sizeof name);
  ASSERT_EQ(context.getAttribute(VI_ATTR_OPER_NAME, name), VI_SUCCESS);
  EXPECT_EQ(std::string(name), longName.substr(0, 63));
  // name[63] holds the terminator and name[64] keeps its 'x', so exactly 64 bytes were written.
  EXPECT_EQ(name[64], 'x');
}

TEST(ExceptionContextTest, DuplicateIsAnUnregisteredOrphanWithTheSameContents) {
  deleteViTable();
  ExceptionContext context(VI_ERROR_ALLOC, "viOpen");
  ViSession handle = 0;
  ASSERT_EQ(context.addToViTable(&handle, "GPIB0::7::INSTR", 0), VI_SUCCESS);
  std::unique_ptr<Context> copy(context.duplicate());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->handle, 0u);
  EXPECT_EQ(copy->parent, nullptr);
  auto* exception = dynamic_cast<ExceptionContext*>(copy.get());
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->status, VI_ERROR_ALLOC);
  EXPECT_STREQ(exception->operName, "viOpen");
  // The original keeps its handle; the copy's destruction frees nothing of it.
  copy.reset();
  Object* found = nullptr;
  EXPECT_EQ(getViTable()->lookup(handle, &found), VI_SUCCESS);
  EXPECT_EQ(found, &context);
}

// A driver's context: the base dump and nothing of its own.
class PlainContext : public Context {
 public:
  // Implements only the pure duplicate, so its dump shows what Context adds to Object.
  Context* duplicate() override { return new PlainContext; }
};

TEST(ContextDumpTest, ObjectLinesParentAndTheExceptionAttributes) {
  using coretest::ptr;
  deleteViTable();
  PlainContext plain;
  ExceptionContext registered(VI_ERROR_TMO, "viWrite");
  ViSession handle = 0;
  ASSERT_EQ(registered.addToViTable(&handle, "GPIB0::7::INSTR", 0), VI_SUCCESS);
  auto* session = reinterpret_cast<Session*>(&plain);  // only its address is printed
  registered.parent = session;
  const std::string h = "ViSession: " + std::to_string(handle);
  struct Case {
    const char* what;
    Context* context;
    ViInt32 indent;
    std::vector<std::string> lines;
  };
  // An unregistered context prints no ViSession line. The exception case starts at indent 2:
  // "#Context" sits at 2, the Context lines at 5, and the attributes at 8.
  const std::vector<Case> cases = {
      {"unregistered, no parent",
       &plain,
       0,
       {"Address:  " + ptr(&plain), "Parent = " + ptr(nullptr)}},
      {"exception context",
       &registered,
       2,
       {"  #Context", "     " + h, "     Address:  " + ptr(&registered),
        "     Parent = " + ptr(session),
        "     Attributes:", "        VI_ATTR_EVENT_TYPE:     VI_EVENT_EXCEPTION",
        "        VI_ATTR_STATUS:         0xbfff0015", "        VI_ATTR_OPERNAME:       'viWrite'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coretest::dumpLines(
                  [&](DumpDev* dev) { EXPECT_EQ(c.context->dump(dev), VI_SUCCESS); }, c.indent),
              c.lines)
        << c.what;
  }
  // The parent is cleared before scope ends, or the destructor would call contexts.Delete on a
  // PlainContext posing as a session.
  registered.parent = nullptr;
  deleteViTable();
}

}  // namespace
