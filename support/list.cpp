#include "support/list.h"

#include <stddef.h>
#include <string.h>

#include "support/report.h"

bool is_on_list(const char* const* list, const char* member) {
  // A null list or member is a programming error.
  TARNIX_ASSERT(NULL != member);
  TARNIX_ASSERT(NULL != list);
  for (; *list != nullptr; ++list) {
    if (strcmp(*list, member) == 0) return true;
  }
  return false;
}

member_list del_list(member_list list, const char* member) {
  TARNIX_ASSERT(NULL != member);
  TARNIX_ASSERT(NULL != list);
  if (list[0] == nullptr) return list;

  size_t total = 0;
  size_t kept = 0;
  for (; list[total] != nullptr; ++total) {
    if (strcmp(list[total], member) != 0) ++kept;
  }
  if (kept == total) return list;

  // The new array shares the texts; the old array and the removed texts
  // stay with the caller.
  member_list result =
      static_cast<member_list>(alloc_or_die((kept + 1) * sizeof(char*)));
  size_t out = 0;
  for (size_t i = 0; i < total; ++i) {
    if (strcmp(list[i], member) != 0) result[out++] = list[i];
  }
  result[out] = nullptr;
  return result;
}
