// The files of native_files.h with Windows' wide-character calls. What
// differs from POSIX: paths are UTF-8 here and UTF-16 for Windows, and a
// path as long as MAX_PATH (260) or longer is passed in its extended form
// (\\?\C:\...), which lifts that limit; a FIFO or device cannot be opened
// without waiting, so anything that is not a file on a disk is refused
// after the open; the data are flushed with FlushFileBuffers, not fsync; and
// a file is put in place with MoveFileExW without MOVEFILE_REPLACE_EXISTING,
// which fails when the name exists, where POSIX has a hard link. Folders
// are listed and told apart with FindFirstFileExW and GetFileAttributesW,
// not with std::filesystem, whose calls in MinGW's C++ library stop at
// MAX_PATH; a real path is resolved with GetFinalPathNameByHandleW, which
// also resolves junctions, so that a folder reached through one is searched
// once. A name the operator gives is taken with '/' for each '\'
// (named_path), as the names of what is found in folders are.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_paths.h"
#include "base/native_files.h"

namespace gradcal {
namespace {

// The UTF-16 form of UTF-8 `text`; empty when `text` is not UTF-8.
std::wstring wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  (void)MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The UTF-8 form of UTF-16 `text`.
std::string utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  (void)WideCharToMultiByte(CP_UTF8, 0, text.data(),
                            static_cast<int>(text.size()), out.data(), size,
                            nullptr, nullptr);
  return out;
}

// The system's phrase for error `code`, without its closing full stop. The
// commonest ones are said in the words of the POSIX builds, so that every
// build names them alike; Windows' own text for the others.
std::string system_phrase(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string phrase;
  if (length > 0 && text != nullptr) {
    phrase = utf8(std::wstring(text, length));
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  while (!phrase.empty() && (phrase.back() == '\n' || phrase.back() == '\r' ||
                             phrase.back() == ' ' || phrase.back() == '.')) {
    phrase.pop_back();
  }
  return phrase.empty() ? "Windows error " + std::to_string(code) : phrase;
}

// The path that Windows' wide-character calls are given for UTF-8 `path`:
// as it is when short, otherwise made absolute and extended (\\?\C:\... or
// \\?\UNC\server\share\...). Empty when `path` is empty or not UTF-8.
std::wstring windows_path(const std::string& path) {
  std::wstring given = wide(path);
  if (given.size() < MAX_PATH - 12 || given.rfind(L"\\\\?\\", 0) == 0) {
    return given;
  }
  const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return given;
  }
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return given;
  }
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Makes a new, empty temporary file in `folder` and returns its handle, with
// its name in `name`; or INVALID_HANDLE_VALUE with the error in `error`.
HANDLE make_temporary(const std::string& folder, std::string& name,
                      DWORD& error) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "\\.gradient_calibration-" +
           std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
    const HANDLE file =
        CreateFileW(windows_path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file != INVALID_HANDLE_VALUE ||
        (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) {
      return file;
    }
  }
  return INVALID_HANDLE_VALUE;
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (DWORD{1} << 30)
                            ? DWORD{1} << 30
                            : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (WriteFile(file, bytes.data(), chunk, &written, nullptr) == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

kind_result kind_of(const std::string& path) {
  const std::wstring name = windows_path(path);
  if (name.empty()) {
    return {file_kind::other, failed("the name is not UTF-8")};
  }
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {file_kind::other, failed(system_phrase(GetLastError()))};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A symbolic link or a junction: what it leads to.
    const HANDLE target = CreateFileW(
        name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    if (target == INVALID_HANDLE_VALUE) {
      return {file_kind::other, failed(system_phrase(GetLastError()))};
    }
    const bool told = GetFileInformationByHandle(target, &information) != 0;
    const DWORD error = told ? 0 : GetLastError();
    (void)CloseHandle(target);
    if (!told) {
      return {file_kind::other, failed(system_phrase(error))};
    }
    attributes = information.dwFileAttributes;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {file_kind::folder, {}};
  }
  return {(attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? file_kind::other
                                                    : file_kind::file,
          {}};
}

folder_listing list_folder(const std::string& path) {
  folder_listing listing;
  const std::wstring pattern = windows_path(path + "\\*");
  WIN32_FIND_DATAW entry{};
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                       FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    listing.status = failed(system_phrase(GetLastError()));
    return listing;
  }
  const std::filesystem::path folder = std::filesystem::u8path(path);
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") {
      listing.names.push_back((folder / name).generic_u8string());
    }
  } while (FindNextFileW(search, &entry) != 0);
  const DWORD error = GetLastError();
  (void)FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    listing.names.clear();
    listing.status = failed(system_phrase(error));
  }
  return listing;
}

std::string named_path(const std::string& path) {
  // A name in the extended form is taken by Windows as it is, without '/'
  // as a separator: it is kept as typed.
  if (path.rfind("\\\\?\\", 0) == 0) {
    return path;
  }
  std::string named = path;
  std::replace(named.begin(), named.end(), '\\', '/');
  return named;
}

