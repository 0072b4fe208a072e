#include "app/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/image_commands.h"
#include "app/image_module.h"
#include "base/native_files.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/plausibility.h"
#include "study/file_pool.h"
#ifdef GRADIENT_CALIBRATION_HISTORY
#include "app/history_runs.h"
#endif

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// A printf format: the menu numbers and the limit come from their constants.
constexpr char usage_start[] =
#ifdef GRADIENT_CALIBRATION_IMAGES
    "Usage: gradient_calibration [--report FILE]\n"
    "       gradient_calibration --images PATH... [--study UID]\n"
    "                            [--series NUMBER]... [--report FILE]\n"
    "       gradient_calibration --measure [--json] PATH... [--study UID]\n"
    "                            [--series NUMBER]...\n"
    "                            [--phantom NAME [--tolerance PERCENT]]\n"
    "                            [--report FILE]\n"
    "       gradient_calibration --images | --measure [--json]\n"
    "                            --receive [ADDRESS:]PORT [PATH...]\n"
    "                            [--report FILE]\n"
    "       gradient_calibration --help | --version\n"
#else
    "Usage: gradient_calibration [--help | --version]\n"
#endif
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
    "\n";
#ifdef GRADIENT_CALIBRATION_IMAGES
constexpr char usage_images[] =
    "With --images, the sizes are measured from the scanner's DICOM images\n"
    "of the phantom before the first question, and shown instead of asked; a\n"
    "size that the images do not give is asked. A PATH is a file, or a\n"
    "folder that is searched through. --measure only measures: it prints\n"
    "each series and the three sizes. X/0 is the patient's left-right\n"
    "direction, Z/1 anterior-posterior and Y/2 head-foot: an axial image\n"
    "gives X/0 and Z/1, a sagittal one Z/1 and Y/2, a coronal one X/0 and\n"
    "Y/2. Oblique images are refused.\n"
    "\n"
    "  --images PATH...   measure the sizes, then run the dialogue\n"
    "  --measure PATH...  measure the sizes only\n"
    "  --json             with --measure: print one JSON object\n"
    "  --study UID        use only the images of the study with this\n"
    "                     StudyInstanceUID (or a beginning of it, 8\n"
    "                     characters or more), when the paths hold several\n"
    "  --series NUMBER    use only the series with this SeriesNumber; may be\n"
    "                     given more than once\n"
    "  --position VALUE   the patient position of series that give none:\n"
    "                     HFS, HFP, FFS, FFP, HFDL, HFDR, FFDL or FFDR\n"
    "  --jobs N           read and measure the files with N workers, 1 to\n"
    "                     16 (default: one per core, at most 16)\n"
    "  --report FILE      write an HTML report of the run to FILE, which\n"
    "                     must not exist yet\n"
    "  --phantom NAME     with --measure: judge each size against this\n"
    "                     phantom's: acr, f2-axial or f2-vertical\n"
    "  --tolerance PERCENT\n"
    "                     with --phantom: check a site's own limit too\n"
    "\n"
    "--receive makes the program a DICOM node that the scanner's console or\n"
    "a PACS sends the images to, beside any PATH. It answers C-ECHO and takes\n"
    "MR and enhanced MR images in lossless syntaxes; it ends receiving once\n"
    "no image data has come for --idle seconds after the first image.\n"
    "\n"
    "  --receive [ADDRESS:]PORT\n"
    "                     receive images on PORT, on every address of this\n"
    "                     machine or only on ADDRESS\n"
    "  --aet TITLE        the node's AE title (default GRADCAL)\n"
    "  --accept-from TITLE\n"
    "                     take images only from this calling AE title; may\n"
    "                     be given more than once (default: any)\n"
    "  --idle SECONDS     end receiving after this long without image\n"
    "                     data, cutting what is still open (default 10)\n"
    "  --wait SECONDS     give up when no image arrives within this long\n"
    "                     (default 600)\n"
    "  --max-images N     take at most N images (default 10000)\n"
    "  --keep FOLDER      also store each received image in FOLDER, which\n"
    "                     must not exist yet, named by its SOP Instance UID\n";
