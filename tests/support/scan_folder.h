// A folder of scans for one test, removed with everything in it afterwards.
#ifndef GRADIENT_CALIBRATION_TESTS_SCAN_FOLDER_H_
#define GRADIENT_CALIBRATION_TESTS_SCAN_FOLDER_H_

#include <string>
#include <vector>

namespace gradcal_test {

// A new, empty folder in the system's folder for temporary files (/tmp, or
// TMPDIR), that only its owner may enter, removed with everything in it at
// the end. Names are UTF-8 on every system, in the generic form ('/'
// between folders, on Windows too), as the program shows the names of the
// files it finds. path() is empty when it could not be made.
class scan_folder {
 public:
  scan_folder();
  ~scan_folder();
  scan_folder(const scan_folder&) = delete;
  scan_folder& operator=(const scan_folder&) = delete;

  const std::string& path() const { return path_; }

  // Returns path() + "/" + name, making the folders on the way to it.
  std::string make(const std::string& name) const;

  // Returns the names in the folder itself, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_SCAN_FOLDER_H_
