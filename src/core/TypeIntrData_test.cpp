/*
 * Checks TypeIntrData::dump output for combinations of mechanism bits and attached queues. A
 * wrapped Queue verifies that contexts print oldest first and that the Head and Tail lines show
 * putIndex and getIndex. One record is reused across cases by swapping raw queue pointers. A
 * second test checks an empty queue at a deeper starting indent.
 */
#include "core/TypeIntrData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Context.h"
#include "core/core_test_util.h"

namespace {

// Registered at static initialization, so the shared logging environment is set up before any test
// here runs.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// Smallest concrete Context: only duplicate is overridden, so its dump prints the inherited
// address and parent lines that address and parent rebuild.
class PlainContext : public Context {
 public:
  Context* duplicate() override { return new PlainContext; }
};

std::string address(const Context* c) { return "Address:  " + coretest::ptr(c); }
std::string parent() { return "Parent = " + coretest::ptr(nullptr); }

TEST(TypeIntrDataDumpTest, MechanismsThenEachQueueOldestFirst) {
  // A queue of 3 that has wrapped: put a, b, c, took a and b, put d; holds c, d.
  auto* queued = new Queue(3);
  PlainContext* held[4];
  for (auto& c : held) c = new PlainContext;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queued->put(held[i]), VI_SUCCESS);
  // Taking a and b moves getIndex to 2, so d lands in slot 0 and putIndex becomes 1; the Head and
  // Tail lines therefore expect 1 and 2.
  for (int i = 0; i < 2; ++i) {
    Context* taken = nullptr;
    ASSERT_EQ(queued->get(&taken), VI_SUCCESS);
    delete taken;
  }
  ASSERT_EQ(queued->put(held[3]), VI_SUCCESS);
  auto* suspended = new Queue(5);
  auto* waiting = new PlainContext;
  ASSERT_EQ(suspended->put(waiting), VI_SUCCESS);

  struct Case {
    const char* what;
    ViUInt16 mechanisms;
    bool withQueue;
    bool withSuspended;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, false, false, {"Disabled"}},
      {"handler only", VI_HNDLR, false, false, {"Mechanisms: VI_HNDLR "}},
      {"queue and handler",
       VI_QUEUE | VI_HNDLR,
       true,
       false,
       {"Mechanisms: VI_QUEUE VI_HNDLR ", "Queued Contexts",
        "   Number of Elements = 2, Max Size = 3", "   Head Pointer = 1, Tail Pointer = 2",
        "   " + address(held[2]), "   " + parent(), "   " + address(held[3]), "   " + parent()}},
      // Disabled again: the queues and what they hold stay.
      {"disabled with both queues",
       0,
       true,
       true,
       {"Disabled", "Queued Contexts", "   Number of Elements = 2, Max Size = 3",
        "   Head Pointer = 1, Tail Pointer = 2", "   " + address(held[2]), "   " + parent(),
        "   " + address(held[3]), "   " + parent(), "Suspended Handler Contexts",
        "   Number of Elements = 1, Max Size = 5", "   Head Pointer = 1, Tail Pointer = 0",
        "   " + address(waiting), "   " + parent()}},
      {"queue bit before its queue exists",
       VI_QUEUE | VI_SUSPEND_HNDLR,
       false,
       true,
       {"Mechanisms: VI_QUEUE VI_SUSPEND_HNDLR ", "Suspended Handler Contexts",
        "   Number of Elements = 1, Max Size = 5", "   Head Pointer = 1, Tail Pointer = 0",
        "   " + address(waiting), "   " + parent()}},
  };
  // The queues are lent by raw pointer, so each case can attach or detach them without copying or
  // freeing anything.
  TypeIntrData data;
  for (const Case& c : cases) {
    data.mechanisms = c.mechanisms;
    data.queue = c.withQueue ? queued : nullptr;
    data.suspendQueue = c.withSuspended ? suspended : nullptr;
    EXPECT_EQ(coretest::dumpLines([&](DumpDev* dev) { data.dump(dev); }), c.lines) << c.what;
  }
  // Reattaching both hands the queues to data's destructor, which deletes them along with c, d and
  // waiting, which they still hold.
  data.queue = queued;
  data.suspendQueue = suspended;
}

TEST(TypeIntrDataDumpTest, EmptyQueueAndNestedLevels) {
  // Capacity 50 with nothing put: the element loop runs zero times, so only the two counter lines
  // appear, each carrying the six-space indent passed to dumpLines.
  Queue empty(50);
  EXPECT_EQ(coretest::dumpLines([&](DumpDev* dev) { empty.dump(dev); }, 6),
            (std::vector<std::string>{"      Number of Elements = 0, Max Size = 50",
                                      "      Head Pointer = 0, Tail Pointer = 0"}));
}

}  // namespace
