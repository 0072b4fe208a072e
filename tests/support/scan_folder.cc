/*
 * Makes a randomly named folder under the system's temporary one, hands out paths inside it and
 * lists it; path_ is set only once the folder exists, so the destructor removes nothing else.
 */
#include "support/scan_folder.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

namespace gradcal_test {

namespace fs = std::filesystem;

scan_folder::scan_folder() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) {
    return;
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  // A taken name costs one attempt, while an error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder =
        temporary / ("gradcal_image_runs_" + std::to_string(random()));
    // create_directory is false, without an error, when the name is taken.
    if (fs::create_directory(folder, error)) {
      fs::permissions(folder, fs::perms::owner_all, error);
      path_ = folder.generic_u8string();
      return;
    }
    if (error) {
      return;
    }
  }
}

scan_folder::~scan_folder() {
  if (!path_.empty()) {
    // Taking an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(fs::u8path(path_), ignored);
  }
}

std::string scan_folder::make(const std::string& name) const {
  const fs::path full = fs::u8path(path_ + "/" + name);
  std::error_code ignored;
  // For "a/b" this makes a only; b is left to the caller.
  fs::create_directories(full.parent_path(), ignored);
  return path_ + "/" + name;
}

std::vector<std::string> scan_folder::names() const {
  std::vector<std::string> found;
  std::error_code error;
  // A failed increment(error) ends the loop where ++ would throw, keeping the names found so far.
  for (fs::directory_iterator entry(fs::u8path(path_), error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    found.push_back(entry->path().filename().u8string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace gradcal_test