#else
constexpr char usage_images[] = "";
#endif
constexpr char usage_end[] =
#ifdef GRADIENT_CALIBRATION_HISTORY
    "  --history FILE     keep each calibration in the SQLite database FILE,\n"
    "                     made on first use (default: the environment's\n"
    "                     GRADIENT_CALIBRATION_HISTORY; none: nothing kept)\n"
    "  --scanner NAME     the scanner's name in the history, for sizes typed\n"
    "                     by hand\n"
    "  --list             list the calibrations in the history, of one\n"
    "                     scanner with --scanner; --json prints JSON\n"
#endif
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "The manual page tells more: \"man gradient_calibration\" once it is\n"
    "installed, or \"man ./gradient_calibration.1\" in the build folder.\n";

// Returns the exit status once the text printed has reached `out`. The
// stream's error flag is asked too: MinGW-w64's fprintf counts the bytes of
// a failed write to an unbuffered stream as printed.
int written(const console& io, int printed) {
  if (printed < 0 || std::fflush(io.out) != 0 || std::ferror(io.out) != 0) {
    return report_output_lost(io);
  }
  return exit_completed;
}

bool is(const char* argument, const char* option) {
  return std::strcmp(argument, option) == 0;
}

void usage_error(const console& io, const std::string& message) {
  (void)std::fprintf(io.err,
                     "gradient_calibration: %s; try \"gradient_calibration "
                     "--help\"\n",
                     message.c_str());
}

std::string quoted(const char* argument) {
  return std::string("\"") + argument + "\"";
}

// Reads the number of --jobs: a whole number from 1 to most_jobs, in plain
// decimal digits. Returns 0 for anything else.
unsigned jobs_number(const char* text) {
  unsigned jobs = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || jobs > most_jobs) {
      return 0;
    }
    jobs = jobs * 10 + static_cast<unsigned>(*digit - '0');
  }
  return jobs <= most_jobs ? jobs : 0;
}

// The options of receiving over the network, each with its value.
constexpr const char* network_options[] = {
    "--receive", "--aet",        "--accept-from", "--idle",
    "--wait",    "--max-images", "--keep"};
constexpr long longest_wait_seconds = 86400;
constexpr long most_images_allowed = 1000000;

// Returns the whole number `text` when it lies in [least, most], or -1.
long whole_number(const char* text, long least, long most) {
  if (text[0] < '0' || text[0] > '9' || std::strlen(text) > 9) {
    return -1;
  }
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return -1;
    }
    value = value * 10 + (*c - '0');
  }
  return value >= least && value <= most ? value : -1;
}

// Returns true when `title` can be an AE title: 1 to 16 printable ASCII
// characters, no backslash, no space at either end.
bool is_title(const char* title) {
  const std::size_t length = std::strlen(title);
  if (length == 0 || length > 16 || title[0] == ' ' ||
      title[length - 1] == ' ') {
    return false;
  }
  for (const char* c = title; *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7E || *c == '\\') {
      return false;
    }
  }
  return true;
}

// Reads [ADDRESS:]PORT: an IPv6 address in brackets, "[::1]:11112". Returns
// false when the port is not a whole number from 1 to 65535 or the address
// is empty.
bool read_listen_point(const std::string& text, node_settings& node) {
  std::string port = text;
  node.address.clear();
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    node.address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (node.address.size() >= 2 && node.address.front() == '[' &&
        node.address.back() == ']') {
      node.address = node.address.substr(1, node.address.size() - 2);
    }
    // A name is not looked up, so that no resolver can hold the run: the
    // address is IPv4's dotted digits or IPv6's hexadecimal groups.
    if (node.address.empty() ||
        node.address.find_first_not_of("0123456789abcdefABCDEF.:") !=
            std::string::npos) {
      return false;
    }
  }
  const long number = whole_number(port.c_str(), 1, 65535);
  node.port = static_cast<int>(number);
  return number > 0;
}

