// The doubly linked list that snapshots are made of.
//
// Invariants: a list's first node has a null `prev`, its last node a null `next`, and for
// every node n, n->next->prev == n. A list is handed around as a pointer to any one of its
// nodes (null for an empty list); users rewind it with ListFirst before walking `next`.
#ifndef TANDREL_SNAPSHOT_LIST_H_
#define TANDREL_SNAPSHOT_LIST_H_

// A list node. Destroying a node neither unlinks it nor touches its neighbours.
class List {
 public:
  List* next = nullptr;
  List* prev = nullptr;
};

// The first node of the list that holds `node` (not null).
List* ListFirst(List* node);

// The last node of the list that holds `node` (not null).
List* ListLast(List* node);

// Makes `node`, a new node with null links, the last node of the list that holds `list`.
void ListAppend(List* list, List* node);

// Takes `node` out of its list; both its links become null. Returns its former predecessor,
// or when it had none its former successor (null when it was alone).
List* ListUnlink(List* node);

#endif  // TANDREL_SNAPSHOT_LIST_H_