std::string real_path(const std::string& path) {
  const HANDLE file =
      CreateFileW(windows_path(path).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {};
  }
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(
      file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  if (length >= name.size()) {
    name.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, name.data(),
                                       static_cast<DWORD>(name.size()),
                                       FILE_NAME_NORMALIZED);
  }
  (void)CloseHandle(file);
  if (length == 0 || length >= name.size()) {
    return {};
  }
  name.resize(length);
  // The extended form's prefix off: \\?\UNC\server\... or \\?\C:\...
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    name = L"\\\\" + name.substr(8);
  } else if (name.rfind(L"\\\\?\\", 0) == 0) {
    name = name.substr(4);
  }
  return std::filesystem::path(name).generic_u8string();
}

read_only_file::~read_only_file() {
  if (handle_ != -1) {
    (void)CloseHandle(handle_of(handle_));
  }
}

plain_status read_only_file::open(const std::string& path) {
  if (handle_ != -1) {
    return failed("a file is open already");
  }
  const std::wstring name = windows_path(path);
  if (name.empty()) {
    return failed(path.empty() ? "no file name given"
                               : "the name is not UTF-8");
  }
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failed("not a regular file");
  }
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failed(system_phrase(GetLastError()));
  }
  LARGE_INTEGER length{};
  if (GetFileType(file) != FILE_TYPE_DISK ||
      GetFileSizeEx(file, &length) == 0) {
    (void)CloseHandle(file);
    return failed("not a regular file");
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  size_ = static_cast<std::uint64_t>(length.QuadPart);
  return {};
}

read_only_file::read_result read_only_file::read_at(std::uint64_t offset,
                                                    unsigned char* out,
                                                    std::size_t count) const {
  read_result result;
  while (result.count < count && offset + result.count < size_) {
    const std::uint64_t at = offset + result.count;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at & 0xffffffffU);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = count - result.count;
    const DWORD chunk =
        left > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(left);
    DWORD got = 0;
    if (ReadFile(handle_of(handle_), out + result.count, chunk, &got, &place) ==
        0) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) {
        result.status = failed(system_phrase(error));
      }
      break;
    }
    if (got == 0) {
      break;  // the file shrank since it was opened
    }
    result.count += got;
  }
  return result;
}

status<path_presence> presence_of(const std::string& path) {
  const std::wstring name = windows_path(path);
  if (name.empty()) {
    return failure(path_presence::unknown, "the name is not UTF-8");
  }
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return {(attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_presence::folder
                                                         : path_presence::file,
            {}};
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return {};
  }
  return failure(path_presence::unknown, system_phrase(error));
}

plain_status make_folder(const std::string& path) {
  if (CreateDirectoryW(windows_path(path).c_str(), nullptr) == 0) {
    return failed(system_phrase(GetLastError()));
  }
  return {};
}

status<new_file_fault> probe_folder(const std::string& folder) {
  std::string probe;
  DWORD error = 0;
  const HANDLE file = make_temporary(folder, probe, error);
  if (file == INVALID_HANDLE_VALUE) {
    return failure(new_file_fault::folder_not_writable, system_phrase(error));
  }
  (void)CloseHandle(file);
  (void)DeleteFileW(windows_path(probe).c_str());
  return {};
}

status<new_file_fault> write_new_file(const std::string& path,
                                      std::string_view bytes) {
  const std::wstring target = windows_path(path);
  if (target.empty()) {
    return failure(new_file_fault::not_placed, "the name is not UTF-8");
  }
  std::string temporary;
  DWORD error = 0;
  const HANDLE file = make_temporary(folder_of(path), temporary, error);
  if (file == INVALID_HANDLE_VALUE) {
    return failure(new_file_fault::folder_not_writable, system_phrase(error));
  }
  const bool written = write_all(file, bytes);
  error = written ? 0 : GetLastError();
  const bool flushed = written && FlushFileBuffers(file) != 0;
  if (written && !flushed) {
    error = GetLastError();
  }
  const bool closed = CloseHandle(file) != 0;
  if (flushed && !closed) {
    error = GetLastError();
  }
  const std::wstring temporary_name = windows_path(temporary);
  if (!written || !flushed || !closed) {
    (void)DeleteFileW(temporary_name.c_str());
    return failure(new_file_fault::not_written, system_phrase(error));
  }
  if (MoveFileExW(temporary_name.c_str(), target.c_str(),
                  MOVEFILE_WRITE_THROUGH) != 0) {
    return {};
  }
  error = GetLastError();
  (void)DeleteFileW(temporary_name.c_str());
  const bool exists =
      error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return failure(exists ? new_file_fault::exists : new_file_fault::not_placed,
                 system_phrase(error));
}

}  // namespace gradcal