// Reads one network option and its value, at argv[i]; moves i past the
// value. Returns false, with one line on `err`, when the value is missing or
// not understood, or the option is given twice.
bool read_network_option(const console& io, int argc, const char* const argv[],
                         int& i, std::vector<std::string>& given,
                         image_command& command) {
  const std::string option = argv[i];
  static const char* const wanted[] = {
      ("a port, as [ADDRESS:]PORT with a numeric ADDRESS and PORT from 1 to "
       "65535"),
      "an AE title of 1 to 16 characters",
      "an AE title of 1 to 16 characters",
      "a whole number of seconds from 1 to 86400",
      "a whole number of seconds from 1 to 86400",
      "a whole number of images from 1 to 1000000",
      "the name of a folder that does not exist yet"};
  std::size_t which = 0;
  while (option != network_options[which]) {
    ++which;
  }
  if (option != "--accept-from") {
    for (const std::string& earlier : given) {
      if (earlier == option) {
        usage_error(io, quoted(argv[i]) + " is given twice");
        return false;
      }
    }
  }
  given.push_back(option);
  const char* const value = i + 1 < argc ? argv[i + 1] : nullptr;
  if (value == nullptr || value[0] == '\0' ||
      std::strncmp(value, "--", 2) == 0) {
    usage_error(io, option + " needs " + wanted[which]);
    return false;
  }
  ++i;
  bool understood = true;
  node_settings& node = command.node;
  if (option == "--receive") {
    command.receive = true;
    understood = read_listen_point(value, node);
  } else if (option == "--aet") {
    understood = is_title(value);
    node.title = value;
  } else if (option == "--accept-from") {
    understood = is_title(value);
    node.calling_titles.emplace_back(value);
  } else if (option == "--idle" || option == "--wait") {
    const long seconds = whole_number(value, 1, longest_wait_seconds);
    understood = seconds > 0;
    (option == "--idle" ? node.idle_seconds : node.wait_seconds) =
        static_cast<int>(seconds);
  } else if (option == "--max-images") {
    const long images = whole_number(value, 1, most_images_allowed);
    understood = images > 0;
    node.most_images = static_cast<std::size_t>(images);
  } else {
    command.keep = named_path(value);
  }
  if (!understood) {
    usage_error(io,
                option + " needs " + wanted[which] + ", not " + quoted(value));
    return false;
  }
  return true;
}

bool is_network_option(const char* argument) {
  for (const char* option : network_options) {
    if (is(argument, option)) {
      return true;
    }
  }
  return false;
}

// Reads --history FILE or --scanner NAME with its value, or --list, at
// argv[i]; moves i past the value. Returns false, with one line on `err`,
// when the value is missing, empty or an option, or the option is given
// twice.
bool read_history_option(const console& io, int argc, const char* const argv[],
                         int& i, bool& history_given, bool& scanner_given,
                         image_command& command) {
  const char* const argument = argv[i];
  if (is(argument, "--list")) {
    if (command.list) {
      usage_error(io, "\"--list\" is given twice");
      return false;
    }
    command.list = true;
    return true;
  }
  const bool history = is(argument, "--history");
  bool& given = history ? history_given : scanner_given;
  if (i + 1 == argc || argv[i + 1][0] == '\0' ||
      std::strncmp(argv[i + 1], "--", 2) == 0) {
    usage_error(io, history ? "--history needs the name of the database file"
                            : "--scanner needs the scanner's name or serial "
                              "number");
    return false;
  }
  if (given) {
    usage_error(io, quoted(argument) + " is given twice");
    return false;
  }
  given = true;
  ++i;
  if (history) {
    command.history = named_path(argv[i]);
  } else {
    command.scanner = argv[i];
  }
  return true;
}

// What parse has read so far besides the command itself.
struct options_read {
  const char* first_path = nullptr;
  const char* mode_option = nullptr;  // --measure or --images, once given
  bool report_given = false;
  std::vector<std::string> network_given;
  bool study_given = false;
  bool history_given = false;
  bool scanner_given = false;
  bool series_given = false;
  bool position_given = false;
};

// Reads --measure or --images into the command's mode. Returns false, with
// one line on `err`, when either was given before.
bool read_mode_option(const console& io, const char* argument,
                      options_read& read, image_command& command) {
  if (read.mode_option != nullptr) {
    usage_error(io, is(argument, read.mode_option)
                        ? quoted(argument) + " is given twice"
                        : std::string("--measure and --images cannot be "
                                      "combined"));
    return false;
  }
  read.mode_option = argument;
  command.mode =
      is(argument, "--measure") ? image_mode::measure : image_mode::images;
  return true;
}

