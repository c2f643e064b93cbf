/*
 * Tests the list through its public calls. It checks the order Insert and InsertFirst build, that
 * an uncached tail is found again, what Delete does to contents, cursor and count, and that copies
 * share nodes until the last one goes.
 */
#include "core/List.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Walks with First/Next and collects the ints the items point to; it moves the list's own cursor
// as it goes.
std::vector<int> items(List& list) {
  std::vector<int> out;
  for (void* item = list.First(); item; item = list.Next()) out.push_back(*static_cast<int*>(item));
  return out;
}

int values[6] = {0, 1, 2, 3, 4, 5};

TEST(ListTest, InsertAppendsAndInsertFirstPushes) {
  List list;
  EXPECT_EQ(list.Insert(&values[1]), 0);
  EXPECT_EQ(list.Insert(&values[2]), 0);
  EXPECT_EQ(list.InsertFirst(&values[0]), 0);
  EXPECT_EQ(list.Insert(&values[3]), 0);
  EXPECT_EQ(items(list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(list.Count(), 4u);
}

// An InsertFirst into an empty list leaves no cached tail; the next Insert finds it.
TEST(ListTest, TailIsFoundAgainWhenNotCached) {
  List list;
  list.InsertFirst(&values[1]);
  list.InsertFirst(&values[0]);
  list.Insert(&values[2]);
  EXPECT_EQ(items(list), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.Delete(&values[2]), 0);
  EXPECT_EQ(list.tail, nullptr);
  list.Insert(&values[3]);
  EXPECT_EQ(items(list), (std::vector<int>{0, 1, 3}));
}

TEST(ListTest, DeleteRemovesTheFirstMatchAndMovesACursorOnIt) {
  struct Case {
    int cursorOn;  // index of the item under the cursor
    int remove;
    std::vector<int> left;
    void* cursorAfter;
  };
  // Each case starts from items 0..3, puts the cursor on cursorOn and removes one item. For
  // example, {1, 1} moves the cursor from 1 to 2 and leaves 0, 2, 3. The following Insert of 5
  // checks that the tail is still right, or is found again after the tail was removed.
  for (const Case& c : std::vector<Case>{{1, 1, {0, 2, 3}, &values[2]},
                                         {3, 3, {0, 1, 2}, nullptr},
                                         {0, 0, {1, 2, 3}, &values[1]},
                                         {0, 2, {0, 1, 3}, &values[0]}}) {
    List list;
    for (int i = 0; i < 4; ++i) list.Insert(&values[i]);
    list.First();
    for (int i = 0; i < c.cursorOn; ++i) list.Next();
    EXPECT_EQ(list.Delete(&values[c.remove]), 0);
    EXPECT_EQ(list.Current(), c.cursorAfter) << c.remove;
    EXPECT_EQ(items(list), c.left) << c.remove;
    EXPECT_EQ(list.Count(), 3u);
    list.Insert(&values[5]);
    std::vector<int> expected = c.left;
    expected.push_back(5);
    EXPECT_EQ(items(list), expected) << c.remove;
  }
  // With two equal pointers, Delete removes only the first; an item not in the list returns 1 and
  // leaves the count unchanged.
  List list;
  list.Insert(&values[1]);
  list.Insert(&values[1]);
  EXPECT_EQ(list.Delete(&values[1]), 0);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Delete(&values[4]), 1);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(ListTest, CopiesShareNodesUntilTheLastGoes) {
  auto* original = new List;
  original->Insert(&values[1]);
  original->Insert(&values[2]);
  {
    List copy(*original);
    EXPECT_EQ(*copy.refCount, 2);
    EXPECT_EQ(copy.head, original->head);
    EXPECT_EQ(items(copy), (std::vector<int>{1, 2}));
  }
  // The inner copy's destructor dropped the shared count from 2 to 1 without freeing any node.
  EXPECT_EQ(*original->refCount, 1);
  EXPECT_EQ(items(*original), (std::vector<int>{1, 2}));
  auto* copy = new List(*original);
  // This drops the count to 1, so the copy is now the last sharer and owns the nodes.
  delete original;
  // The nodes outlive the list they were made in.
  EXPECT_EQ(items(*copy), (std::vector<int>{1, 2}));
  delete copy;
}

}  // namespace
