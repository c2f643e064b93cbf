/*
 * Tests the handle table and Object's common attributes. Each table test starts and ends with no
 * table, so getViTable builds a fresh one sized from the hive that writeVisaInfo wrote. Tests
 * register PlainObject instances through Object::addToViTable and keep them in objects_, so their
 * destructors free their entries before TearDown deletes the table. Checks cover handle numbers,
 * lookup failures with the event-log lines they write, the per-process check seen from a forked
 * child, and the dump. The attribute tests check how many bytes getAttribute writes.
 */
#include "core/ViTable.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/InstallPaths.h"
#include "core/Object.h"
#include "core/core_test_util.h"
#include "os/osPrimitives.h"

namespace {

// Registered during static initialisation, so the logging hive is in place before anything logs;
// the log destination is read only once per process.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// The smallest concrete Object: every hook succeeds, so registering and destroying one exercises
// only the table.
class PlainObject : public Object {
 public:
  ViInt32 objType() override { return ObjTypeSession; }
  ViStatus enterFunc() override { return VI_SUCCESS; }
  ViStatus exitFunc() override { return VI_SUCCESS; }
  ViStatus enterClose() override { return VI_SUCCESS; }
};

class ViTableTest : public testing::Test {
 protected:
  // Drops any table a previous test left, so size is read from the current hive again and
  // nextIndex starts at 256.
  void SetUp() override { deleteViTable(); }
  void TearDown() override {
    // Objects go first because their destructors free their entries in the table. Rewriting the
    // default hive afterwards undoes any MaxSessNbr a test wrote.
    objects_.clear();
    deleteViTable();
    coretest::writeVisaInfo();
  }

  // Registers a new object; returns its handle (0 when registration failed).
  ViSession registerOne(ViSession requested = 0, ViStatus* status = nullptr) {
    auto object = std::make_unique<PlainObject>();
    ViSession handle = 0;
    ViStatus result = object->addToViTable(&handle, "name", requested);
    if (status) *status = result;
    // A failed registration is not kept; its object is destroyed on return.
    if (result < 0) return 0;
    objects_.push_back(std::move(object));
    return handle;
  }

  std::vector<std::unique_ptr<PlainObject>> objects_;
};

// The default hive gives 512 entries, so the dynamic range 256..511 holds 256 handles. The 257th
// request finds no free entry and fails with VI_ERROR_ALLOC.
TEST_F(ViTableTest, DefaultTableHandsOutTheDynamicRangeInOrderThenRunsFull) {
  ViTable* table = getViTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 512);
  for (ViSession expected = 256; expected < 512; ++expected) {
    ASSERT_EQ(registerOne(), expected);
  }
  ViStatus status = VI_SUCCESS;
  EXPECT_EQ(registerOne(0, &status), 0u);
  EXPECT_EQ(status, VI_ERROR_ALLOC);
  EXPECT_TRUE(
      coretest::endsWith(coretest::lastEventLogLine(), "ViTable::add - too many open sessions"))
      << coretest::lastEventLogLine();
}

TEST_F(ViTableTest, MaxSessNbrIsClampedThenWidenedByTheReservedRange) {
  struct Case {
    const char* value;
    ViInt32 size;
  };
  // 5 is raised to 10, giving 266; 0x64 is 100, giving 356; 0x7eff is 32511, giving 32767; 0x186a0
  // is 100000, lowered to 32511, giving 32767.
  for (const Case& c : std::vector<Case>{{"dword:00000005", 266},
                                         {"dword:0000000a", 266},
                                         {"dword:00000064", 356},
                                         {"dword:00007eff", 32767},
                                         {"dword:000186a0", 32767}}) {
    coretest::writeVisaInfo(std::string("\"MaxSessNbr\"=") + c.value + "\n");
    // Deleted each round, so the next getViTable reads the value just written.
    deleteViTable();
    ASSERT_NE(getViTable(), nullptr);
    EXPECT_EQ(getViTable()->size, c.size) << c.value;
  }
}