// Reads --jobs and its number, at argv[i]; moves i past the number. Returns
// false, with one line on `err`, when --jobs was given before or its number
// is missing or not one of 1 to most_jobs.
bool read_jobs_option(const console& io, int argc, const char* const argv[],
                      int& i, image_command& command) {
  if (command.jobs != 0) {
    usage_error(io, "\"--jobs\" is given twice");
    return false;
  }
  command.jobs = i + 1 < argc ? jobs_number(argv[i + 1]) : 0;
  if (command.jobs == 0) {
    usage_error(io, i + 1 < argc
                        ? "--jobs takes a number of workers from 1 to " +
                              std::to_string(most_jobs) + ", not " +
                              quoted(argv[i + 1])
                        : std::string("--jobs needs a number of workers"));
    return false;
  }
  ++i;
  return true;
}

// Reads --series and its SeriesNumber, at argv[i]; moves i past the number.
// Returns false, with one line on `err`, when the number is missing or not
// a whole number of at most 12 digits. The same number given twice is kept
// once.
bool read_series_option(const console& io, int argc, const char* const argv[],
                        int& i, options_read& read, image_command& command) {
  const char* const number = i + 1 < argc ? argv[i + 1] : "";
  const std::size_t length = std::strlen(number);
  if (length == 0 || length > 12 ||
      std::strspn(number, "0123456789") != length) {
    usage_error(io, length == 0 || std::strncmp(number, "--", 2) == 0
                        ? std::string("--series needs the SeriesNumber of a "
                                      "series")
                        : "--series takes a SeriesNumber, a whole number, "
                          "not " +
                              quoted(number));
    return false;
  }
  read.series_given = true;
  if (std::find(command.series.begin(), command.series.end(), number) ==
      command.series.end()) {
    command.series.emplace_back(number);
  }
  ++i;
  return true;
}

// Reads --position and its value, at argv[i]; moves i past the value.
// Returns false, with one line on `err`, when it was given before or the
// value is missing or not one of the eight patient positions.
bool read_position_option(const console& io, int argc, const char* const argv[],
                          int& i, options_read& read, image_command& command) {
  static constexpr const char* positions[] = {"HFS",  "HFP",  "FFS",  "FFP",
                                              "HFDL", "HFDR", "FFDL", "FFDR"};
  if (read.position_given) {
    usage_error(io, "\"--position\" is given twice");
    return false;
  }
  const char* const value = i + 1 < argc ? argv[i + 1] : "";
  bool known = false;
  for (const char* position : positions) {
    known = known || is(value, position);
  }
  if (!known) {
    usage_error(io,
                std::string("--position takes a patient position: HFS, HFP, "
                            "FFS, FFP, HFDL, HFDR, FFDL or FFDR") +
                    (value[0] == '\0' ? "" : ", not " + quoted(value)));
    return false;
  }
  read.position_given = true;
  command.position = value;
  ++i;
  return true;
}

// Reads --json, or --report FILE or --study UID with its value, at argv[i];
// moves i past the value. Returns false, with one line on `err`, when the
// value is missing, empty or an option ("-" too, for --report), or the
// option is given twice; a missing value is named first.
bool read_once_option(const console& io, int argc, const char* const argv[],
                      int& i, options_read& read, image_command& command) {
  const char* const argument = argv[i];
  bool* flag = &command.json;
  if (is(argument, "--report")) {
    flag = &read.report_given;
    // A name that is an option, "--report --images scans/", is a slip;
    // "-" is no file either: a report is a page to keep, not a stream.
    if (i + 1 < argc && is(argv[i + 1], "-")) {
      usage_error(io,
                  "--report needs the name of a file: a report is a file to "
                  "keep, not a stream");
      return false;
    }
    if (i + 1 == argc || argv[i + 1][0] == '\0' ||
        std::strncmp(argv[i + 1], "--", 2) == 0) {
      usage_error(io, "--report needs the name of the file to write");
      return false;
    }
  } else if (is(argument, "--study")) {
    flag = &read.study_given;
    if (i + 1 == argc || argv[i + 1][0] == '\0' ||
        std::strncmp(argv[i + 1], "--", 2) == 0) {
      usage_error(io, "--study needs the StudyInstanceUID of the study");
      return false;
    }
  }
  if (*flag) {
    usage_error(io, quoted(argument) + " is given twice");
    return false;
  }
  *flag = true;
  if (flag == &read.report_given) {
    command.report = named_path(argv[++i]);
  } else if (flag == &read.study_given) {
    command.study = argv[++i];
  }
  return true;
}

