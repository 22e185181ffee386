// Drives the engine from a separate process, for the tests that need many
// real lockers or a system-call fault injector around one write-back.
//
//   lock_driver append PATH NAME GO_FD
//     Waits until GO_FD reaches end of file (so that many drivers start
//     together), takes the lock of PATH (retrying one attempt at a time for
//     up to a minute), adds the record NAME:<pid>, writes the file back and
//     unlocks. While it holds the lock it owns PATH.inside, created
//     exclusively: a second holder would find it and fail.
//   lock_driver writeback PATH
//     Locks PATH, removes the record "b", changes "a" to "a:new", writes back
//     and unlocks.
//
// Exit status: 0 done; 2 lock not taken; 3 another process held the lock at
// the same time; 4 open failed; 5 edit failed; 6 write-back failed; 64 usage.
// Neither mode talks to the name-service caches.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "tests/commonio_testing.h"

namespace {

void pause_briefly() {
  struct timespec pause = {0, 200000 + (rand() % 2000) * 1000L};
  nanosleep(&pause, nullptr);
}

int lock_with_retries(account_db* db) {
  time_t deadline = time(nullptr) + 60;
  while (!db_lock_nowait(db, false)) {
    if (time(nullptr) > deadline) return 0;
    pause_briefly();
  }
  return 1;
}

int unlock_quietly(account_db* db) {
  caches_need_flush = false;
  return db_unlock(db);
}

int append_mode(const char* path, const char* name, int go_fd) {
  char ignored;
  while (read(go_fd, &ignored, 1) > 0) {
  }
  close(go_fd);
  srand(static_cast<unsigned>(getpid()));

  account_db db = kv::make_db(path);
  if (!lock_with_retries(&db)) {
    perror("lock");
    return 2;
  }
  std::string inside = std::string(path) + ".inside";
  int marker = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (marker < 0) {
    perror(inside.c_str());
    return 3;
  }
  close(marker);

  int status = 0;
  std::string value = std::to_string(getpid());
  kv::record record{const_cast<char*>(name), value.data()};
  if (!db_open(&db, O_CREAT | O_RDWR)) {
    perror("open");
    status = 4;
  } else if (!db_append(&db, &record)) {
    perror("append");
    status = 5;
  } else if (!db_close(&db)) {
    perror("close");
    status = 6;
  }
  unlink(inside.c_str());
  unlock_quietly(&db);
  return status;
}

int writeback_mode(const char* path) {
  account_db db = kv::make_db(path);
  if (!db_lock_nowait(&db, true)) return 2;
  int status = 0;
  kv::record changed{const_cast<char*>("a"), const_cast<char*>("new")};
  if (!db_open(&db, O_RDWR)) {
    status = 4;
  } else if (!db_remove(&db, "b") || !db_update(&db, &changed)) {
    status = 5;
  } else if (!db_close(&db)) {
    status = 6;
  }
  unlock_quietly(&db);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "append") == 0)
    return append_mode(argv[2], argv[3], atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "writeback") == 0)
    return writeback_mode(argv[2]);
  fprintf(stderr,
          "usage: lock_driver append PATH NAME GO_FD | writeback PATH\n");
  return 64;
}
