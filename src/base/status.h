// The one status type of the program: a step's fault, from the step's own
// list of faults, and a phrase that says what was wrong.
#ifndef GRADIENT_CALIBRATION_STATUS_H_
#define GRADIENT_CALIBRATION_STATUS_H_

#include <string>
#include <utility>

namespace gradcal {

// Faults of a step that either works or fails, with nothing to tell apart.
enum class plain_fault { none, failed };

// What a step ended with. `Fault` is the step's enumeration of faults, whose
// value 0 (its first enumerator) means success: `ok()` is true for it, and
// `phrase` is then empty. On a fault, `phrase` is a lower-case phrase
// without the file's or the peer's name, which the caller adds: "no
// PixelSpacing", "cannot write to its folder: Permission denied". A library's
// own conditions (DCMTK's, SQLite's, the system's) become a fault and its
// phrase where the program calls the library.
template <typename Fault>
struct status {
  Fault fault = Fault{};
  std::string phrase;

  bool ok() const { return fault == Fault{}; }
};

// Returns a status with that fault and phrase.
template <typename Fault>
status<Fault> failure(Fault fault, std::string phrase) {
  return status<Fault>{fault, std::move(phrase)};
}

// A status of a step that either works or fails.
using plain_status = status<plain_fault>;

// Returns a plain status that failed, saying `phrase`.
inline plain_status failed(std::string phrase) {
  return failure(plain_fault::failed, std::move(phrase));
}

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_STATUS_H_
