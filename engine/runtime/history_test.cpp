/*
 * Exercises two fixed-size containers through their C calls: a ring of equal-sized records read
 * back by age, and a byte ring whose reads may come back short. Fixture tests create the object
 * with the size they need, and TearDown destroys whatever was created. The single-threaded tests
 * use tiny sizes so that a handful of letters crosses the wrap and can be traced by hand, while
 * the threaded ones check totals or byte order. Several expectations read struct fields directly,
 * so they depend on the internal layout as well as on the calls.
 */
#include "engine/runtime/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class History : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A test whose create failed leaves ring null, and destroying a null handle returns
        // VL_ERR_ARGUMENT, so this check keeps one failure from being reported twice.
        if (ring != nullptr) {
            EXPECT_EQ(VlHistoryDestroy(&ring), VL_OK);
        }
    }
    // Fills all four bytes with c, so the ring must take records of at least 4 bytes. A failed
    // ASSERT returns from this helper only; the calling test runs on.
    void Push(char c)
    {
        const char record[4] = {c, c, c, c};
        ASSERT_EQ(VlHistoryPush(ring, record, sizeof record), VL_OK);
    }
    // Age 0 is the newest record and negative ages are older ones. A refused lookup becomes '?',
    // which no test pushes, so it shows as a mismatch instead of a read through a bad pointer.
    char At(int32_t age)
    {
        void* p = nullptr;
        if (VlHistoryGet(ring, age, &p) != VL_OK) return '?';
        return *static_cast<char*>(p);
    }
    VlHistory* ring = nullptr;
};

TEST_F(History, KeepsTheNewestRecordsNewestFirstAcrossTheWrap)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 4, 3), VL_OK);
    for (char c : {'A', 'B', 'C', 'D'}) Push(c);
    uint32_t count = 0;
    EXPECT_EQ(VlHistoryCount(ring, &count), VL_OK);
    EXPECT_EQ(count, 3u);
    // With depth 3, A, B and C fill slots 0 to 2 and D then replaces A in slot 0. Walking back
    // from D therefore wraps to slot 2 for C and goes on to slot 1 for B.
    EXPECT_EQ(At(0), 'D');
    EXPECT_EQ(At(-1), 'C');
    EXPECT_EQ(At(-2), 'B');
    void* p = &count;
    // Valid ages run from -(depth - 1) to 0, here -2 to 0, so both neighbours of that range are
    // bad arguments.
    EXPECT_EQ(VlHistoryGet(ring, -3, &p), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryGet(ring, 1, &p), VL_ERR_ARGUMENT);
    Push('E');
    Push('F');
    EXPECT_EQ(At(0), 'F');
    EXPECT_EQ(At(-1), 'E');
    EXPECT_EQ(At(-2), 'D');
}

TEST_F(History, ReadingPastTheRecordsHeldGivesNotFoundAndNull)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 4, 5), VL_OK);
    // p starts non-null so that the null seen afterwards must have been written by the failing
    // call.
    void* p = &ring;
    EXPECT_EQ(VlHistoryGet(ring, 0, &p), VL_ERR_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    Push('A');
    Push('B');
    EXPECT_EQ(At(-1), 'A');
    p = &ring;
    // Age -2 is within the depth of 5 but only two records are held, hence not found rather than a
    // bad argument.
    EXPECT_EQ(VlHistoryGet(ring, -2, &p), VL_ERR_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
}

TEST_F(History, PopDropsTheNewestAndEmptiesToTheFirstSlot)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 4, 3), VL_OK);
    Push('A');
    void* first = nullptr;
    ASSERT_EQ(VlHistoryGet(ring, 0, &first), VL_OK);
    EXPECT_EQ(VlHistoryPop(ring), VL_OK);
    uint32_t count = 9;
    EXPECT_EQ(VlHistoryCount(ring, &count), VL_OK);
    EXPECT_EQ(count, 0u);
    // -1 marks an empty ring. The next push then lands in slot 0 again, which is why B gets the
    // address A had.
    EXPECT_EQ(ring->newest, -1);
    EXPECT_EQ(VlHistoryPop(ring), VL_OK);  // empty: nothing happens
    Push('B');
    void* again = nullptr;
    ASSERT_EQ(VlHistoryGet(ring, 0, &again), VL_OK);
    EXPECT_EQ(again, first);
}

TEST_F(History, PopAcrossSlotZeroWrapsToTheLastSlot)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 4, 3), VL_OK);
    for (char c : {'A', 'B', 'C', 'D'}) Push(c);  // D sits in slot 0
    EXPECT_EQ(VlHistoryPop(ring), VL_OK);
    // Stepping back from slot 0 gives depth - 1 = 2. D had overwritten A, so only C and B are
    // left.
    EXPECT_EQ(ring->newest, 2);
    EXPECT_EQ(At(0), 'C');
    EXPECT_EQ(At(-1), 'B');
}

