/*
 * Finds a path's parent folder from its text alone, without touching the disk.
 */
#include "base/file_paths.h"

#include <filesystem>

namespace gradcal {

std::string folder_of(const std::string& path) {
  const std::string folder =
      std::filesystem::u8path(path).parent_path().u8string();
  // Left empty, a caller appending "/name" would land in the root folder.
  return folder.empty() ? "." : folder;
}

}  // namespace gradcal
