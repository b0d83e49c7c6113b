// The process-wide inference source list, and the GStreamer elements its sources refer to.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "DataSource.h"

namespace {

// Every test starts from a library that has handed out no instance yet.
class InferInfoTest : public ::testing::Test {
protected:
    // Dropping the global's reference makes the next CreateNew build an instance; doing the same
    // in TearDown keeps sources from leaking into later tests.
    void SetUp() override { m_InferInfo.reset(); }
    void TearDown() override { m_InferInfo.reset(); }
};

TEST_F(InferInfoTest, CallsShareOneInstanceThatStartsPlayingAndEmpty) {
    std::shared_ptr<InferInfo> first = InferInfo::CreateNew();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Play);
    EXPECT_TRUE(first->DataSources.empty());
    EXPECT_EQ(m_InferInfo, first);

    DataSource source;
    EXPECT_EQ(0, source.Id);
    EXPECT_EQ(0, source.sourceId);
    EXPECT_EQ(nullptr, source.source_bin);
    EXPECT_FALSE(source.Play);
    EXPECT_EQ(0, source.AddrNum);
    // Changes made through the first pointer are read back through the second, which shows that a
    // later call neither copies nor resets the instance.
    source.sourceId = 7;
    source.uri = "rtsp://10.0.0.13/main";
    first->DataSources.push_back(source);
    first->Play = false;

    std::shared_ptr<InferInfo> second = InferInfo::CreateNew();
    EXPECT_EQ(first, second);
    ASSERT_EQ(1u, second->DataSources.size());
    EXPECT_EQ("rtsp://10.0.0.13/main", second->DataSources[0].uri);
    EXPECT_FALSE(second->Play);
    EXPECT_EQ(3, first.use_count()); // the global and the two callers
}

TEST_F(InferInfoTest, EmptiedGlobalGetsAFreshInstanceWhileTheOldOneLivesOn) {
    std::shared_ptr<InferInfo> old = InferInfo::CreateNew();
    old->DataSources.emplace_back();
    old->Play = false;

    // Only the global's share is given up. The caller's pointer keeps the old instance and its one
    // source alive, hence the use count of 1 below.
    m_InferInfo.reset();
    std::shared_ptr<InferInfo> fresh = InferInfo::CreateNew();
    EXPECT_NE(old, fresh);
    EXPECT_TRUE(fresh->Play);
    EXPECT_TRUE(fresh->DataSources.empty());
    EXPECT_EQ(m_InferInfo, fresh);
    EXPECT_EQ(1, old.use_count());
    EXPECT_EQ(1u, old->DataSources.size());
}

TEST_F(InferInfoTest, ConcurrentFirstCallsGetOneInstance) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // The global must be empty at the start of a round, or the threads would just fetch an
        // existing instance and not compete to create it.
        m_InferInfo.reset();
        // Sized up front, so that each thread writes its own element without a lock; the results
        // are read after the joins.
        std::vector<std::shared_ptr<InferInfo>> got(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Threads spin until all 16 have arrived, so that their calls to CreateNew overlap
                // as closely as possible.
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                got[i] = InferInfo::CreateNew();
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        for (const auto &p : got) {
            ASSERT_EQ(m_InferInfo, p);
        }
        // 16 pointers in the vector plus the global make 17; another count would mean a lost or an
        // extra owner.
        EXPECT_EQ(kThreads + 1, m_InferInfo.use_count());
    }
}

// A real element, owned by the test: the sources only hold its handle.
class SourceElementTest : public InferInfoTest {
protected:
    void SetUp() override {
        InferInfoTest::SetUp();
        // GStreamer has to be initialised before an element is made.
        gst_init(nullptr, nullptr);
        element = gst_element_factory_make("fakesrc", "camera13");
        ASSERT_NE(nullptr, element);
        // A new element carries a floating reference. Sinking it makes the test the owner without
        // raising the count, which stays 1.
        gst_object_ref_sink(element);
        ASSERT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(element));
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the element may be null.
        if (element) {
            gst_object_unref(element);
        }
        InferInfoTest::TearDown();
    }

    GstElement *element = nullptr;
};

TEST_F(SourceElementTest, CopyingAndDestroyingSourcesLeavesTheElementAlone) {
    {
        DataSource source;
        source.source_bin = element;
        DataSource copy = source;
        DataSource assigned;
        assigned = copy;
        // Moving a source copies the raw handle, so no reference is taken or released here either.
        DataSource moved = std::move(assigned);
        EXPECT_EQ(element, copy.source_bin);
        EXPECT_EQ(element, moved.source_bin);
        EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(element));
    }
    EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(element));

    std::shared_ptr<InferInfo> list = InferInfo::CreateNew();
    for (int i = 0; i < 3; ++i) {
        DataSource source;
        source.source_bin = element;
        list->DataSources.push_back(source); // grows and relocates the earlier ones
    }
    EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(element));
    // The global still owns the instance at this point, so the sources are destroyed by the reset
    // that follows.
    list.reset();
    m_InferInfo.reset(); // the last owner: the instance and its sources go
    EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(element));
    EXPECT_STREQ("camera13", GST_OBJECT_NAME(element));
}

} // namespace
