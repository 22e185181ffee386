// Shared pieces of the fuzz targets: capturing what a writer produces, the
// rule by which a list survives a write and a parse, and a loud stop that
// libFuzzer records as a crash.
#ifndef TARNIX_FUZZ_FUZZ_COMMON_H
#define TARNIX_FUZZ_FUZZ_COMMON_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("fuzz check failed: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  abort();
}

// The text a writer puts on a stream, and its result. The writer is called
// with a memory stream; the text is empty when the stream could not be had.
template <typename Writer>
int capture(std::string* text, Writer writer) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) fail("open_memstream");
  int result = writer(stream);
  if (fclose(stream) != 0) fail("closing the memory stream");
  text->assign(data, size);
  free(data);
  return result;
}

// A null-terminated list (null itself is an empty list).
inline std::vector<std::string> list_of(char* const* list) {
  std::vector<std::string> out;
  for (char* const* p = list; p != nullptr && *p != nullptr; ++p)
    out.emplace_back(*p);
  return out;
}

// The list that parsing gives back after a writer joined `list` with
// commas. The parsers drop the empty text after a final comma, so a list
// that ends in an empty element comes back one element shorter; every
// other list comes back whole.
inline std::vector<std::string> after_join(std::vector<std::string> list) {
  if (!list.empty() && list.back().empty()) list.pop_back();
  return list;
}

// One line as the engine hands it to a parser: without its final newline.
inline std::string without_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The physical lines of the file, each with its newline when it has one.
inline std::vector<std::string> physical_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// Whether a physical line asks for the next one: it ends in a backslash
// directly before its newline. Only the piece just read counts, never a
// backslash left at the end of the text joined so far.
inline bool continues(const std::string& piece) {
  return piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\\\n") == 0;
}

// The lines the engine should hold, worked out from the file alone. For
// the group and gshadow files a physical line that ends in a backslash
// before its newline goes on with the next one, and the line keeps both
// characters, so that it is written back as it was read.
inline std::vector<std::string> logical_lines(const std::string& text,
                                              bool continued) {
  std::vector<std::string> physical = physical_lines(text);
  std::vector<std::string> lines;
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string line = physical[i];
    while (continued && continues(physical[i]) && i + 1 < physical.size()) {
      line += physical[++i];
    }
    lines.push_back(without_newline(line));
  }
  return lines;
}

// A line with every backslash-newline taken out: the text the parsers see.
inline std::string joined(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// The logical lines as the joining reader gives them: each backslash-newline
// at the end of a physical line is dropped and the next physical line
// follows; a continuation missing at the end of the file leaves the text
// without its backslash.
inline std::vector<std::string> joined_lines(const std::string& text) {
  std::vector<std::string> physical = physical_lines(text);
  std::vector<std::string> lines;
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string line;
    for (;;) {
      const std::string& piece = physical[i];
      if (!continues(piece)) {
        line += piece;
        break;
      }
      line.append(piece, 0, piece.size() - 2);
      if (i + 1 == physical.size()) break;
      ++i;
    }
    lines.push_back(without_newline(line));
  }
  return lines;
}

// Shows a text in a failure message with its control bytes escaped.
inline std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace fuzz

#endif  // TARNIX_FUZZ_FUZZ_COMMON_H
