// Null-terminated arrays of names: the member and administrator lists of
// group and gshadow records.
#ifndef TARNIX_SUPPORT_LIST_H
#define TARNIX_SUPPORT_LIST_H

using member_list = char**;

bool is_on_list(const char* const* list, const char* member);
// The list without any entry equal to member: `list` itself when there is
// nothing to remove, else a new array (from alloc_or_die) sharing the texts.
member_list del_list(member_list list, const char* member);

#endif  // TARNIX_SUPPORT_LIST_H