TEST_F(History, RecordsAreStoredInSlotsRoundedToEightBytes)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 12, 2), VL_OK);
    // 12 rounds up to 16, and the rounded size is also the push limit: 16 bytes are accepted
    // although 12 were asked for, 17 are refused and leave the count at 1.
    EXPECT_EQ(ring->recordSize, 16u);
    uint8_t record[17] = {};
    EXPECT_EQ(VlHistoryPush(ring, record, 16), VL_OK);
    EXPECT_EQ(VlHistoryPush(ring, record, 17), VL_ERR_RANGE);
    uint32_t count = 0;
    EXPECT_EQ(VlHistoryCount(ring, &count), VL_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(History, ShortPushKeepsTheRestOfTheSlot)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 8, 1), VL_OK);
    const char full[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(VlHistoryPush(ring, full, 8), VL_OK);
    // Depth 1 makes this push reuse the slot just filled, so bytes 2 to 7 still hold 345678.
    ASSERT_EQ(VlHistoryPush(ring, "ab", 2), VL_OK);
    void* p = nullptr;
    ASSERT_EQ(VlHistoryGet(ring, 0, &p), VL_OK);
    EXPECT_EQ(std::memcmp(p, "ab345678", 8), 0);
}

TEST_F(History, ClearEmptiesAndKeepsTheStorage)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 4, 3), VL_OK);
    for (char c : {'A', 'B', 'C'}) Push(c);
    uint8_t* storage = ring->pRecords;
    EXPECT_EQ(VlHistoryClear(ring), VL_OK);
    uint32_t count = 9;
    EXPECT_EQ(VlHistoryCount(ring, &count), VL_OK);
    EXPECT_EQ(count, 0u);
    // The same address shows that clearing resets the bookkeeping without allocating anew.
    EXPECT_EQ(ring->pRecords, storage);
    Push('Z');
    EXPECT_EQ(At(0), 'Z');
}

TEST_F(History, ConcurrentPushesKeepTheCountAtTheDepth)
{
    ASSERT_EQ(VlHistoryCreate(&ring, 8, 30), VL_OK);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this] {
            // Four writers make 2000 pushes into 30 slots, so the count has to stop at the depth
            // while slots are being overwritten. Only the count is checked, not which records
            // survive.
            for (uint64_t i = 0; i < 500; ++i) VlHistoryPush(ring, &i, sizeof i);
        });
    }
    for (auto& w : writers) w.join();
    uint32_t count = 0;
    EXPECT_EQ(VlHistoryCount(ring, &count), VL_OK);
    EXPECT_EQ(count, 30u);
}

