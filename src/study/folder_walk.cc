#include "study/folder_walk.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace gradcal {
namespace {

namespace fs = std::filesystem;

// Folders nested deeper than this below a named one are not searched: no
// real export comes near it, and it bounds the walk's recursion.
constexpr std::size_t deepest_folder = 64;

// Adds every regular file below `folder` to `found`, following links to
// folders and files. Each real folder is searched once, so that a link back
// up does not loop; a folder or an entry that cannot be read, and anything
// that is neither a file nor a folder, is skipped with a note.
void walk_folder(const fs::path& folder, std::size_t depth,
                 std::set<std::string>& searched,
                 std::vector<std::string>& found, run_log& log) {
  std::error_code error;
  const fs::path real = fs::canonical(folder, error);
  if (!error && !searched.insert(real.u8string()).second) {
    return;  // reached already, by another name or by a link
  }
  if (depth > deepest_folder) {
    log.note("skipped the folder " + shown_text(folder.u8string()) +
                 ": nested more than " + std::to_string(deepest_folder) +
                 " folders deep",
             folder.u8string());
    return;
  }
  std::vector<fs::path> entries;
  fs::directory_iterator entry(folder, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    entries.push_back(entry->path());
  }
  if (error) {
    log.note("skipped the folder " + shown_text(folder.u8string()) + ": " +
                 error.message(),
             folder.u8string());
    return;
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::path& path : entries) {
    const fs::file_status status = fs::status(path, error);
    if (error) {
      log.note(
          "skipped " + shown_text(path.u8string()) + ": " + error.message(),
          path.u8string());
    } else if (fs::is_directory(status)) {
      walk_folder(path, depth + 1, searched, found, log);
    } else if (fs::is_regular_file(status)) {
      found.push_back(path.u8string());
    } else {
      log.note(
          "skipped " + shown_text(path.u8string()) + ": not a file or a folder",
          path.u8string());
    }
  }
}

// Lists `path` itself when it is a file, and every regular file below it,
// sorted by name, when it is a folder. Anything else (a device, a pipe) is
// refused: reading it could wait forever. A named folder that cannot be
// read is a fault; one below it, a note.
bool list_files(const std::string& path, std::vector<found_file>& files,
                std::set<std::string>& searched, run_log& log) {
  if (path.empty()) {
    log.fault = "an empty name is not a file or a folder";
    return false;
  }
  std::error_code error;
  // Names are UTF-8, also where the system's narrow names are not.
  const fs::path named = fs::u8path(path);
  const fs::file_status status = fs::status(named, error);
  if (error) {
    log.fail(path, error.message());
    return false;
  }
  if (fs::is_regular_file(status)) {
    files.push_back({path, true, {}});
    return true;
  }
  if (!fs::is_directory(status)) {
    log.fail(path, "not a file or a folder");
    return false;
  }
  {
    fs::directory_iterator probe(named, error);
    if (error) {
      log.fail(path, error.message());
      return false;
    }
  }
  std::vector<std::string> found;
  walk_folder(named, 0, searched, found, log);
  std::sort(found.begin(), found.end());
  for (std::string& file : found) {
    files.push_back({std::move(file), false, {}});
  }
  return true;
}

}  // namespace

bool files_to_read(const std::vector<std::string>& paths,
                   std::vector<found_file>& files, run_log& log) {
  std::vector<found_file> listed;
  std::set<std::string> searched;
  for (const std::string& path : paths) {
    if (!list_files(path, listed, searched, log)) {
      return false;
    }
  }
  std::map<std::string, std::size_t> seen;
  for (found_file& file : listed) {
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::u8path(file.path), error);
    const auto known =
        seen.emplace(error ? file.path : canonical.u8string(), files.size());
    if (known.second) {
      files.push_back(std::move(file));
    } else if (file.named) {
      files[known.first->second].named = true;
    }
  }
  return true;
}

}  // namespace gradcal