// The phantoms that --phantom names, by their menu numbers.
struct named_phantom {
  const char* name;
  int menu_number;
};
constexpr named_phantom named_phantoms[] = {
    {"acr", 3}, {"f2-axial", 1}, {"f2-vertical", 2}};
constexpr double largest_tolerance_percent = 100.0;

// Returns the tolerance `text` gives in per cent: plain decimal digits with
// at most one point, above 0 and at most largest_tolerance_percent; 0 for
// anything else.
double tolerance_number(const char* text) {
  std::size_t digits = 0;
  std::size_t points = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '.') {
      ++points;
    } else if (*c >= '0' && *c <= '9') {
      ++digits;
    } else {
      return 0.0;
    }
  }
  if (digits == 0 || points > 1 || digits > 9) {
    return 0.0;
  }
  const double value = std::strtod(text, nullptr);
  return value > 0.0 && value <= largest_tolerance_percent ? value : 0.0;
}

// Reads --phantom NAME or --tolerance PERCENT at argv[i]; moves i past the
// value. Returns false, with one line on `err`, when the value is missing
// or not one that the option takes, or the option is given twice.
bool read_judging_option(const console& io, int argc, const char* const argv[],
                         int& i, image_command& command) {
  const bool phantom = is(argv[i], "--phantom");
  if (phantom ? command.phantom != 0 : command.tolerance_percent > 0.0) {
    usage_error(io, quoted(argv[i]) + " is given twice");
    return false;
  }
  const char* const value = i + 1 < argc ? argv[i + 1] : nullptr;
  if (phantom) {
    for (const named_phantom& p : named_phantoms) {
      if (value != nullptr && is(value, p.name)) {
        command.phantom = p.menu_number;
      }
    }
    if (command.phantom == 0) {
      usage_error(io, value == nullptr
                          ? std::string("--phantom needs a phantom: acr, "
                                        "f2-axial or f2-vertical")
                          : "--phantom takes acr, f2-axial or f2-vertical, "
                            "not " +
                                quoted(value));
      return false;
    }
  } else {
    command.tolerance_percent =
        value != nullptr ? tolerance_number(value) : 0.0;
    if (!(command.tolerance_percent > 0.0)) {
      usage_error(io, value == nullptr
                          ? std::string("--tolerance needs a limit in per cent")
                          : "--tolerance takes a limit in per cent above 0 and "
                            "at most 100, such as 0.2, not " +
                                quoted(value));
      return false;
    }
  }
  ++i;
  return true;
}

// Reads the option at argv[i] and any value it takes; moves i past the
// value. Returns false, with one line on `err`, for an option not known,
// --help or --version among other arguments, or an option given wrongly.
bool read_option(const console& io, int argc, const char* const argv[], int& i,
                 options_read& read, image_command& command) {
  const char* const argument = argv[i];
  if (is(argument, "--measure") || is(argument, "--images")) {
    return read_mode_option(io, argument, read, command);
  }
  if (is_network_option(argument)) {
    return read_network_option(io, argc, argv, i, read.network_given, command);
  }
  if (is(argument, "--json") || is(argument, "--report") ||
      is(argument, "--study")) {
    return read_once_option(io, argc, argv, i, read, command);
  }
  if (is(argument, "--jobs")) {
    return read_jobs_option(io, argc, argv, i, command);
  }
  if (is(argument, "--history") || is(argument, "--scanner") ||
      is(argument, "--list")) {
    return read_history_option(io, argc, argv, i, read.history_given,
                               read.scanner_given, command);
  }
  if (is(argument, "--series")) {
    return read_series_option(io, argc, argv, i, read, command);
  }
  if (is(argument, "--position")) {
    return read_position_option(io, argc, argv, i, read, command);
  }
  if (is(argument, "--phantom") || is(argument, "--tolerance")) {
    return read_judging_option(io, argc, argv, i, command);
  }
  if (is(argument, "--help") || is(argument, "--version")) {
    // A path before it is the first argument not understood, unless an
    // option that takes paths came first.
    usage_error(io, read.first_path != nullptr && read.mode_option == nullptr
                        ? "unknown argument " + quoted(read.first_path)
                        : quoted(argument) + " must stand alone");
    return false;
  }
  usage_error(io, "unknown argument " + quoted(argument));
  return false;
}

