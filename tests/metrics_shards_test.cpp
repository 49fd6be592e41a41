// The host's own counters and histograms keep a shard per counting thread;
// what a scrape collects is every thread's counts, whatever the number of
// threads (more threads than shards share them), in the right buckets.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "host/metrics.h"

namespace {

TEST(MetricShards, ThreadsCountedApartAddUpInEveryBucket)
{
    const std::vector<double> bounds = {0.001, 0.01, 0.1, 1};
    // Each thread observes one value of each bucket, +Inf's included.
    const double kValues[] = {0.0005, 0.005, 0.05, 0.5, 5};
    const int kPerThread = 2000;
    for (unsigned threads : {1u, kMetricShards - 1, kMetricShards + 3, 3 * kMetricShards}) {
        SCOPED_TRACE(threads);
        AtomicHistogram histogram(bounds);
        ShardedCounter counter;
        std::vector<std::thread> counting;
        for (unsigned t = 0; t < threads; ++t) {
            counting.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i) {
                    for (double value : kValues) {
                        histogram.Observe(value);
                    }
                    counter.Increment();
                }
            });
        }
        for (std::thread &thread : counting) {
            thread.join();
        }
        const unsigned long long each = static_cast<unsigned long long>(threads) * kPerThread;
        EXPECT_EQ(counter.Value(), each);
        prometheus::ClientMetric metric = histogram.Collect();
        ASSERT_EQ(metric.histogram.bucket.size(), bounds.size() + 1);
        for (size_t i = 0; i < metric.histogram.bucket.size(); ++i) {
            EXPECT_EQ(metric.histogram.bucket[i].cumulative_count, each * (i + 1)) << i;
        }
        EXPECT_TRUE(std::isinf(metric.histogram.bucket.back().upper_bound));
        EXPECT_EQ(metric.histogram.sample_count, each * 5);
        EXPECT_NEAR(metric.histogram.sample_sum, static_cast<double>(each) * 5.5555, 1e-6 * each);
    }
}

}  // namespace
