// The program's texts as the operator sees them, for comparing whole screens.
#ifndef GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_
#define GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_

#include <string>

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal_test {

// These strings are compared with the program's output for equality, so each blank and line break
// counts. The entry numbers matter too: worked_input starts with 3, the ACR phantom, and
// not_a_menu_number names the range 1 to 4, so a fifth entry would have to change both places.
inline const std::string menu =
    "Which phantom is in use?\n"
    "  1. F2 axially\n"
    "  2. F2 vertically\n"
    "  3. ACR phantom\n"
    "  4. Other\n";
// Ends in two blanks and no line break. Typed input does not appear in the captured output and a
// rejection goes to standard error, so when an entry is refused the expected output holds this
// prompt twice in a row.
inline const std::string select_prompt = "Press number to select:  ";
inline const std::string other_heading =
    "Enter the dimensions of the phantom in use [mm]\n";
// The prompts under other_heading are indented by two blanks and end in one, unlike the two blanks
// that end the grdunt and grnorm prompts.
inline const std::string other_x_prompt = "  X/0 direction: ";
inline const std::string other_z_prompt = "  Z/1 direction: ";
inline const std::string other_y_prompt = "  Y/2 direction: ";
// Expected directly after the selected() line when entry 3 is chosen; the line break at its end
// puts grdunt_prompt on a line of its own.
inline const std::string old_values_heading =
    "Give the old gradient normalization values.\n";
// A refused entry repeats this prompt alone, without the heading: the run with 50 MiB of digits
// here expects grdunt_prompt twice and then grnorm_prompt.
inline const std::string grdunt_prompt = "  grdunt:  ";
inline const std::string grnorm_prompt = "  grnorm:  ";
// The value typed here is the old grnorm[2]. In the worked run 0.98 goes in and 0.991860 comes out
// under that label, while grnorm[1] is never asked for and is printed as 1.000000.
inline const std::string grnorm2_prompt = "  grnorm.002:  ";
// The sizes are asked in the order X/0, Z/1, Y/2, which exchanged_text repeats to the operator;
// reordering the prompts means changing value_prompts, worked_input and that warning as well.
inline const std::string x_prompt =
    "Measured phantom size in X/0 direction [mm]: ";
inline const std::string z_prompt =
    "Measured phantom size in Z/1 direction [mm]: ";
inline const std::string y_prompt =
    "Measured phantom size in Y/2 direction [mm]: ";
// The last text of a successful run, without a line break. worked_input has nothing left after
// 147, and the run still ends with status 0, so end of input at this point is no error.
inline const std::string pause_prompt = "press enter to continue";

// Takes the number as text, so "3" gives " Selected 3" with a leading blank and a line break.
inline std::string selected(const std::string& number) {
  return " Selected " + number + "\n";
}

// The six prompts for the calibration in force and the measured sizes.
inline const std::string value_prompts = old_values_heading + grdunt_prompt +
                                         grnorm_prompt + grnorm2_prompt +
                                         x_prompt + z_prompt + y_prompt;

inline const std::string results_heading =
    "New gradient calibration values are:\n";
// What stands before each of the four results, in the order printed.
inline const std::string result_labels[] = {
    "  grdunt = ", "  grnorm[0] = ", "  grnorm[1] = ", "  grnorm[2] = "};

// The values are passed as finished text and no number is formatted here, so the caller fixes the
// exact digits, such as "0.804211". The arguments follow the order of result_labels; all four are
// strings, so the compiler does not notice two that are swapped.
inline std::string results(const std::string& grdunt, const std::string& g0,
                           const std::string& g1, const std::string& g2) {
  return results_heading + result_labels[0] + grdunt + "\n" + result_labels[1] +
         g0 + "\n" + result_labels[2] + g1 + "\n" + result_labels[3] + g2 +
         "\n";
}

// The messages for a rejected entry: the entry as shown stands after
// rejected_start, and the message ends with rejected_end and a line break.
inline const std::string rejected_start = "gradient_calibration: \"";
// Carries no line break of its own, so each message function adds one after it.
inline const std::string rejected_end = "; type it again";

// rejected_start already ends with the opening quotation mark, so the text here begins with the
// closing one.
inline std::string not_a_number(const std::string& shown) {
  return rejected_start + shown + "\" is not a number" + rejected_end + "\n";
}
// For an entry such as "1,02", where the plain message would not tell the operator what to change.
inline std::string decimal_comma(const std::string& shown) {
  return rejected_start + shown +
         "\" is not a number: the decimal separator is a point" + rejected_end +
         "\n";
}
// The entry appears twice, once quoted and once in the advice: "192.5mm" with "192.5" gives "type
// no unit (192.5, not 192.5mm)". The full entry comes first and the bare number second.
inline std::string unit_after(const std::string& shown,
                              const std::string& number) {
  return rejected_start + shown + "\" is not a number: type no unit (" +
         number + ", not " + shown + ")" + rejected_end + "\n";
}
// Does not shorten the entry; the caller passes it as the program shows it. For 50 MiB of sevens
// that is 40 sevens and "...".
inline std::string too_long(const std::string& shown) {
  return rejected_start + shown +
         "\" is too long: an entry has at most 1024 characters" + rejected_end +
         "\n";
}
inline std::string not_a_menu_number(const std::string& shown) {
  return rejected_start + shown +
         "\" is not a menu number: a menu number is a whole number from 1 "
         "to 4" +
         rejected_end + "\n";
}

// Warnings of likely mistakes, one line each.
inline const std::string warning_start = "gradient_calibration: warning: ";

// Adds the prefix and the line break, so the text must bring neither. The warnings below are built
// through it.
inline std::string warning(const std::string& text) {
  return warning_start + text + "\n";
}
// "X/0", "147", "190", "-22.6": a measured size too far from the true one.
inline std::string size_off(const std::string& channel,
                            const std::string& measured,
                            const std::string& true_size,
                            const std::string& percent) {
  // The percentage is not calculated here but passed in with its sign: (147 - 190) / 190 is -22.6
  // %.
  return warning(channel + ": measured " + measured +
                 " mm, but the phantom is " + true_size + " mm (" + percent +
                 " %)");
}
// Kept without prefix and line break so that sizes_exchanged_or_placed can continue the sentence
// before warning() closes the line.
inline const std::string exchanged_text =
    "the Z/1 and Y/2 sizes look exchanged; the questions come in the order "
    "X/0, Z/1, Y/2";
// Calls warning() during initialization, which reads warning_start; both that string and
// exchanged_text must therefore stay defined above this line.
inline const std::string sizes_exchanged = warning(exchanged_text);
inline std::string sizes_exchanged_or_placed(const std::string& other_entry) {
  return warning(exchanged_text + ", or menu entry " + other_entry +
                 ", the phantom placed the other way, was meant");
}
// ".5": what stood after the last value on its line.
inline std::string not_used(const std::string& shown) {
  return warning("\"" + shown + "\" after the last value was not used");
}
// "the measured X/0 size", "zero": a value that cannot be right.
inline std::string unusable(const std::string& value,
                            const std::string& problem) {
  // The two parts make one sentence, as in "the measured X/0 size is zero", so the value is passed
  // with its article.
  return warning(value + " is " + problem);
}

// Goes with exit status 1. It can follow a rejection: when 50 MiB of digits and " 1 2 3 4" form
// one unfinished line, the numbers after the refused entry are not taken as answers, and standard
// error holds too_long() and then this text.
inline const std::string input_ended =
    "gradient_calibration: input ended before all values were read; "
    "nothing was calculated\n";
// Expected on standard error, with exit status 1, when the reader of the output pipe has gone.
inline const std::string output_lost =
    "gradient_calibration: cannot write to standard output\n";
// Kept apart from input_ended because a failed read is not the end of input. The reason is the
// system's own wording, such as "Is a directory" when standard input is a folder.
inline std::string read_error(const std::string& reason) {
  return "gradient_calibration: cannot read standard input: " + reason +
         "; nothing was calculated\n";
}

// The command line.
inline const std::string usage =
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
    "192.5mm); the menu number is a whole number from 1 to 4. An entry that\n"
    "is not a number is rejected with a message and asked again. A warning\n"
    "on standard error points out a measured size more than 5 % off the\n"
    "phantom's true size, sizes that look exchanged, text after the last\n"
    "value, sizes that are zero, negative, infinite or not a number, and old\n"
    "values that are zero, infinite or not a number (a negative one may be\n"
    "meant).\n"
    "\n"
#ifdef GRADIENT_CALIBRATION_IMAGES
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
    "                     must not exist yet, named by its SOP Instance UID\n"
#endif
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
// The version is joined to the text as adjacent literals, so the build must define the macro as a
// quoted string; the check at the top only makes sure that it is defined.
inline const std::string version =
    "gradient_calibration " GRADIENT_CALIBRATION_VERSION "\n";
inline std::string unknown_argument(const std::string& argument) {
  return "gradient_calibration: unknown argument \"" + argument +
         "\"; try \"gradient_calibration --help\"\n";
}
// A command line with an option that is not understood: `message` names
// what is wrong.
inline std::string usage_error(const std::string& message) {
  // The message comes without the program's name and without closing punctuation, since the prefix
  // and the hint at --help are added around it.
  return "gradient_calibration: " + message +
         "; try \"gradient_calibration --help\"\n";
}
// Defined in every build, unlike the image part of usage, which depends on
// GRADIENT_CALIBRATION_IMAGES.
inline const std::string no_images_here =
    "gradient_calibration: this build reads no images and writes no "
    "reports: --measure, --images and --report are not available\n";
inline const std::string no_history_here =
    "gradient_calibration: this build keeps no calibration history: "
    "--history, --scanner and --list are not available\n";
inline std::string unexpected_argument(const std::string& argument,
                                       const std::string& option) {
  // The argument is quoted but the option is not; the argument comes first.
  return "gradient_calibration: unexpected argument \"" + argument +
         "\" after " + option + "; try \"gradient_calibration --help\"\n";
}

// The worked run: the ACR phantom, 0.8, 1.02, 0.98, 192.5, 191 and 147.
inline const std::string worked_input = "3\n0.8\n1.02\n0.98\n192.5\n191\n147\n";
// With true sizes of 190, 190 and 148 mm, grdunt is 0.8 * 191 / 190 = 0.804211. The others are
// scaled relative to Z/1: grnorm[0] is 1.02 * 191 / 192.5 = 1.012052, and grnorm[2] is 0.98 * (191
// / 190) / (147 / 148) = 0.991860. grnorm[1] stays 1 because Z/1 is the reference.
inline const std::string worked_results =
    results("0.804211", "1.012052", "1.000000", "0.991860");
// The whole standard output for worked_input, also when megabytes of blanks or line breaks stand
// before an answer. It is put together from strings defined above, which must be initialized
// first, so it has to stay below them.
inline const std::string worked_output = menu + select_prompt + selected("3") +
                                         value_prompts + worked_results +
                                         pause_prompt;

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_
