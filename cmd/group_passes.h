// Taking the deleted user out of every group, in memory: the member lists
// of /etc/group, the private group that bears the user's name, and the
// member and administrator lists of /etc/gshadow.
#ifndef TARNIX_CMD_GROUP_PASSES_H
#define TARNIX_CMD_GROUP_PASSES_H

// The user's name out of every group and gshadow list, and the private
// group under USERGROUPS_ENAB. Runs on the databases that the command has
// locked and opened, after the user's own records are gone. Memory running
// out (a record that cannot be copied, a look-up or an update) ends the run
// with STATUS_NO_MEMORY, releasing the locks as bail_out does; a record
// that cannot be updated for another reason ends it with
// STATUS_GROUP_FILES at once, releasing nothing; a private group that
// cannot be removed leaves through bail_out.
void remove_from_groups();

#endif  // TARNIX_CMD_GROUP_PASSES_H
