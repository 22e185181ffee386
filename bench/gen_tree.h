// Writes large sample system trees for the benchmarks: DIR/etc with passwd,
// shadow, group, gshadow, subuid, subgid and login.defs, and DIR/var/mail.
//
// Accounts are user0000000 .. with uid and gid 100000 + i, each with a
// private group of the same name and id. The shared groups team00000 ..
// have gid 50000 + g and a fixed number of members spread over all
// accounts. The account chosen for deletion (the one in the middle) is also
// listed in 16 shared groups spread over the file (every group when there
// are fewer), and their gshadow lines name it as administrator, so a
// deletion touches every file and its share of group edits does not grow
// with the size of the tree.
#ifndef TARNIX_BENCH_GEN_TREE_H
#define TARNIX_BENCH_GEN_TREE_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

struct tree_shape {
  long accounts;
  long groups;             // shared groups, besides one private per account
  long members_per_group;  // at most `accounts`
};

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

constexpr long kTargetGroups = 16;

// Whether shared group g lists the target.
inline bool lists_target(const tree_shape& shape, long g) {
  long stride = shape.groups / kTargetGroups;
  return stride <= 1 || (g % stride == 0 && g / stride < kTargetGroups);
}

// The member list of shared group g: distinct accounts spread by a stride
// that is prime to most sizes, plus the target where lists_target says.
inline void write_members(FILE* out, const tree_shape& shape, long g) {
  long count = shape.members_per_group < shape.accounts
                   ? shape.members_per_group
                   : shape.accounts;
  long target = shape.accounts / 2;
  bool first = true;
  for (long j = 0; j < count; ++j) {
    long index = (g * 7919 + j * 104729) % shape.accounts;
    if (index == target) continue;
    fprintf(out, "%s%s", first ? "" : ",", sample_user_name(index).c_str());
    first = false;
  }
  if (lists_target(shape, g)) {
    fprintf(out, "%s%s", first ? "" : ",", sample_user_name(target).c_str());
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
  } files[] = {{"passwd", nullptr}, {"shadow", nullptr},
               {"group", nullptr},  {"gshadow", nullptr},
               {"subuid", nullptr}, {"subgid", nullptr},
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
            name.c_str(), (static_cast<unsigned long>(i) * 2654435761UL) & 0xffffffffUL);
    fprintf(group, "%s:x:%ld:\n", name.c_str(), id);
    fprintf(gshadow, "%s:!::\n", name.c_str());
    // 40000 ids each keeps 100,000 accounts inside the 32-bit id space.
    fprintf(subuid, "%s:%ld:40000\n", name.c_str(), 200000 + i * 40000);
    fprintf(subgid, "%s:%ld:40000\n", name.c_str(), 200000 + i * 40000);
  }
  for (long g = 0; g < shape.groups; ++g) {
    fprintf(group, "team%05ld:x:%ld:", g, 50000 + g);
    write_members(group, shape, g);
    fputc('\n', group);
    fprintf(gshadow, "team%05ld:!:%s:", g,
            lists_target(shape, g) ? sample_target(shape).c_str() : "");
    write_members(gshadow, shape, g);
    fputc('\n', gshadow);
  }
  fputs("MAIL_DIR /var/mail\nUSERGROUPS_ENAB yes\n", files[6].stream);

  bool good = true;
  for (output& file : files) {
    good = finish(file.stream, etc + "/" + file.name) && good;
  }
  return good;
}

#endif  // TARNIX_BENCH_GEN_TREE_H
