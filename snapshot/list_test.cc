/*
 * Checks that finding the ends, appending and unlinking give the right node and keep both link
 * directions in step. The three-node fixture builds its list with ListAppend itself, so a change
 * there affects the tests of the other functions too. Lone nodes and pairs cover the cases where a
 * neighbour is missing. The nodes are plain local objects, so nothing has to be released.
 */
#include "snapshot/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three nodes linked as a list, in the order 0, 1, 2.
struct ThreeNodes {
  // The links point into this array, so a copy of the struct would still lead to the nodes of the
  // original.
  List nodes[3];

  ThreeNodes() {
    ListAppend(&nodes[0], &nodes[1]);
    // Also goes through node 0, so it relies on ListAppend walking on to node 1 before linking.
    ListAppend(&nodes[0], &nodes[2]);
  }

  // The index of `node`, or -1 for null and for a node that is not one of the three.
  int IndexOf(const List* node) const {
    for (int i = 0; i < 3; ++i) {
      if (node == &nodes[i]) {
        return i;
      }
    }
    return -1;
  }

  // The indices along the next links from `first`, checking every prev link on the way.
  std::string Walk(List* first) const {
    std::string order;
    const List* previous = nullptr;
    for (const List* node = first; node != nullptr; node = node->next) {
      // The first node must have a null prev, as `previous` starts null. The check also ends the
      // walk on a cycle: a node reached again comes from a second predecessor, and its prev cannot
      // match both.
      if (node->prev != previous) {
        return order + " (broken prev link)";
      }
      order += std::to_string(IndexOf(node));
      previous = node;
    }
    return order;
  }
};

TEST(ListTest, FirstAndLastFromEveryNode) {
  ThreeNodes list;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ListFirst(&list.nodes[i]), &list.nodes[0]) << "from node " << i;
    EXPECT_EQ(ListLast(&list.nodes[i]), &list.nodes[2]) << "from node " << i;
  }
}

TEST(ListTest, FirstAndLastOfALoneNodeIsTheNode) {
  List alone;
  EXPECT_EQ(ListFirst(&alone), &alone);
  EXPECT_EQ(ListLast(&alone), &alone);
}

TEST(ListTest, AppendThroughAnyNodeAddsAtTheEnd) {
  for (int through = 0; through < 3; ++through) {
    ThreeNodes list;
    List added;
    ListAppend(&list.nodes[through], &added);
    EXPECT_EQ(list.nodes[2].next, &added) << "appended through node " << through;
    EXPECT_EQ(added.prev, &list.nodes[2]) << "appended through node " << through;
    EXPECT_EQ(added.next, nullptr) << "appended through node " << through;
    EXPECT_EQ(ListLast(&list.nodes[0]), &added) << "appended through node " << through;
  }
}

TEST(ListTest, AppendToALoneNodeMakesAPair) {
  List first;
  List second;
  ListAppend(&first, &second);
  EXPECT_EQ(first.prev, nullptr);
  EXPECT_EQ(first.next, &second);
  EXPECT_EQ(second.prev, &first);
  EXPECT_EQ(second.next, nullptr);
}

TEST(ListTest, UnlinkReturnsPredecessorElseSuccessorAndRelinksNeighbours) {
  static const struct {
    const char* name;
    int unlinked;
    int result;  // index of the node returned
    const char* remaining;
  } cases[] = {
      {"first", 0, 1, "12"},
      {"middle", 1, 0, "02"},
      {"last", 2, 1, "01"},
  };
  for (const auto& c : cases) {
    ThreeNodes list;
    List* result = ListUnlink(&list.nodes[c.unlinked]);
    EXPECT_EQ(list.IndexOf(result), c.result) << c.name;
    EXPECT_EQ(list.nodes[c.unlinked].next, nullptr) << c.name;
    EXPECT_EQ(list.nodes[c.unlinked].prev, nullptr) << c.name;
    // The result may be any remaining node, hence the rewind: unlinking node 2 returns node 1, and
    // the walk from node 0 gives "01".
    EXPECT_EQ(list.Walk(ListFirst(result)), c.remaining) << c.name;
  }
}

TEST(ListTest, UnlinkOfALoneNodeReturnsNullAndKeepsNullLinks) {
  List alone;
  EXPECT_EQ(ListUnlink(&alone), nullptr);
  EXPECT_EQ(alone.next, nullptr);
  EXPECT_EQ(alone.prev, nullptr);
}

TEST(ListTest, UnlinkOfOneOfTwoLeavesTheOtherAlone) {
  static const struct {
    const char* name;
    int unlinked;
  } cases[] = {{"first of two", 0}, {"second of two", 1}};
  for (const auto& c : cases) {
    List nodes[2];
    ListAppend(&nodes[0], &nodes[1]);
    // Index 1 - 0 is the successor, 1 - 1 the predecessor; either way the only node left must be
    // returned.
    List* other = &nodes[1 - c.unlinked];
    EXPECT_EQ(ListUnlink(&nodes[c.unlinked]), other) << c.name;
    EXPECT_EQ(other->next, nullptr) << c.name;
    EXPECT_EQ(other->prev, nullptr) << c.name;
  }
}

}  // namespace