// With 256..299 taken, the next handle is 300. Once 300 is freed, nextIndex has already moved past
// it, so the next registration gets 301.
TEST_F(ViTableTest, FreedNumberIsNotReusedUntilTheSearchComesRound) {
  for (ViSession h = 256; h < 300; ++h) ASSERT_EQ(registerOne(), h);
  auto first = std::make_unique<PlainObject>();
  ViSession handle = 0;
  ASSERT_EQ(first->addToViTable(&handle, "first", 0), VI_SUCCESS);
  EXPECT_EQ(handle, 300u);
  EXPECT_EQ(first->handle, 300u);
  first.reset();
  EXPECT_EQ(registerOne(), 301u);
}

TEST_F(ViTableTest, RequestedNumbers) {
  // A free number in 1..255 is granted without moving nextIndex, so the next plain request still
  // gets 256.
  EXPECT_EQ(registerOne(7), 7u);
  EXPECT_EQ(getViTable()->nextIndex, 256);
  EXPECT_EQ(registerOne(), 256u);
  // Taken: falls through to the round-robin search.
  EXPECT_EQ(registerOne(7), 257u);
  // Not in the requestable range.
  EXPECT_EQ(registerOne(256), 258u);
}

TEST_F(ViTableTest, LookupFailuresAndTheirMessages) {
  ViSession live = registerOne();
  // Registered and then destroyed, so its number lies in range but is empty.
  ViSession freed = registerOne();
  objects_.pop_back();
  ViTable* table = getViTable();
  struct Case {
    ViSession handle;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {0, "ViTable::lookup - session 0 is out of range)"},
           {512, "ViTable::lookup - session 512 is out of range)"},
           {freed, "ViTable::lookup - session " + std::to_string(freed) + " not found"}}) {
    // Both outputs are preset to junk to show that a failed lookup nulls them.
    Object* object = reinterpret_cast<Object*>(1);
    const char* name = "stale";
    EXPECT_EQ(table->lookup(c.handle, &object, &name), VI_ERROR_INV_OBJECT) << c.handle;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(coretest::endsWith(coretest::lastEventLogLine(), c.message))
        << coretest::lastEventLogLine();
    // lookupObject fails the same way and answers null.
    EXPECT_EQ(table->lookupObject(c.handle), nullptr);
  }
  Object* object = nullptr;
  const char* name = nullptr;
  EXPECT_EQ(table->lookup(live, &object, &name), VI_SUCCESS);
  EXPECT_EQ(object, objects_.back().get());
  EXPECT_STREQ(name, "name");
  EXPECT_EQ(table->lookupObject(live), objects_.back().get());

  // remove rejects an index outside the table with its own message.
  EXPECT_EQ(table->remove(512), VI_ERROR_INV_OBJECT);
  EXPECT_TRUE(coretest::endsWith(coretest::lastEventLogLine(),
                                 "ViTable::remove: session 512 out of range"));
}

TEST_F(ViTableTest, EntryAt) {
  ViSession live = registerOne();
  ViTable* table = getViTable();
  Object* object = nullptr;
  EXPECT_TRUE(table->entryAt(static_cast<ViInt32>(live), &object));
  EXPECT_EQ(object, objects_.back().get());
  // live + 1 is inside the table but empty; size and -1 fall outside, and in every case *object
  // comes back null.
  EXPECT_FALSE(table->entryAt(static_cast<ViInt32>(live) + 1, &object));
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<Object*>(1);
  EXPECT_FALSE(table->entryAt(table->size, &object));
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<Object*>(1);
  EXPECT_FALSE(table->entryAt(-1, &object));
  EXPECT_EQ(object, nullptr);
}

TEST_F(ViTableTest, DestroyingAnObjectFreesItsEntry) {
  auto object = std::make_unique<PlainObject>();
  ViSession handle = 0;
  ASSERT_EQ(object->addToViTable(&handle, "x", 0), VI_SUCCESS);
  object.reset();
  Object* found = nullptr;
  EXPECT_EQ(getViTable()->lookup(handle, &found), VI_ERROR_INV_OBJECT);
}

