// The "persistent" pool and "freerun" producers, with the monitor's clock
// in the test's hand.
#include <gtest/gtest.h>

#include <atomic>

#include "io_engine_fixture.h"
#include "persistent_pool.h"

namespace {

// Drives the pool of persistent producers through reuse, expiry and exhaustion without waiting in
// real time. The fixture starts an engine, registers the pool again and replaces its clock with
// now_, in seconds; a test then moves now_ and calls the monitor pass itself. A producer goes from
// held, through closed by its user, to orphaned at a pass, and from there is either taken again or
// released by a later pass.
class PoolTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The monitor's passes are run by the test itself.
    producer_persistent_stop();
    producer_persistent_register(ctx_->core->repository, false);
    producer_persistent_set_clock([this] { return now_.load(); });
    profile_ = mlt_profile_init("dv_pal");
  }
  void TearDown() override {
    // The clock callback captures this fixture, so it is taken out before the fixture goes away.
    // The profile is closed after the pool has stopped, because the pooled producers were created
    // with it.
    producer_persistent_set_clock(nullptr);
    producer_persistent_stop();
    if (profile_) mlt_profile_close(profile_);
    EngineTest::TearDown();
  }
  mlt_producer get(const char* resource) { return mlt_factory_producer(profile_, "persistent", resource); }

  std::atomic<int64_t> now_{1000};
  mlt_profile profile_ = nullptr;
};

TEST_F(PoolTest, SecondUserGetsNothingWhileTheFirstHoldsIt) {
  mlt_producer a = get("color:#ff0000");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(a), "freerun"));
  EXPECT_EQ(0, mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(a), "prefill"));
  // One reference belongs to the pool and one to the caller. Closing the producer gives back the
  // caller's, and the pool's keeps it alive for reuse.
  EXPECT_EQ(2, mlt_properties_ref_count(MLT_PRODUCER_PROPERTIES(a)));
  EXPECT_EQ(nullptr, get("color:#ff0000"));
  EXPECT_TRUE(wait_log("producer_persistent_init: busy [color:#ff0000]"));
  mlt_producer_close(a);
}

TEST_F(PoolTest, ReuseWithinThreeSecondsKeepsTheSlotWithoutFilters) {
  mlt_producer a = get("color:#00ff00");
  ASSERT_NE(nullptr, a);
  int slot = producer_persistent_slot_of("color:#00ff00");
  ASSERT_GE(slot, 0);
  mlt_filter f = mlt_factory_filter(profile_, "audiochannels", nullptr);
  ASSERT_NE(nullptr, f);
  mlt_producer_attach(a, f);
  // Attaching took a reference of its own, so this drops the test's and leaves the filter on the
  // producer for the pool to remove.
  mlt_filter_close(f);
  mlt_producer_close(a);

  EXPECT_TRUE(producer_persistent_monitor_pass());  // becomes orphaned at 1000
  now_ = 1003;
  EXPECT_FALSE(producer_persistent_monitor_pass());  // 3 s are not more than 3 s
  mlt_producer b = get("color:#00ff00");
  // The same producer comes back from the same slot, but without the filter its last user
  // attached; otherwise one clip's filters would leak into the next.
  ASSERT_EQ(a, b);
  EXPECT_EQ(slot, producer_persistent_slot_of("color:#00ff00"));
  EXPECT_EQ(nullptr, mlt_service_filter(MLT_PRODUCER_SERVICE(b), 0));
  EXPECT_TRUE(wait_log("reused [color:#00ff00] from slot"));
  // 100 s after the orphan mark a release would be long due, so this shows that taking the
  // producer again cancelled the mark.
  now_ = 1100;
  EXPECT_FALSE(producer_persistent_monitor_pass());  // held again: not orphaned
  EXPECT_EQ(slot, producer_persistent_slot_of("color:#00ff00"));
  mlt_producer_close(b);
}

TEST_F(PoolTest, UnusedForMoreThanThreeSecondsIsReleased) {
  mlt_producer a = get("color:#0000ff");
  ASSERT_NE(nullptr, a);
  mlt_producer_close(a);
  // This pass marks the producer at 1000 and starts the count. At 1003 its age is 3, which is not
  // over the limit, and at 1004 it is 4, so the slot is emptied.
  EXPECT_TRUE(producer_persistent_monitor_pass());
  now_ = 1003;
  producer_persistent_monitor_pass();
  EXPECT_GE(producer_persistent_slot_of("color:#0000ff"), 0);
  now_ = 1004;
  EXPECT_TRUE(producer_persistent_monitor_pass());
  EXPECT_EQ(-1, producer_persistent_slot_of("color:#0000ff"));
  EXPECT_TRUE(wait_log("become obsolete"));
}

TEST_F(PoolTest, ThirtyThirdResourceFindsNoSlot) {
  std::vector<mlt_producer> held;
  for (int i = 0; i < PERSISTENT_SLOTS; ++i) {
    char res[32];
    // Every resource needs its own name, since asking again for a held one would fail as busy
    // instead of using up a slot. All stay held, so no slot can be given to the extra resource.
    snprintf(res, sizeof res, "color:#0000%02x", i + 1);
    mlt_producer p = get(res);
    ASSERT_NE(nullptr, p) << res;
    held.push_back(p);
  }
  EXPECT_EQ(nullptr, get("color:#ffffff"));
  EXPECT_TRUE(wait_log("no free slot for [color:#ffffff]"));
  for (auto p : held) mlt_producer_close(p);
}

// A freerun producer carries the same two properties as a pooled one but takes no slot, so the
// pool's limit and its busy check do not apply to it.
TEST_F(PoolTest, FreerunIsMarkedAndNotPooled) {
  mlt_producer p = mlt_factory_producer(profile_, "freerun", "color:#123456");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(p), "freerun"));
  EXPECT_EQ(0, mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(p), "prefill"));
  EXPECT_EQ(-1, producer_persistent_slot_of("color:#123456"));
  EXPECT_TRUE(wait_log("producer_freerun_init: created [color:#123456]"));
  mlt_producer_close(p);
}

}  // namespace
