#include "study/file_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace gradcal {
namespace {

// What the workers and the consumer share, under one lock.
class ordered_run {
 public:
  ordered_run(std::size_t count, std::size_t slots,
              const std::function<void(std::size_t, std::size_t)>& work)
      : count_(count), slots_(slots), work_(work), done_(slots, false) {}

  // A worker's loop: takes the next index while its slot is free, runs its
  // work outside the lock, and marks it done.
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      free_slot_.wait(lock, [this] {
        return stopping_ || next_ >= count_ || next_ < consumed_ + slots_;
      });
      if (stopping_ || next_ >= count_) {
        return;
      }
      const std::size_t index = next_++;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        work_(index, index % slots_);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      // The lowest index that failed is the one thrown: every index below
      // it was started, so the consumer gets their results first, as it
      // would one at a time.
      if (thrown && (!failure_ || index < failed_index_)) {
        failure_ = thrown;
        failed_index_ = index;
        stopping_ = true;
        free_slot_.notify_all();
      }
      done_[index % slots_] = true;
      item_done_.notify_all();
    }
  }

  // Waits until the work of `index` is done. Returns false when it failed.
  bool wait_for(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    item_done_.wait(lock, [&] { return done_[index % slots_]; });
    return !(failure_ && failed_index_ == index);
  }

  // Frees the slot of `index`, the one just consumed.
  void release(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_[index % slots_] = false;
    consumed_ = index + 1;
    free_slot_.notify_all();
  }

  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    free_slot_.notify_all();
  }

  std::exception_ptr failure() const { return failure_; }

 private:
  const std::size_t count_;
  const std::size_t slots_;
  const std::function<void(std::size_t, std::size_t)>& work_;
  std::mutex mutex_;
  std::condition_variable free_slot_;
  std::condition_variable item_done_;
  std::vector<bool> done_;    // by slot: its current index's work is done
  std::size_t next_ = 0;      // the next index to start
  std::size_t consumed_ = 0;  // the indices below it are consumed
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::size_t failed_index_ = 0;
};

}  // namespace

unsigned default_jobs() {
  // hardware_concurrency may not know, and then says 0.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1U, most_jobs);
}

std::size_t pool_slots(unsigned jobs) {
  return std::max(jobs, 1U) * slots_per_job;
}

bool run_in_order(
    std::size_t count, unsigned jobs,
    const std::function<void(std::size_t, std::size_t)>& work,
    const std::function<bool(std::size_t, std::size_t)>& consume) {
  const std::size_t slots = pool_slots(jobs);
  if (jobs <= 1 || count <= 1) {
    for (std::size_t index = 0; index < count; ++index) {
      work(index, index % slots);
      if (!consume(index, index % slots)) {
        return false;
      }
    }
    return true;
  }
  ordered_run run(count, slots, work);
  std::vector<std::thread> threads;
  const std::size_t workers = std::min<std::size_t>(jobs, count);
  threads.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&run] { run.serve(); });
    }
  } catch (...) {
    // No thread could be started: those that were are stopped first.
    run.stop();
    for (std::thread& thread : threads) {
      thread.join();
    }
    throw;
  }
  bool complete = true;
  std::exception_ptr consume_failure;
  try {
    for (std::size_t index = 0; index < count; ++index) {
      if (!run.wait_for(index)) {
        complete = false;
        break;
      }
      if (!consume(index, index % slots)) {
        complete = false;
        break;
      }
      run.release(index);
    }
  } catch (...) {
    consume_failure = std::current_exception();
    complete = false;
  }
  run.stop();
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (run.failure()) {
    std::rethrow_exception(run.failure());
  }
  if (consume_failure) {
    std::rethrow_exception(consume_failure);
  }
  return complete;
}

}  // namespace gradcal