// Returns false, with one line on `err`, when this build lacks what an
// option given needs: without images, any option of images, reports or
// receiving; without the history, --history, --scanner and --list.
bool build_offers([[maybe_unused]] const console& io,
                  [[maybe_unused]] const options_read& read,
                  [[maybe_unused]] const image_command& command) {
#ifndef GRADIENT_CALIBRATION_IMAGES
  if (!read.network_given.empty()) {
    (void)std::fputs(
        "gradient_calibration: this build receives no images: --receive and "
        "its options are not available\n",
        io.err);
    return false;
  }
  if (read.mode_option != nullptr || (command.json && !command.list) ||
      read.report_given || read.study_given || read.series_given ||
      read.position_given || command.jobs != 0 || command.phantom != 0 ||
      command.tolerance_percent > 0.0) {
    (void)std::fputs(
        "gradient_calibration: this build reads no images and writes no "
        "reports: --measure, --images and --report are not available\n",
        io.err);
    return false;
  }
#endif
#ifndef GRADIENT_CALIBRATION_HISTORY
  if (read.history_given || read.scanner_given || command.list) {
    (void)std::fputs(
        "gradient_calibration: this build keeps no calibration history: "
        "--history, --scanner and --list are not available\n",
        io.err);
    return false;
  }
#endif
  return true;
}

// Returns false, with one line on `err`, when the command line names no
// one source of images: --list with anything that reads images, paths
// without --measure or --images, a network option without --receive,
// --receive without a mode, or a mode with neither paths nor --receive.
bool source_fits(const console& io, const options_read& read,
                 const image_command& command) {
  const bool mode_given = read.mode_option != nullptr;
  if (command.list &&
      (mode_given || read.report_given || command.receive || read.study_given ||
       command.jobs != 0 || !command.paths.empty())) {
    usage_error(io, "--list goes with --history, --scanner and --json only");
    return false;
  }
  if (read.first_path != nullptr && !mode_given) {
    usage_error(io, "unknown argument " + quoted(read.first_path));
    return false;
  }
  if (!read.network_given.empty() && !command.receive) {
    usage_error(io, read.network_given.front() + " goes with --receive only");
    return false;
  }
  if (command.receive && !mode_given) {
    usage_error(io, "--receive goes with --measure or --images");
    return false;
  }
  if (mode_given && command.paths.empty() && !command.receive) {
    usage_error(io, std::string(read.mode_option) +
                        " needs at least one DICOM file or folder");
    return false;
  }
  return true;
}

// Returns false, with one line on `err`, when an option of judging a
// measurement comes without it: --json or --phantom without --measure
// (--json with --list is the history's), --tolerance without --phantom.
bool judging_fits(const console& io, const image_command& command) {
  if (command.json && command.mode != image_mode::measure && !command.list) {
    usage_error(io, "--json goes with --measure only");
    return false;
  }
  if (command.phantom != 0 && command.mode != image_mode::measure) {
    usage_error(io,
                "--phantom goes with --measure only: the dialogue asks for "
                "the phantom");
    return false;
  }
  if (command.tolerance_percent > 0.0 && command.phantom == 0) {
    usage_error(io, "--tolerance goes with --measure and --phantom");
    return false;
  }
  return true;
}

// Returns false, with one line on `err` naming the first of them in this
// order, when --jobs, --study, --series or --position comes without
// --measure or --images.
bool selection_fits(const console& io, const options_read& read,
                    const image_command& command) {
  if (read.mode_option != nullptr) {
    return true;
  }
  const std::pair<bool, const char*> selections[] = {
      {command.jobs != 0, "--jobs"},
      {read.study_given, "--study"},
      {read.series_given, "--series"},
      {read.position_given, "--position"}};
  for (const auto& [given, option] : selections) {
    if (given) {
      usage_error(io, std::string(option) + " goes with --measure or --images");
      return false;
    }
  }
  return true;
}

