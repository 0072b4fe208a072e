#include "study/folder_walk.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/native_files.h"

namespace gradcal {
namespace {

// Folders nested deeper than this below a named one are not searched: no
// real export comes near it, and it bounds the walk's recursion.
constexpr std::size_t deepest_folder = 64;

// Adds every regular file below the folder named `folder` to `found`,
// named as list_folder names them (with '/' between folders, also on
// Windows, which takes them), following links to folders and files. Each
// real folder is searched once, so that a link back up does not loop; a
// folder or an entry that cannot be read, and anything that is neither a
// file nor a folder, is skipped with a note.
void walk_folder(const std::string& folder, std::size_t depth,
                 std::set<std::string>& searched,
                 std::vector<std::string>& found, run_log& log) {
  const std::string real = real_path(folder);
  if (!real.empty() && !searched.insert(real).second) {
    return;  // reached already, by another name or by a link
  }
  if (depth > deepest_folder) {
    log.note("skipped the folder " + shown_text(folder) +
                 ": nested more than " + std::to_string(deepest_folder) +
                 " folders deep",
             folder);
    return;
  }
  folder_listing listing = list_folder(folder);
  if (!listing.status.ok()) {
    log.note("skipped the folder " + shown_text(folder) + ": " +
                 listing.status.phrase,
             folder);
    return;
  }
  std::sort(listing.names.begin(), listing.names.end());
  for (const std::string& path : listing.names) {
    const kind_result kind = kind_of(path);
    if (!kind.status.ok()) {
      log.note("skipped " + shown_text(path) + ": " + kind.status.phrase, path);
    } else if (kind.kind == file_kind::folder) {
      walk_folder(path, depth + 1, searched, found, log);
    } else if (kind.kind == file_kind::file) {
      found.push_back(path);
    } else {
      log.note("skipped " + shown_text(path) + ": not a file or a folder",
               path);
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
  const kind_result kind = kind_of(path);
  if (!kind.status.ok()) {
    log.fail(path, kind.status.phrase);
    return false;
  }
  if (kind.kind == file_kind::file) {
    files.push_back({path, true, {}});
    return true;
  }
  if (kind.kind != file_kind::folder) {
    log.fail(path, "not a file or a folder");
    return false;
  }
  const plain_status readable = list_folder(path).status;
  if (!readable.ok()) {
    log.fail(path, readable.phrase);
    return false;
  }
  std::vector<std::string> found;
  walk_folder(path, 0, searched, found, log);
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
    const std::string real = real_path(file.path);
    const auto known =
        seen.emplace(real.empty() ? file.path : real, files.size());
    if (known.second) {
      files.push_back(std::move(file));
    } else if (file.named) {
      files[known.first->second].named = true;
    }
  }
  return true;
}

}  // namespace gradcal
