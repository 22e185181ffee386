// Writes large sample system trees for the benchmarks: DIR/etc with passwd,
// shadow, group, gshadow, subuid, subgid and login.defs, and DIR/var/mail.
//
// Accounts are user0000000 .. with uid and gid 100000 + i, each with a
// private group of the same name and id. The shared groups team00000 ..
// have gid 50000 + g and a fixed number of members spread over all
// accounts. The account chosen for deletion (the one in the middle) is also
// listed in a chosen number of shared groups spread over the file (every
// group when there are fewer), and their gshadow lines name it as
// administrator, so a deletion touches every file.
//
// With a member limit the tree is what a site with MAX_MEMBERS_PER_GROUP
// set keeps: login.defs holds the setting and every /etc/group line holds
// at most that many members, a larger group being written as consecutive
// lines with the same name, password and gid. /etc/gshadow is never split.
#ifndef TARNIX_BENCH_GEN_TREE_H
#define TARNIX_BENCH_GEN_TREE_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

struct tree_shape {
  long accounts;
  long groups;              // shared groups, besides one private per account
  long members_per_group;   // at most `accounts`
  long target_groups = 16;  // shared groups that list the deleted account
  long max_members = 0;     // MAX_MEMBERS_PER_GROUP; 0 writes no limit
};

// The generator's default shape at a size: a tenth as many shared groups as
// accounts, 20 members each, and the deleted account in one shared group
// per thousand accounts (at least one). At 100,000 accounts that is 10,000
// groups, the account in 100 of them, about 30 MiB in the six files.
inline tree_shape default_shape(long accounts) {
  return {.accounts = accounts,
          .groups = accounts / 10,
          .members_per_group = 20,
          .target_groups = accounts / 1000 > 0 ? accounts / 1000 : 1,
          .max_members = 0};
}

inline std::string sample_user_name(long index) {
  char name[32];
  snprintf(name, sizeof name, "user%07ld", index);
  return name;
}

// The account a benchmark deletes from a tree of that shape.
inline std::string sample_target(const tree_shape& shape) {
  return sample_user_name(shape.accounts / 2);
}

namespace gen_tree_detail {

inline bool make_dir(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

inline FILE* create(const std::string& path) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) perror(path.c_str());
  return out;
}

inline bool finish(FILE* out, const std::string& path) {
  if (ferror(out) != 0 || fclose(out) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}

// Whether shared group g lists the target.
inline bool lists_target(const tree_shape& shape, long g) {
  long stride = shape.target_groups > 0 ? shape.groups / shape.target_groups
                                        : shape.groups + 1;
  return stride <= 1 || (g % stride == 0 && g / stride < shape.target_groups);
}

// The members of shared group g: distinct accounts spread by a stride that
// is prime to most sizes, plus the target where lists_target says.
inline std::vector<std::string> members_of(const tree_shape& shape, long g) {
  long count = shape.members_per_group < shape.accounts
                   ? shape.members_per_group
                   : shape.accounts;
  long target = shape.accounts / 2;
  std::vector<std::string> members;
  for (long j = 0; j < count; ++j) {
    long index = (g * 7919 + j * 104729) % shape.accounts;
    if (index == target) continue;
    members.push_back(sample_user_name(index));
  }
  if (lists_target(shape, g)) members.push_back(sample_user_name(target));
  return members;
}

// Writes members [begin, end) as a comma-separated list.
inline void write_list(FILE* out, const std::vector<std::string>& members,
                       size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    fprintf(out, "%s%s", i == begin ? "" : ",", members[i].c_str());
  }
}

}  // namespace gen_tree_detail

// Writes the tree; false after printing why it could not.
inline bool write_sample_tree(const std::string& dir, const tree_shape& shape) {
  using namespace gen_tree_detail;
  std::string etc = dir + "/etc";
  if (!make_dir(dir) || !make_dir(etc) || !make_dir(dir + "/var") ||
      !make_dir(dir + "/var/mail")) {
    perror(dir.c_str());
    return false;
  }
  struct output {
    const char* name;
    FILE* stream;
  } files[] = {{"passwd", nullptr},    {"shadow", nullptr}, {"group", nullptr},
               {"gshadow", nullptr},   {"subuid", nullptr}, {"subgid", nullptr},
               {"login.defs", nullptr}};
  for (output& file : files) {
    file.stream = create(etc + "/" + file.name);
    if (file.stream == nullptr) {
      for (output& opened : files) {
        if (opened.stream != nullptr) fclose(opened.stream);
      }
      return false;
    }
  }
  FILE* passwd = files[0].stream;
  FILE* shadow = files[1].stream;
  FILE* group = files[2].stream;
  FILE* gshadow = files[3].stream;
  FILE* subuid = files[4].stream;
  FILE* subgid = files[5].stream;

  fputs("root:x:0:0:root:/root:/bin/bash\n", passwd);
  fputs("root:*:19700:0:99999:7:::\n", shadow);
  fputs("root:x:0:\n", group);
  fputs("root:*::\n", gshadow);
  for (long i = 0; i < shape.accounts; ++i) {
    std::string name = sample_user_name(i);
    long id = 100000 + i;
    fprintf(passwd, "%s:x:%ld:%ld:Sample User %ld:/home/%s:/bin/bash\n",
            name.c_str(), id, id, i, name.c_str());
    fprintf(shadow,
            "%s:$6$%08lx$KfH3r2zq8cVtNw1pXyLmQe7GbDsA9uJoRiTnYhWk5Z0F4vCxPl"
            "6MgSdEaBqU3t.:19700:0:99999:7:::\n",
            name.c_str(),
            (static_cast<unsigned long>(i) * 2654435761UL) & 0xffffffffUL);
    fprintf(group, "%s:x:%ld:\n", name.c_str(), id);
    fprintf(gshadow, "%s:!::\n", name.c_str());
    // 40000 ids each keeps 100,000 accounts inside the 32-bit id space.
    fprintf(subuid, "%s:%ld:40000\n", name.c_str(), 200000 + i * 40000);
    fprintf(subgid, "%s:%ld:40000\n", name.c_str(), 200000 + i * 40000);
  }
  for (long g = 0; g < shape.groups; ++g) {
    std::vector<std::string> members = members_of(shape, g);
    size_t limit = shape.max_members > 0
                       ? static_cast<size_t>(shape.max_members)
                       : members.size();
    size_t begin = 0;
    do {
      size_t end = std::min(members.size(), begin + limit);
      fprintf(group, "team%05ld:x:%ld:", g, 50000 + g);
      write_list(group, members, begin, end);
      fputc('\n', group);
      begin = end;
    } while (begin < members.size());
    fprintf(gshadow, "team%05ld:!:%s:", g,
            lists_target(shape, g) ? sample_target(shape).c_str() : "");
    write_list(gshadow, members, 0, members.size());
    fputc('\n', gshadow);
  }
  fputs("MAIL_DIR /var/mail\nUSERGROUPS_ENAB yes\n", files[6].stream);
  if (shape.max_members > 0) {
    fprintf(files[6].stream, "MAX_MEMBERS_PER_GROUP %ld\n", shape.max_members);
  }

  bool good = true;
  for (output& file : files) {
    good = finish(file.stream, etc + "/" + file.name) && good;
  }
  return good;
}

#endif  // TARNIX_BENCH_GEN_TREE_H
