// Taking the deleted user out of every group: the member lists of
// /etc/group, the private group that bears the user's name (under
// USERGROUPS_ENAB), and the member and administrator lists of /etc/gshadow.
// Records are never edited where the database keeps them: each change is
// made on a deep copy that the database's update operation copies again.
#include "cmd/group_passes.h"

#include <errno.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "cmd/run_state.h"
#include "support/list.h"
#include "support/logindefs.h"
#include "support/report.h"
#include "support/rootprefix.h"

namespace {

// del_list hands back a new array (sharing the texts) only when it removed
// something; the copy's own array and texts go with the copy.
void release_trimmed_list(member_list trimmed, member_list original) {
  if (trimmed != original) free(trimmed);
}

// Releases a copy whose member list was trimmed from `members`.
void release_group_copy(struct group* copy, member_list members) {
  release_trimmed_list(copy->gr_mem, members);
  copy->gr_mem = members;
  free_group(copy);
}

// Releases a copy whose lists were trimmed from `members` and `admins`.
void release_sgrp_copy(struct sgrp* copy, member_list members,
                       member_list admins) {
  release_trimmed_list(copy->sg_mem, members);
  release_trimmed_list(copy->sg_adm, admins);
  copy->sg_mem = members;
  copy->sg_adm = admins;
  free_sgrp(copy);
}

// The next group whose line holds the user's name, or null at the end.
const struct group* next_group_naming_user() {
  errno = 0;
  const struct group* record = grdb_next_mentioning(target_name);
  if (record == nullptr) exit_if_out_of_memory();
  return record;
}

const struct sgrp* next_gshadow_naming_user() {
  errno = 0;
  const struct sgrp* record = sgdb_next_mentioning(target_name);
  if (record == nullptr) exit_if_out_of_memory();
  return record;
}

void remove_from_group_lists() {
  (void)grdb_rewind();
  const struct group* record;
  while ((record = next_group_naming_user()) != nullptr) {
    if (!is_on_list(record->gr_mem, target_name)) continue;
    struct group* copy = copy_group(record);
    if (copy == nullptr) {
      fprintf(stderr, _("%s: Out of memory. Cannot update %s.\n"), prog_name,
              grdb_name());
      bail_out(STATUS_NO_MEMORY);
    }
    member_list members = copy->gr_mem;
    copy->gr_mem = del_list(members, target_name);
    errno = 0;
    if (grdb_update(copy) == 0) {
      exit_if_out_of_memory();
      fprintf(stderr, _("%s: failed to prepare the new %s entry '%s'\n"),
              prog_name, grdb_name(), shown_text(copy->gr_name));
      release_group_copy(copy, members);
      exit(STATUS_GROUP_FILES);
    }
    audit_account_event(AUDIT_DEL_USER, "deleting user from group", target_name,
                        target_uid, 1);
    syslog_c_locale(LOG_INFO, "delete '%s' from group '%s'\n", target_name,
                    copy->gr_name);
    release_group_copy(copy, members);
  }
}

// True when some account other than the one being deleted has gid as its
// primary group. The accounts are read as they are on disk.
bool primary_group_of_another(gid_t gid) {
  pwlist_begin();
  const struct passwd* account;
  while ((account = pwlist_next()) != nullptr) {
    if (strcmp(account->pw_name, target_name) != 0 && account->pw_gid == gid) {
      pwlist_end();
      return true;
    }
  }
  pwlist_end();
  return false;
}

// Whether the group named like the user stays: it goes only when it is the
// user's primary group, has no members left and, unless -f, is no other
// account's primary group. Each refusal prints its notice; the run goes on.
bool private_group_kept(const struct group* group) {
  if (group->gr_gid != target_gid) {
    fprintf(stderr,
            _("%s: group %s not removed because it is not the primary group "
              "of user %s.\n"),
            prog_name, shown_text(group->gr_name), target_name);
    return true;
  }
  if (group->gr_mem != nullptr && group->gr_mem[0] != nullptr) {
    fprintf(stderr,
            _("%s: group %s not removed because it has other members.\n"),
            prog_name, shown_text(group->gr_name));
    return true;
  }
  if (!opt_force && primary_group_of_another(group->gr_gid)) {
    fprintf(stderr,
            _("%s: group %s is the primary group of another user and is not "
              "removed.\n"),
            prog_name, shown_text(group->gr_name));
    return true;
  }
  return false;
}

// The private group's /etc/gshadow entry, when there is one. Without one
// (a run cut short after the new gshadow file was put in place) there is
// nothing to do.
void remove_private_gshadow_entry() {
  if (!has_gshadow) return;
  errno = 0;
  if (sgdb_locate(target_name) == nullptr) {
    exit_if_out_of_memory();
    return;
  }
  errno = 0;
  if (sgdb_remove(target_name) == 0) {
    exit_if_out_of_memory();
    fprintf(stderr, _("%s: cannot remove entry '%s' from %s\n"), prog_name,
            target_name, sgdb_name());
    bail_out(STATUS_GROUP_FILES);
  }
  audit_account_event(AUDIT_DEL_GROUP, "deleting shadow group", target_name,
                      AUDIT_ID_NONE, 1);
  syslog_c_locale(LOG_INFO, "removed shadow group '%s' owned by '%s'\n",
                  target_name, target_name);
}

// Under USERGROUPS_ENAB, the group that bears the user's name, from
// /etc/group and /etc/gshadow.
void remove_private_group() {
  if (!defs_bool("USERGROUPS_ENAB")) return;
  errno = 0;
  const struct group* group = grdb_locate(target_name);
  if (group == nullptr) exit_if_out_of_memory();
  if (group == nullptr || private_group_kept(group)) return;
  errno = 0;
  if (grdb_remove(target_name) == 0) {
    exit_if_out_of_memory();
    fprintf(stderr, _("%s: cannot remove entry '%s' from %s\n"), prog_name,
            target_name, grdb_name());
    bail_out(STATUS_GROUP_FILES);
  }
  audit_account_event(AUDIT_DEL_GROUP, "deleting group", target_name,
                      AUDIT_ID_NONE, 1);
  syslog_c_locale(LOG_INFO, "removed group '%s' owned by '%s'\n", target_name,
                  target_name);
  remove_private_gshadow_entry();
}

// Independent of the /etc/group pass: a name found here is removed even
// when /etc/group did not list it.
void remove_from_gshadow_lists() {
  if (!has_gshadow) return;
  (void)sgdb_rewind();
  const struct sgrp* record;
  while ((record = next_gshadow_naming_user()) != nullptr) {
    bool member = is_on_list(record->sg_mem, target_name);
    bool admin = is_on_list(record->sg_adm, target_name);
    if (!member && !admin) continue;
    struct sgrp* copy = copy_sgrp(record);
    if (copy == nullptr) {
      fprintf(stderr, _("%s: Out of memory. Cannot update %s.\n"), prog_name,
              sgdb_name());
      bail_out(STATUS_NO_MEMORY);
    }
    member_list members = copy->sg_mem;
    member_list admins = copy->sg_adm;
    if (member) copy->sg_mem = del_list(members, target_name);
    if (admin) copy->sg_adm = del_list(admins, target_name);
    errno = 0;
    if (sgdb_update(copy) == 0) {
      exit_if_out_of_memory();
      fprintf(stderr, _("%s: failed to prepare the new %s entry '%s'\n"),
              prog_name, sgdb_name(), shown_text(copy->sg_namp));
      release_sgrp_copy(copy, members, admins);
      exit(STATUS_GROUP_FILES);
    }
    audit_account_event(AUDIT_DEL_USER, "deleting user from shadow group",
                        target_name, target_uid, 1);
    syslog_c_locale(LOG_INFO, "delete '%s' from shadow group '%s'\n",
                    target_name, copy->sg_namp);
    release_sgrp_copy(copy, members, admins);
  }
}

}  // namespace

void remove_from_groups() {
  remove_from_group_lists();
  remove_private_group();
  remove_from_gshadow_lists();
}
