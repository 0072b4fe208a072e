// The report's content assembled from what a run measured and what its
// dialogue read and printed.
#ifndef GRADIENT_CALIBRATION_REPORT_CONTENT_H_
#define GRADIENT_CALIBRATION_REPORT_CONTENT_H_

#include "calculator/calibration_dialogue.h"
#include "outputs/report.h"
#include "study/run_result.h"

namespace gradcal {

// Returns the report of a run's images: the date and version of the run,
// each channel's measured size with its uncertainty, budget and series, the
// notes, each series with its picture, and the scanner and date of the scan
// from the first series. A measurement without series gives sizes and notes
// only.
report_content report_of_measurement(const image_measurement& measurement);

// Adds what the dialogue read and printed to `report`: the phantom, each
// size as typed or measured, the old values as typed, the new values as
// printed with their uncertainty from the measured sizes' (typed sizes
// count as exact; none when no size was measured), and the warnings.
void add_dialogue(report_content& report, const calibration_record& record);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_REPORT_CONTENT_H_
