// The program takes no arguments: it runs one calibration at the console.
#include <cstdio>

#include "calibration_dialogue.h"

int main() { return gradcal::run_calibration({stdin, stdout, stderr}); }
