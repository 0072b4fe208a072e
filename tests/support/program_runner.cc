// What the POSIX and the Windows runner share.
#include "support/program_runner.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace gradcal_test {

const char* program_path() { return GRADIENT_CALIBRATION_PROGRAM; }

void temporary_file::append(const std::string& bytes) const {
  std::FILE* f = std::fopen(path(), "ab");
  if (f != nullptr) {
    (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
    (void)std::fclose(f);
  }
}

// Whole blocks go out while more than one is left, then the rest: 150000 bytes are two blocks of
// 65536 and 18928 more. Exactly 65536 skips the loop and goes out as the rest.
void temporary_file::append(std::size_t count, char c) const {
  const std::string block(65536, c);
  for (; count > block.size(); count -= block.size()) {
    append(block);
  }
  append(block.substr(0, count));
}

// Binary mode keeps each CR LF as the program wrote it, which as_written_on_posix depends on.
std::string temporary_file::contents() const {
  std::string bytes;
  std::FILE* f = std::fopen(path(), "rb");
  if (f == nullptr) {
    return bytes;
  }
  char block[65536];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
    bytes.append(block, n);
  }
  (void)std::fclose(f);
  return bytes;
}

namespace {

// Only the Windows branches call this, hence maybe_unused. The search goes on behind the inserted
// text; otherwise the "\n" within a new "\r\n" would be found again without end. `from` must not
// be empty.
[[maybe_unused]] std::string replace_all(std::string text,
                                         const std::string& from,
                                         const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string as_written_here(const std::string& text) {
#ifdef _WIN32
  return replace_all(replace_all(text, "\n", "\r\n"), "-nan", "nan");
#else
  return text;
#endif
}

std::string as_written_on_posix(const std::string& text) {
#ifdef _WIN32
  std::string posix;
  posix.reserve(text.size());
  // "a\r\nb\n" becomes "a\nb[LF without CR]\n": the CR before an LF is dropped, the bare LF is
  // marked and kept. A CR with no LF after it stays.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;  // the LF that follows is kept
    }
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      posix += "[LF without CR]";
    }
    posix += text[i];
  }
  return posix;
#else
  return text;
#endif
}

program_run run_program_posix_text(const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   const char* stdout_path, int seconds) {
  program_run run = run_program(arguments, input, stdout_path, seconds);
  run.out = as_written_on_posix(run.out);
  run.err = as_written_on_posix(run.err);
  return run;
}

std::string as_named_here(const std::string& path) {
#ifdef _WIN32
  return replace_all(path, "\\", "/");
#else
  return path;
#endif
}

}  // namespace gradcal_test
