/*
 * Turns the program's arguments into an exit status: no argument starts the dialogue, a lone
 * --help or --version prints its text, and anything else is a usage error on standard error. Both
 * printing paths hand fprintf's result to one check, so they report success once the flush has
 * succeeded too.
 */
#include "command_line.h"

#include <cstring>

#include "phantom_catalogue.h"
#include "plausibility.h"

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// A printf format: the menu numbers and the limit come from their constants.
constexpr char usage[] =
    "Usage: gradient_calibration [--help | --version]\n"
    "\n"
    "Computes new gradient calibration values of an MR scanner (grdunt and\n"
    "grnorm[0] to grnorm[2]) from a scan of a phantom of known size. It asks\n"
    "on standard input which phantom was scanned, the values in force and the\n"
    "sizes measured along X/0, Z/1 and Y/2, in that order, prints the new\n"
    "values and waits for Enter.\n"
    "\n"
    "Each answer is one number, followed by a blank or Enter. The decimal\n"
    "separator is a point (1.02, not 1,02); type no unit (192.5, not\n"
    "192.5mm); the menu number is a whole number from %d to %d. An entry that\n"
    "is not a number is rejected with a message and asked again. A warning\n"
    "on standard error points out a measured size more than %g %% off the\n"
    "phantom's true size, sizes that look exchanged, text after the last\n"
    "value, sizes that are zero, negative, infinite or not a number, and old\n"
    "values that are zero, infinite or not a number (a negative one may be\n"
    "meant).\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The manual page tells more: man gradient_calibration\n";

// Returns the exit status once the text printed has reached `out`. The
// stream's error flag is asked too: MinGW-w64's fprintf counts the bytes of
// a failed write to an unbuffered stream as printed.
int written(const console& io, int printed) {
  // The flush precedes the flag test, so an error raised while the buffer empties is seen too;
  // fprintf alone may have done no more than fill that buffer.
  if (printed < 0 || std::fflush(io.out) != 0 || std::ferror(io.out) != 0) {
    return report_output_lost(io);
  }
  return exit_completed;
}

// Matches the whole argument, case included: "--help" passes, "--Help" and "--help=1" do not.
bool is(const char* argument, const char* option) {
  return std::strcmp(argument, option) == 0;
}

}  // namespace

int run_command_line(const console& io, int argc, const char* const argv[]) {
  // Also covers an argc of 0, where argv[1] must not be read.
  if (argc <= 1) {
    return run_calibration(io);
  }
  const char* const option = argv[1];
  const bool known = is(option, "--help") || is(option, "--version");
  if (argc == 2 && is(option, "--help")) {
    // The arguments follow the order of the conversions in usage: %d, %d, then %g. A literal
    // percent sign in that text has to be written %%.
    return written(
        io, std::fprintf(io.out, usage, smallest_menu_number,
                         largest_menu_number, plausible_difference_percent));
  }
  if (argc == 2 && is(option, "--version")) {
    return written(io, std::fprintf(io.out, "gradient_calibration %s\n",
                                    GRADIENT_CALIBRATION_VERSION));
  }
  // A known option gets here with argc above 2, since a lone one has returned, so argv[2] exists:
  // "--help now" names "now", while "now --help" reports "now" as unknown.
  if (known) {
    (void)std::fprintf(io.err,
                       "gradient_calibration: unexpected argument \"%s\" "
                       "after %s; try \"gradient_calibration --help\"\n",
                       argv[2], option);
  } else {
    (void)std::fprintf(io.err,
                       "gradient_calibration: unknown argument \"%s\"; try "
                       "\"gradient_calibration --help\"\n",
                       option);
  }
  return exit_usage;
}

}  // namespace gradcal
