// A C stream whose reads fail after some bytes, for tests of read errors.
#ifndef GRADIENT_CALIBRATION_TESTS_FAILING_STREAM_H_
#define GRADIENT_CALIBRATION_TESTS_FAILING_STREAM_H_

#include <cstdio>  // defines __GLIBC__ on glibc

#ifdef __GLIBC__
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace gradcal_test {

// A stream (glibc's fopencookie) that yields `bytes` and then fails with
// EIO, as a device or a network file system can.
class failing_stream {
 public:
  explicit failing_stream(std::string bytes) : bytes_(std::move(bytes)) {
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) {
      auto* self = static_cast<failing_stream*>(cookie);
      if (self->bytes_.empty()) {
        errno = EIO;
        return static_cast<ssize_t>(-1);
      }
      const std::size_t n = std::min(size, self->bytes_.size());
      self->bytes_.copy(buffer, n);
      self->bytes_.erase(0, n);
      return static_cast<ssize_t>(n);
    };
    file = fopencookie(this, "r", functions);
  }
  ~failing_stream() {
    if (file != nullptr) {
      (void)std::fclose(file);
    }
  }
  failing_stream(const failing_stream&) = delete;
  failing_stream& operator=(const failing_stream&) = delete;

  std::FILE* file = nullptr;

 private:
  std::string bytes_;
};

}  // namespace gradcal_test

#endif  // __GLIBC__
#endif  // GRADIENT_CALIBRATION_TESTS_FAILING_STREAM_H_
