// Runs one step on many items with a few worker threads and hands the
// results back in the items' order, with a bounded number in flight.
#ifndef GRADIENT_CALIBRATION_FILE_POOL_H_
#define GRADIENT_CALIBRATION_FILE_POOL_H_

#include <cstddef>
#include <functional>

namespace gradcal {

// The most workers that --jobs takes, and the default's ceiling.
constexpr unsigned most_jobs = 16;

// Returns the cores available to the program (at least 1), at most
// most_jobs.
unsigned default_jobs();

// The results that may wait ahead of the consumer, per worker: enough to
// keep every worker busy while the consumer waits for a slow item, whose
// file costs a few times the others' (with 2, fifteen workers spent most of
// their time waiting for a slot and ran no faster than eight; 8 ran about
// a tenth faster than 4, and kept ahead better on a loaded machine).
constexpr std::size_t slots_per_job = 8;

// Returns the results that run_in_order keeps in flight for `jobs` workers:
// jobs * slots_per_job, and slots_per_job for 0.
std::size_t pool_slots(unsigned jobs);

// Runs work(index, slot) for every index below `count` and consume(index,
// slot) for each of them, in index order, on the calling thread, as soon as
// its work is done. `slot` is index % pool_slots(jobs): the caller keeps
// that many results, and work for an index starts only once the consumer is
// done with the slot's earlier index, so at most that many items are in
// flight whatever `count` is. work runs on the workers, several at a time:
// it must touch nothing but its slot and what no one changes meanwhile.
//
// With `jobs` 0 or 1 everything runs on the calling thread, item by item.
// When consume returns false, no further work starts; work already started
// is finished and its results dropped, and false is returned. Returns true
// once every item was consumed. An exception thrown by work is thrown
// again from here, on the calling thread, once the items before it were
// consumed and the workers have stopped; so is one thrown by consume.
bool run_in_order(std::size_t count, unsigned jobs,
                  const std::function<void(std::size_t, std::size_t)>& work,
                  const std::function<bool(std::size_t, std::size_t)>& consume);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_FILE_POOL_H_