TEST(HistoryCreate, RefusesBadArguments)
{
    VlHistory* ring = nullptr;
    EXPECT_EQ(VlHistoryCreate(nullptr, 4, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryCreate(&ring, 0, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryCreate(&ring, 4, 0), VL_ERR_ARGUMENT);
    // The product is 2^28 * 2^8 = 2^36 bytes, whose low 32 bits are all zero, so the size has to
    // be checked in wider arithmetic than 32 bits.
    EXPECT_EQ(VlHistoryCreate(&ring, 0x10000000, 0x100), VL_ERR_RANGE);  // 4 GiB does not fit a block
    EXPECT_EQ(ring, nullptr);
    EXPECT_EQ(VlHistoryPush(nullptr, "a", 1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryPop(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryClear(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryDestroy(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlHistoryDestroy(&ring), VL_ERR_ARGUMENT);
}

// ---- Cyclic buffer ----

class CyclicBuffer : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (buffer != nullptr) {
            EXPECT_EQ(VlCyclicBufferDestroy(&buffer), VL_OK);
        }
    }
    VlCyclicBuffer* buffer = nullptr;
};

TEST_F(CyclicBuffer, WriteWrapsAndReadsComeInContiguousPieces)
{
    ASSERT_EQ(VlCyclicBufferCreate(&buffer, 8), VL_OK);
    char out[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(VlCyclicBufferWrite(buffer, "abcdef", 6), VL_OK);
    ASSERT_EQ(VlCyclicBufferRead(buffer, out, 4, &got), VL_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
    ASSERT_EQ(VlCyclicBufferWrite(buffer, "ghijkl", 6), VL_OK);  // wraps
    // The buffer is full here: efgh lies at offsets 4 to 7 and ijkl at 0 to 3. A read stops at the
    // end of the area, so asking for 8 gives 4, and a second read fetches the rest.
    ASSERT_EQ(VlCyclicBufferRead(buffer, out, 8, &got), VL_OK);
    EXPECT_EQ(got, 4u);  // up to the end of the area
    EXPECT_EQ(std::memcmp(out, "efgh", 4), 0);
    ASSERT_EQ(VlCyclicBufferRead(buffer, out, 8, &got), VL_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(out, "ijkl", 4), 0);
    // Reading an empty buffer succeeds with zero bytes; callers tell empty by got, not by the
    // code.
    ASSERT_EQ(VlCyclicBufferRead(buffer, out, 8, &got), VL_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(CyclicBuffer, RefusesWritesLargerThanTheFreeRoomWithoutWriting)
{
    ASSERT_EQ(VlCyclicBufferCreate(&buffer, 8), VL_OK);
    EXPECT_EQ(VlCyclicBufferWrite(buffer, "123456789", 9), VL_ERR_RING_FULL);
    ASSERT_EQ(VlCyclicBufferWrite(buffer, "12345678", 8), VL_OK);
    EXPECT_EQ(VlCyclicBufferWrite(buffer, "9", 1), VL_ERR_RING_FULL);
    char out[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(VlCyclicBufferRead(buffer, out, 3, &got), VL_OK);
    // Three bytes are free, so four are refused whole rather than cut to fit, and three then go
    // in.
    EXPECT_EQ(VlCyclicBufferWrite(buffer, "abcd", 4), VL_ERR_RING_FULL);
    EXPECT_EQ(VlCyclicBufferWrite(buffer, "abc", 3), VL_OK);
    EXPECT_EQ(VlCyclicBufferWrite(buffer, "", 0), VL_OK);
}

TEST_F(CyclicBuffer, TotalsStayBoundedOverManyRounds)
{
    ASSERT_EQ(VlCyclicBufferCreate(&buffer, 8), VL_OK);
    char out[8];
    uint32_t got = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(VlCyclicBufferWrite(buffer, "xyz", 3), VL_OK);
        uint32_t total = 0;
        // A group of three that crosses the end takes two reads: the third round starts at offset
        // 6 and yields 2 bytes, then 1.
        while (total < 3) {
            ASSERT_EQ(VlCyclicBufferRead(buffer, out, 8, &got), VL_OK);
            total += got;
        }
    }
    // 3000 bytes pass through, so these limits hold only if the totals are brought back down along
    // the way. They are equal because the buffer is drained.
    EXPECT_LE(buffer->totalRead, 8u);
    EXPECT_LE(buffer->totalWritten, 16u);
    EXPECT_EQ(buffer->totalWritten, buffer->totalRead);
}

TEST_F(CyclicBuffer, OneWriterAndOneReaderPassEveryByteInOrder)
{
    // 61, 17 and 23 share no factor, so the wrap falls at changing places within the chunks.
    ASSERT_EQ(VlCyclicBufferCreate(&buffer, 61), VL_OK);
    constexpr uint32_t kBytes = 200000;
    std::thread writer([this] {
        uint8_t chunk[17];
        for (uint32_t sent = 0; sent < kBytes;) {
            const uint32_t n = std::min<uint32_t>(sizeof chunk, kBytes - sent);
            // Multiplying by 7, an odd number, gives 256 different values before repeating, so a
            // lost or swapped byte breaks the expected sequence.
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 7);
            if (VlCyclicBufferWrite(buffer, chunk, n) == VL_OK) {
                sent += n;
            } else {
                std::this_thread::yield();  // full: let the reader drain
            }
        }
    });
    uint32_t received = 0;
    bool inOrder = true;
    uint8_t out[23];
    while (received < kBytes) {
        uint32_t got = 0;
        ASSERT_EQ(VlCyclicBufferRead(buffer, out, sizeof out, &got), VL_OK);
        for (uint32_t i = 0; i < got; ++i) {
            inOrder = inOrder && out[i] == static_cast<uint8_t>((received + i) * 7);
        }
        received += got;
        if (got == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kBytes);
}

// Two readers at once (the serial port's output thread and a Flush): every
// byte is taken by exactly one of them.
TEST_F(CyclicBuffer, TwoReadersTakeEveryByteOnce)
{
    ASSERT_EQ(VlCyclicBufferCreate(&buffer, 61), VL_OK);
    constexpr uint32_t kBytes = 100000;
    std::atomic<uint32_t> taken{0};
    std::atomic<uint64_t> sum{0};
    auto reader = [&] {
        uint8_t out[13];
        while (taken.load() < kBytes) {
            uint32_t got = 0;
            VlCyclicBufferRead(buffer, out, sizeof out, &got);
            for (uint32_t i = 0; i < got; ++i) sum += out[i];
            // Raised after sum, and both readers loop until it reaches kBytes, so the joins below
            // leave both totals complete.
            taken += got;
            if (got == 0) std::this_thread::yield();
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    uint64_t sent = 0;
    for (uint32_t i = 0; i < kBytes;) {
        const uint8_t byte = static_cast<uint8_t>(i * 13 + 1);
        if (VlCyclicBufferWrite(buffer, &byte, 1) == VL_OK) {
            sent += byte;
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    first.join();
    second.join();
    EXPECT_EQ(taken.load(), kBytes);
    // Order cannot be checked across two readers. The byte count together with the sum catches
    // losses and duplicates that one total alone could miss.
    EXPECT_EQ(sum.load(), sent);
}

TEST(CyclicBufferCreate, RefusesBadArguments)
{
    VlCyclicBuffer* buffer = nullptr;
    EXPECT_EQ(VlCyclicBufferCreate(nullptr, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlCyclicBufferCreate(&buffer, 0), VL_ERR_FAILED);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(VlCyclicBufferDestroy(&buffer), VL_ERR_ARGUMENT);
    uint32_t got = 0;
    char out[1];
    EXPECT_EQ(VlCyclicBufferWrite(nullptr, "a", 1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlCyclicBufferRead(nullptr, out, 1, &got), VL_ERR_ARGUMENT);
}

}  // namespace
