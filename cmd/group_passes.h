// Taking the deleted user out of every group, in memory: the member lists
// of /etc/group, the private group that bears the user's name, and the
// member and administrator lists of /etc/gshadow.
#ifndef TARNIX_CMD_GROUP_PASSES_H
#define TARNIX_CMD_GROUP_PASSES_H

// The user's name out of every group and gshadow list, and the private
// group under USERGROUPS_ENAB. Runs on the databases that the command has
// locked and opened, after the user's own records are gone. A record that
// cannot be copied, or a look-up that runs out of memory, ends the process
// with STATUS_NO_MEMORY, one that cannot be updated with
// STATUS_GROUP_FILES, both at once; a private group that cannot be removed
// leaves through bail_out.
void remove_from_groups();

#endif  // TARNIX_CMD_GROUP_PASSES_H
