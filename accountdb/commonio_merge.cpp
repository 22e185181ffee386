// The merge of lines of one name: the group binding keeps a group stored
// on several lines (a member limit splits long groups) as one entry, whose
// line is all of those lines joined with their newlines, so that an
// unchanged group is written back as it was read. The lines joined leave
// the list and the index through the take-out functions of the index.
//
// It relies on the lines lying in the file's buffer in file order: parts
// that follow their head there, one newline between each, are joined in
// place by growing the head's view over them; any others are joined into
// a text of the arena.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "accountdb/commonio_internal.h"
#include "support/report.h"

using engine::dangling_continuation;
using engine::entry_number;
using engine::indexed;
using engine::take_out;
using engine::take_out_at;

namespace {

// Room for the numbers of the parts of one merge, sorted, and for which of
// them were taken out in the walk of the head's chain.
struct part_scratch {
  uint32_t* sorted = nullptr;
  bool* taken_out = nullptr;
  ~part_scratch() {
    free(sorted);
    free(taken_out);
  }
  // 0 with ENOMEM.
  int reserve(size_t count) {
    sorted = static_cast<uint32_t*>(malloc(count * sizeof *sorted));
    taken_out = static_cast<bool*>(calloc(count, sizeof *taken_out));
    if (sorted == nullptr || taken_out == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    return 1;
  }
};

// Takes the parts of a merge out of the list and the index. The parts of
// the head's name follow the head in its chain: they leave it in one walk
// from the head to the last of them, instead of a walk from the chain's
// start for each, which for a name that stands many times in several
// merge sets would cost time in the square of their number.
void take_out_parts(account_db* db, db_entry* head, db_entry* const* parts,
                    size_t count, part_scratch* scratch) {
  uint32_t* sorted = scratch->sorted;
  for (size_t i = 0; i < count; ++i) sorted[i] = entry_number(db, parts[i]);
  std::sort(sorted, sorted + count);
  size_t found = 0;
  for (uint32_t* link = indexed(db, head) ? &head->namesake_number : nullptr;
       link != nullptr && *link != 0 && found < count;) {
    db_entry* e = db_entry_numbered(db, *link);
    uint32_t* at = std::lower_bound(sorted, sorted + count, *link);
    if (at == sorted + count || *at != *link) {
      link = &e->namesake_number;
      continue;
    }
    scratch->taken_out[at - sorted] = true;
    ++found;
    // The link to the part is at hand: *link becomes the next of the chain.
    take_out_at(db, e, link);
  }
  for (size_t i = 0; i < count; ++i) {
    if (!scratch->taken_out[i]) take_out(db, db_entry_numbered(db, sorted[i]));
  }
}

// Whether the lines of `parts` follow the line of `head` directly in the
// file's buffer, one newline between each.
bool lines_stand_together(const account_db* db, const db_entry* head,
                          db_entry* const* parts, size_t count) {
  const char* begin = db->state->buffer;
  const char* end = db->state->buffer + db->state->buffer_length;
  if (begin == nullptr || head->line < begin || head->line >= end) return false;
  const char* next = head->line + head->line_length;
  for (size_t i = 0; i < count; ++i) {
    if (next >= end || *next != '\n' || parts[i]->line != next + 1) {
      return false;
    }
    next = parts[i]->line + parts[i]->line_length;
  }
  return true;
}

}  // namespace

int db_merge_lines(account_db* db, db_entry* head, db_entry* const* parts,
                   size_t count) {
  if (count == 0) return 1;
  // A part whose continuation the end of the file cut off is joined as it
  // was read, without that backslash: written with a line after it, the
  // backslash would continue the joined text onto that line.
  bool cut_off = false;
  size_t length = head->line_length;
  for (size_t i = 0; i < count; ++i) {
    length += 1 + parts[i]->line_length;
    if (dangling_continuation(db, parts[i]->line, parts[i]->line_length)) {
      cut_off = true;
      --length;
    }
  }
  if (length > kMaxLineLength) {
    errno = EFBIG;
    return 0;
  }
  // Each part follows the head: merged away, it leaves the head behind.
  for (size_t i = 0; i < count; ++i) {
    TARNIX_ASSERT(parts[i]->previous_number != 0);
  }
  part_scratch scratch;
  if (!scratch.reserve(count)) return 0;
  if (!cut_off && lines_stand_together(db, head, parts, count)) {
    // The joined text is already in the buffer, from the head's first byte
    // to the last part's last; the byte after it stays what it was.
    head->line_length = static_cast<unsigned int>(length);
    take_out_parts(db, head, parts, count, &scratch);
    return 1;
  }
  auto* joined =
      static_cast<char*>(db_arena_alloc(&db->state->arena, length + 1));
  if (joined == nullptr) return 0;
  char* out = joined;
  memcpy(out, head->line, head->line_length);
  out += head->line_length;
  for (size_t i = 0; i < count; ++i) {
    size_t part_length = parts[i]->line_length;
    if (dangling_continuation(db, parts[i]->line, part_length)) --part_length;
    *out++ = '\n';
    memcpy(out, parts[i]->line, part_length);
    out += part_length;
  }
  // What followed the last part: its newline, or nothing at the end of a
  // file without a final newline.
  const db_entry* last = parts[count - 1];
  *out = last->line[last->line_length] == '\n' ? '\n' : '\0';
  head->line = joined;
  head->line_length = static_cast<unsigned int>(length);
  take_out_parts(db, head, parts, count, &scratch);
  return 1;
}
