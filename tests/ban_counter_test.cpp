// The failure counter of the ban engine over longer runs than one ban: what
// it remembers after a ban, after its periodic pruning of old addresses and
// after a lift.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "defence/internal.h"

namespace {

using qarnsim::live::FailureCounter;

const long long kWindow = 600000;  // 10 minutes, ms
const int kMax = 5;

// One step of a run: a refused login of `address` at `at`, or (lift) the
// engine forgetting that address's failures up to `at`.
struct Step {
    const char *address;
    long long at;
    bool lift;
    int counted;  // what the counter says it counted; -1 for a lift
    bool bans;
};

Step Fail(const char *address, long long at, int counted, bool bans = false)
{
    return Step{address, at, false, counted, bans};
}

Step Lift(const char *address, long long at)
{
    return Step{address, at, true, -1, false};
}

struct CounterRun {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const CounterRun &run, std::ostream *out)
{
    *out << run.name;
}

class FailureCounterRunTest : public ::testing::TestWithParam<CounterRun> {};

TEST_P(FailureCounterRunTest, CountsAndBansAsEachStepSays)
{
    FailureCounter counter;
    const CounterRun &run = GetParam();
    for (size_t i = 0; i < run.steps.size(); ++i) {
        const Step &step = run.steps[i];
        if (step.lift) {
            counter.ForgetUpTo(step.address, step.at);
            continue;
        }
        int counted = -1;
        bool banned = counter.Refused(step.address, step.at, kWindow, kMax, counted);
        EXPECT_EQ(banned, step.bans) << "step " << i << " (" << step.address << " at "
                                     << step.at << ")";
        EXPECT_EQ(counted, step.counted) << "step " << i << " (" << step.address << " at "
                                         << step.at << ")";
    }
}

const char kA[] = "127.0.0.2";
const char kB[] = "127.0.0.3";

INSTANTIATE_TEST_SUITE_P(
    Runs, FailureCounterRunTest,
    ::testing::Values(
        // A ban starts the count again: the next failure is the first.
        CounterRun{"after_a_ban_the_next_failure_counts_one",
            {Fail(kA, 1, 1), Fail(kA, 2, 2), Fail(kA, 3, 3), Fail(kA, 4, 4),
             Fail(kA, 5, 5, true), Fail(kA, 6, 1), Fail(kA, 7, 2), Fail(kA, 8, 3),
             Fail(kA, 9, 4), Fail(kA, 10, 5, true)}},
        // The counter prunes once a window has passed since its last
        // prune. An address whose first failure has left the window but
        // whose later ones are recent keeps those: its next failures ban.
        CounterRun{"pruning_keeps_the_recent_failures_of_an_address",
            {Fail(kA, 10, 1), Fail(kA, kWindow - 300, 2), Fail(kA, kWindow - 200, 3),
             Fail(kA, kWindow - 100, 4),
             // B's failure comes a window after the start: the prune runs,
             // with A's first failure outside the window and three inside.
             Fail(kB, kWindow + 20, 1), Fail(kA, kWindow + 30, 4),
             Fail(kA, kWindow + 40, 5, true)}},
        // A lift forgets the failures so far: one more does not ban.
        CounterRun{"after_a_lift_one_more_failure_does_not_ban",
            {Fail(kA, 1, 1), Fail(kA, 2, 2), Fail(kA, 3, 3), Fail(kA, 4, 4), Lift(kA, 4),
             Fail(kA, 5, 1), Fail(kA, 6, 2), Fail(kA, 7, 3), Fail(kA, 8, 4),
             Fail(kA, 9, 5, true)}},
        // A ban, its lift, then failures again: counted from one.
        CounterRun{"a_ban_its_lift_and_one_failure",
            {Fail(kA, 1, 1), Fail(kA, 2, 2), Fail(kA, 3, 3), Fail(kA, 4, 4),
             Fail(kA, 5, 5, true), Lift(kA, 100), Fail(kA, 101, 1), Fail(kA, 102, 2)}},
        // A lift at a time before the later failures keeps those, and a lift
        // of another address changes nothing.
        CounterRun{"a_lift_forgets_only_what_came_up_to_it",
            {Fail(kA, 1, 1), Fail(kA, 2, 2), Fail(kA, 3, 3), Fail(kA, 4, 4), Lift(kA, 2),
             Lift(kB, 10), Fail(kA, 11, 3), Fail(kA, 12, 4), Fail(kA, 13, 5, true)}}),
    [](const ::testing::TestParamInfo<CounterRun> &info) { return std::string(info.param.name); });

}  // namespace
