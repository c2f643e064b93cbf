#include "handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using cvplat::HandleObject;

constexpr uintptr_t kSlotMask = (uintptr_t(1) << 18) - 1;

uintptr_t slotOf(HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) >> 2) & kSlotMask; }

HANDLE make() { return cvplat::registerHandle(new HandleObject(HandleObject::Kind::Event)); }

// Open and close many times with a few handles held throughout: the values
// never repeat, a closed one never finds the object that took its slot, and
// the slots stay on the first page instead of walking through all of them.
TEST(HandleTable, CyclesReuseSlotsButNotValues) {
  std::vector<HANDLE> held;
  for (int i = 0; i < 20; ++i) held.push_back(make());
  std::set<HANDLE> values;
  std::set<uintptr_t> slots;
  std::vector<HANDLE> closed;
  for (int cycle = 0; cycle < 20000; ++cycle) {
    HANDLE h = make();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(values.insert(h).second) << "value handed out twice at cycle " << cycle;
    slots.insert(slotOf(h));
    ASSERT_TRUE(CloseHandle(h));
    if (cycle % 97 == 0) closed.push_back(h);
  }
  EXPECT_LT(*slots.rbegin(), 1024u);
  for (HANDLE stale : closed) {
    SetLastError(0);
    EXPECT_EQ(cvplat::lookupHandle(stale), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(stale));
  }
  for (HANDLE h : held) EXPECT_TRUE(CloseHandle(h));
}

// A slot freed just now comes back only after half a page of other handles.
TEST(HandleTable, FreedSlotWaitsItsTurn) {
  HANDLE first = make();
  uintptr_t slot = slotOf(first);
  ASSERT_TRUE(CloseHandle(first));
  int registrations = 0;
  HANDLE again = nullptr;
  std::vector<HANDLE> stale;
  while (registrations < 5000) {
    HANDLE h = make();
    ++registrations;
    if (slotOf(h) == slot) {
      again = h;
      break;
    }
    ASSERT_TRUE(CloseHandle(h));
  }
  ASSERT_NE(again, nullptr);
  EXPECT_GE(registrations, 512);
  EXPECT_NE(again, first);
  EXPECT_EQ(cvplat::lookupHandle(first), nullptr);
  EXPECT_NE(cvplat::lookupHandle(again), nullptr);
  // Closing through the stale value leaves the new object alone.
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_NE(cvplat::lookupHandle(again), nullptr);
  EXPECT_TRUE(CloseHandle(again));
}

// Many live handles at once take new pages; each finds its own object.
TEST(HandleTable, ManyLiveHandlesGrowTheTable) {
  std::vector<std::pair<HANDLE, HandleObject*>> live;
  for (int i = 0; i < 5000; ++i) {
    auto* object = new HandleObject(HandleObject::Kind::Mutex);
    HANDLE h = cvplat::registerHandle(object);
    ASSERT_NE(h, nullptr);
    live.emplace_back(h, object);
  }
  std::set<uintptr_t> slots;
  for (auto& [h, object] : live) {
    EXPECT_EQ(cvplat::lookupHandle(h), object);
    EXPECT_EQ(cvplat::lookupHandle(h, HandleObject::Kind::Mutex), object);
    EXPECT_EQ(cvplat::lookupHandle(h, HandleObject::Kind::Event), nullptr);
    slots.insert(slotOf(h));
  }
  EXPECT_EQ(slots.size(), live.size());
  for (auto& entry : live) EXPECT_TRUE(CloseHandle(entry.first));
}

TEST(HandleTable, ForgedValuesNameNothing) {
  HANDLE h = make();
  auto value = reinterpret_cast<uintptr_t>(h);
  const struct {
    const char* what;
    uintptr_t value;
  } cases[] = {
      {"null", 0},
      {"misaligned", value | 1},
      {"another generation", value + (uintptr_t(1) << 20)},
      {"beyond every generation", uintptr_t(1) << 31},
      {"a page never allocated", uintptr_t(200) << 12},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(cvplat::lookupHandle(reinterpret_cast<HANDLE>(c.value)), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(cvplat::unregisterHandle(reinterpret_cast<HANDLE>(c.value)), nullptr) << c.what;
  }
  EXPECT_NE(cvplat::lookupHandle(h), nullptr);
  EXPECT_TRUE(CloseHandle(h));
}


// Threads open, look up and close at once while others look up values just
// closed: a live value finds its own object, a stale one nothing, even while
// its slot is handed to another thread's object.
TEST(HandleTable, StaleValuesFindNothingWhileOthersReuseTheirSlots) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<uintptr_t> recentlyClosed[kThreads] = {};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto* object = new HandleObject(HandleObject::Kind::Event);
        HANDLE h = cvplat::registerHandle(object);
        if (!h || cvplat::lookupHandle(h) != object) ++wrong;
        uintptr_t other = recentlyClosed[(t + 1) % kThreads].load();
        HandleObject* found = cvplat::lookupHandle(reinterpret_cast<HANDLE>(other));
        // A stale value may name only an object of this thread's making,
        // which would mean its slot and generation came round: never here.
        if (other && found) ++wrong;
        if (!CloseHandle(h)) ++wrong;
        recentlyClosed[t].store(reinterpret_cast<uintptr_t>(h));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