TEST_F(ViTableTest, ForkedChildFailsTheProcessCheckOnItsCopy) {
  ViSession handle = registerOne();
  ViTable* table = getViTable();
  pid_t parent = getpid();
  // Flushes stdio buffers so the child does not write the parent's pending output a second time.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports each failed expectation as a bit of its exit code (1, 2, 4, 8), so a nonzero
  // status shows which ones failed.
  if (child == 0) {
    Object* object = nullptr;
    int code = 0;
    if (table->lookup(handle, &object) != VI_ERROR_INV_OBJECT) code |= 1;
    // The object is still handed out so that the caller can raise its exception event.
    if (object != objects_.back().get()) code |= 2;
    if (table->entryAt(static_cast<ViInt32>(handle), &object)) code |= 4;
    if (table->lookupObject(handle) != nullptr) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char message[160];
  snprintf(message, sizeof message,
           "ViTable::lookup: handle=%ld - procID: expected 0x%08lx got 0x%08lx",
           static_cast<long>(handle), static_cast<unsigned long>(child),
           static_cast<unsigned long>(parent));
  // The child's two failing lookups, one direct and one inside lookupObject, leave exactly two
  // lines naming both process ids.
  EXPECT_EQ(cvtest::eventLogCount(message), 2) << message;
  // The parent's own lookups are unaffected.
  Object* object = nullptr;
  // The parent's copy of the entry still carries its own id.
  EXPECT_EQ(table->lookup(handle, &object), VI_SUCCESS);
}

TEST_F(ViTableTest, DumpListsEachEntryWithItsProcessAndTheObject) {
  using coretest::ptr;
  auto first = std::make_unique<PlainObject>();
  auto unnamed = std::make_unique<PlainObject>();
  auto foreign = std::make_unique<PlainObject>();
  // first asks for 5, which is granted; the other two take 256 and 257, leaving Next Index at 258.
  ViSession a = 0, b = 0, c = 0;
  ASSERT_EQ(first->addToViTable(&a, "GPIB0::7::INSTR", 5), VI_SUCCESS);
  ASSERT_EQ(unnamed->addToViTable(&b, nullptr, 0), VI_SUCCESS);
  ASSERT_EQ(foreign->addToViTable(&c, "ASRL1::INSTR", 0), VI_SUCCESS);
  ViTable* table = getViTable();
  // As a forked child's copy of the table shows its parent's entries.
  const ViUInt64 otherPid = osGetProcessID() + 1;
  // Forging another process id makes that entry print as 'another task'.
  table->processIds[c] = otherPid;
  char pids[2][16];
  snprintf(pids[0], sizeof pids[0], "0x%08lx", static_cast<unsigned long>(osGetProcessID()));
  snprintf(pids[1], sizeof pids[1], "0x%08lx", static_cast<unsigned long>(otherPid));
  const std::string mine = pids[0], other = pids[1];
  const std::vector<std::string> expected = {
      "  #Vi Table:",
      "     Table Size = 512",
      "     Next Index = 258",
      "     --- Index=5, TaskID=" + mine + ", string='GPIB0::7::INSTR': my task",
      "        ViSession: 5",
      "        Address:  " + ptr(first.get()),
      "     --- Index=256, TaskID=" + mine + ", string='<null>': my task",
      "        ViSession: 256",
      "        Address:  " + ptr(unnamed.get()),
      "     --- Index=257, TaskID=" + other + ", string='ASRL1::INSTR': another task",
      "        ViSession: 257",
      "        Address:  " + ptr(foreign.get()),
  };
  // The dump starts at level 2 and must restore it; dumpLines checks this.
  EXPECT_EQ(coretest::dumpLines([&](DumpDev* dev) { table->dump(dev); }, 2), expected);
  // Puts back this process's id before the objects' destructors free their entries.
  table->processIds[c] = osGetProcessID();
}

TEST_F(ViTableTest, DeleteMakesTheNextGetStartAfresh) {
  ViTable* first = getViTable();
  EXPECT_EQ(getViTable(), first);
  registerOne();
  objects_.clear();
  deleteViTable();
  // After deletion nothing exists until the next getViTable, which registerOne triggers. The new
  // table hands out 256 again.
  EXPECT_EQ(currentViTable(), nullptr);
  EXPECT_EQ(registerOne(), 256u);
}

TEST(SetThreadNameTest, NamesTheCallingThread) {
  std::string seen;
  std::thread worker([&] {
    SetThreadName("cv-worker-thread-long-name");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  worker.join();
  // The name is cut to 15 characters, the limit the thread-name call keeps.
  EXPECT_EQ(seen, "cv-worker-threa");
}

// ---- Object attributes --------------------------------------------------------

class ObjectAttributeTest : public testing::Test {
 protected:
  PlainObject object_;
};

TEST_F(ObjectAttributeTest, NumbersAreWrittenAtTheirWidth) {
  struct Case {
    ViAttr attribute;
    size_t width;
    ViUInt64 value;
  };
  for (const Case& c : std::vector<Case>{{VI_ATTR_RSRC_IMPL_VERSION, 4, 0x512507D2},
                                         {VI_ATTR_RSRC_SPEC_VERSION, 4, 0x00500100},
                                         {VI_ATTR_RSRC_MANF_ID, 2, kCvManufacturerId}}) {
    unsigned char buffer[8];
    // Pre-filled with 0xAA, so any byte written past the attribute's width shows up in the loop
    // below.
    memset(buffer, 0xAA, sizeof buffer);
    ASSERT_EQ(object_.getAttribute(c.attribute, buffer), VI_SUCCESS) << std::hex << c.attribute;
    ViUInt64 value = 0;
    // Only the attribute's width is copied into the zeroed value before comparing.
    memcpy(&value, buffer, c.width);
    EXPECT_EQ(value, c.value) << std::hex << c.attribute;
    for (size_t i = c.width; i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], 0xAA) << "byte " << i << " of " << std::hex << c.attribute;
    }
  }
}

TEST_F(ObjectAttributeTest, StringsAreCopiedWhole) {
  struct Case {
    ViAttr attribute;
    std::string expected;
  };
  for (const Case& c :
       std::vector<Case>{{VI_ATTR_RSRC_MANF_NAME, "Corvane"},
                         {VI_CVATTR_VISA_FRAMEWORK_DIR, cvconfig::visaFrameworkDir()},
                         {VI_CVATTR_ORSA_DIR, cvconfig::orsaBaseDir()},
                         {VI_CVATTR_ORSA_REG_PATH, cvconfig::orsaRegPath()}}) {
    char buffer[1024];
    // Pre-filled without a terminator, so std::string finds one only if getAttribute copied the
    // whole string including its NUL.
    memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(object_.getAttribute(c.attribute, buffer), VI_SUCCESS) << std::hex << c.attribute;
    EXPECT_EQ(std::string(buffer), c.expected);
    // A non-empty expectation keeps the comparison from passing on an empty buffer.
    EXPECT_FALSE(c.expected.empty());
  }
}

TEST_F(ObjectAttributeTest, CommonAttributesAreReadOnlyAndOthersUnsupported) {
  for (ViAttr attribute :
       {VI_ATTR_RSRC_IMPL_VERSION, VI_ATTR_RSRC_SPEC_VERSION, VI_ATTR_RSRC_MANF_ID,
        VI_ATTR_RSRC_MANF_NAME, VI_CVATTR_VISA_FRAMEWORK_DIR, VI_CVATTR_ORSA_DIR,
        VI_CVATTR_ORSA_REG_PATH}) {
    // Each common attribute refuses any write as read-only.
    EXPECT_EQ(object_.setAttribute(attribute, 1), VI_ERROR_ATTR_READONLY) << std::hex << attribute;
  }
  // The base Object supports no timeout attribute, so both set and get fail and log the attribute
  // number in hex.
  EXPECT_EQ(object_.setAttribute(VI_ATTR_TMO_VALUE, 1), VI_ERROR_NSUP_ATTR);
  EXPECT_TRUE(coretest::endsWith(coretest::lastEventLogLine(), "Object::setAttribute (0x3fff001a)"))
      << coretest::lastEventLogLine();
  ViUInt32 value = 0;
  EXPECT_EQ(object_.getAttribute(VI_ATTR_TMO_VALUE, &value), VI_ERROR_NSUP_ATTR);
  EXPECT_TRUE(
      coretest::endsWith(coretest::lastEventLogLine(), "Object::getAttribute: (0x3fff001a)"))
      << coretest::lastEventLogLine();
}

}  // namespace