// Returns false, with one line on `err`, when the options read do not go
// together: paths without --measure or --images, a network option without
// --receive, an option without the one it belongs to, or no source of
// images; in a build without images, any option of images at all.
bool options_fit(const console& io, const options_read& read,
                 const image_command& command) {
  return build_offers(io, read, command) && source_fits(io, read, command) &&
         judging_fits(io, command) && selection_fits(io, read, command);
}

// Reads the arguments of a run with images or a report, in any order; "--"
// ends the options. Returns false, with one line on `err`, for a command
// line that is not understood.
bool parse(const console& io, int argc, const char* const argv[],
           image_command& command) {
  bool options_ended = false;
  options_read read;
  for (int i = 1; i < argc; ++i) {
    const char* const argument = argv[i];
    if (options_ended || argument[0] != '-' || argument[1] == '\0') {
      if (read.first_path == nullptr) {
        read.first_path = argument;
      }
      command.paths.emplace_back(named_path(argument));
    } else if (is(argument, "--")) {
      options_ended = true;
    } else if (!read_option(io, argc, argv, i, read, command)) {
      return false;
    }
  }
  return options_fit(io, read, command);
}

// The database that GRADIENT_CALIBRATION_HISTORY names; empty when it is
// not set or empty.
std::string history_from_environment() {
  const char* const path = std::getenv("GRADIENT_CALIBRATION_HISTORY");
  return path != nullptr ? named_path(path) : std::string();
}

// Runs a command line that parse understood, with the history it names or
// the environment's.
int run_parsed(const console& io, image_command& command) {
  if (command.history.empty()) {
    command.history = history_from_environment();
  }
  if (command.history.empty() && (command.list || !command.scanner.empty())) {
    usage_error(io, std::string(command.list ? "--list" : "--scanner") +
                        " needs --history FILE or "
                        "GRADIENT_CALIBRATION_HISTORY");
    return exit_usage;
  }
#ifdef GRADIENT_CALIBRATION_HISTORY
  if (command.list) {
    return list_history(io, command.history, command.scanner, command.json);
  }
#else
  if (!command.history.empty()) {
    // Only the environment can name it here: the options are refused.
    (void)std::fputs(
        "gradient_calibration: GRADIENT_CALIBRATION_HISTORY is set, but "
        "this build keeps no calibration history; nothing was asked or "
        "recorded\n",
        io.err);
    return exit_failed;
  }
#endif
#ifdef GRADIENT_CALIBRATION_IMAGES
  return run_image_command_from_module(io, command);
#elif defined(GRADIENT_CALIBRATION_HISTORY)
  if (!command.history.empty()) {
    return run_recorded_calibration(io, command.history, command.scanner);
  }
  return run_calibration(io);
#else
  return run_calibration(io);
#endif
}

}  // namespace

int run_command_line(const console& io, int argc, const char* const argv[]) {
  if (argc <= 1) {
    if (history_from_environment().empty()) {
      return run_calibration(io);
    }
    image_command command;
    return run_parsed(io, command);
  }
  const char* const option = argv[1];
  const bool known = is(option, "--help") || is(option, "--version");
  if (argc == 2 && is(option, "--help")) {
    const int printed =
        std::fprintf(io.out, usage_start, smallest_menu_number,
                     largest_menu_number, plausible_difference_percent);
    return written(io, printed < 0 ? printed
                                   : std::fprintf(io.out, "%s%s", usage_images,
                                                  usage_end));
  }
  if (argc == 2 && is(option, "--version")) {
    return written(io, std::fprintf(io.out, "gradient_calibration %s\n",
                                    GRADIENT_CALIBRATION_VERSION));
  }
  if (known) {
    (void)std::fprintf(io.err,
                       "gradient_calibration: unexpected argument \"%s\" "
                       "after %s; try \"gradient_calibration --help\"\n",
                       argv[2], option);
    return exit_usage;
  }
  image_command command;
  if (!parse(io, argc, argv, command)) {
    return exit_usage;
  }
  return run_parsed(io, command);
}

}  // namespace gradcal
