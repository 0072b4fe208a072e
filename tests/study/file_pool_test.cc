// The worker pool: every item's result reaches the consumer once, in order,
// from its own slot; no more items are in flight than there are slots; a
// consumer that stops and a step that throws end the run cleanly.
#include "study/file_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gradcal_test {
namespace {

using gradcal::pool_slots;
using gradcal::run_in_order;

// Work that takes uneven time, so that later items often finish first.
void uneven_pause(std::size_t index) {
  std::this_thread::sleep_for(
      std::chrono::microseconds((index * 7919) % 5 * 200));
}

TEST(FilePool, ResultsComeInOrderFromTheirSlots) {
  const struct {
    std::size_t count;
    unsigned jobs;
  } cases[] = {{0, 1}, {1, 8},  {2, 8},   {7, 0},   {7, 1},
               {7, 2}, {7, 16}, {100, 3}, {100, 8}, {300, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.count << " items, " << c.jobs << " jobs");
    std::vector<std::size_t> slots(pool_slots(c.jobs), 0);
    std::vector<std::size_t> consumed;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> most_in_flight{0};
    const bool complete = run_in_order(
        c.count, c.jobs,
        [&](std::size_t index, std::size_t slot) {
          const std::size_t now = ++in_flight;
          std::size_t most = most_in_flight.load();
          while (now > most &&
                 !most_in_flight.compare_exchange_weak(most, now)) {
          }
          uneven_pause(index);
          slots.at(slot) = 1000 + index;
        },
        [&](std::size_t index, std::size_t slot) {
          EXPECT_EQ(slots.at(slot), 1000 + index) << "slot " << slot;
          consumed.push_back(index);
          --in_flight;
          return true;
        });
    EXPECT_TRUE(complete);
    ASSERT_EQ(consumed.size(), c.count);
    for (std::size_t i = 0; i < consumed.size(); ++i) {
      EXPECT_EQ(consumed[i], i);
    }
    EXPECT_LE(most_in_flight.load(), pool_slots(c.jobs));
  }
}

// The bound holds for a long run with a slow consumer: the workers wait
// instead of running ahead.
TEST(FilePool, SlowConsumerHoldsTheWorkersBack) {
  constexpr unsigned jobs = 4;
  std::atomic<std::size_t> started{0};
  std::size_t most_ahead = 0;
  const bool complete = run_in_order(
      200, jobs, [&](std::size_t, std::size_t) { ++started; },
      [&](std::size_t index, std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const std::size_t ahead = started.load() - index;
        most_ahead = ahead > most_ahead ? ahead : most_ahead;
        return true;
      });
  EXPECT_TRUE(complete);
  EXPECT_EQ(started.load(), 200U);
  EXPECT_LE(most_ahead, pool_slots(jobs));
}

TEST(FilePool, ConsumerThatStopsEndsTheRun) {
  for (const unsigned jobs : {1U, 8U}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    std::atomic<std::size_t> started{0};
    std::vector<std::size_t> consumed;
    const bool complete = run_in_order(
        1000, jobs,
        [&](std::size_t index, std::size_t) {
          ++started;
          uneven_pause(index);
        },
        [&](std::size_t index, std::size_t) {
          consumed.push_back(index);
          return index < 5;
        });
    EXPECT_FALSE(complete);
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_LE(started.load(), 6 + pool_slots(jobs));
  }
}

TEST(FilePool, StepThatThrowsIsThrownOnTheCallersThread) {
  for (const unsigned jobs : {1U, 8U}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    std::vector<std::size_t> consumed;
    EXPECT_THROW(run_in_order(
                     1000, jobs,
                     [&](std::size_t index, std::size_t) {
                       uneven_pause(index);
                       if (index == 3) {
                         throw std::runtime_error("step 3");
                       }
                     },
                     [&](std::size_t index, std::size_t) {
                       consumed.push_back(index);
                       return true;
                     }),
                 std::runtime_error);
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// Two steps fail, the later one first: the earlier index's failure is the
// one thrown, as it would be one item at a time, and the consumer gets
// every index below it and none from it on.
TEST(FilePool, LowerIndexThatFailsIsTheOneThrown) {
  for (const unsigned jobs : {1U, 8U}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    std::atomic<bool> later_failed{false};
    std::vector<std::size_t> consumed;
    std::string thrown;
    try {
      run_in_order(
          1000, jobs,
          [&](std::size_t index, std::size_t) {
            if (index == 5) {
              later_failed = true;
              throw std::runtime_error("step 5");
            }
            if (index == 3) {
              // Among several workers, index 3 fails only once index 5 has
              // (waiting at most 10 s), and a little later, so that the
              // pool has taken index 5's failure first.
              for (int waited = 0; jobs > 1 && !later_failed && waited < 10000;
                   ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              if (jobs > 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              throw std::runtime_error("step 3");
            }
          },
          [&](std::size_t index, std::size_t) {
            consumed.push_back(index);
            return true;
          });
    } catch (const std::runtime_error& failure) {
      thrown = failure.what();
    }
    EXPECT_EQ(thrown, "step 3");
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2}));
  }
}

}  // namespace
}  // namespace gradcal_test
