/*
 * Follows and rewrites the links between nodes; nothing is allocated or released, and reaching
 * either end takes a walk over the nodes between.
 */
#include "snapshot/list.h"

List* ListFirst(List* node) {
  while (node->prev != nullptr) {
    node = node->prev;
  }
  return node;
}

List* ListLast(List* node) {
  while (node->next != nullptr) {
    node = node->next;
  }
  return node;
}

void ListAppend(List* list, List* node) {
  List* last = ListLast(list);
  last->next = node;
  node->prev = last;
}

List* ListUnlink(List* node) {
  // Chosen before the links change, because both are null by the end.
  List* result = node->prev != nullptr ? node->prev : node->next;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
  return result;
}
