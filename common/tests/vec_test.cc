/*
 * Exercises a growable array of fixed-size elements: growth, insertion, erasure, range checks,
 * failed allocation and transfer of the block. The fixture holds one int32_t vector, and the tests
 * read its count, capacity and data directly to see the state a call leaves. A failing call
 * records a text that vec_last_error hands out once; successful calls do not clear it, so it is
 * drained before a test relies on it.
 */
#include "common/vec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Owns a vector of int32_t elements for one test.
class VecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vec_init(&v_, sizeof(int32_t));
        vec_last_error();  // start every test with no pending error
    }
    void TearDown() override { vec_clear(&v_); }

    void append(std::initializer_list<int32_t> values) {
        for (int32_t value : values) {
            // The returned pointer is the new slot inside the block. It is filled at once, before
            // another add can grow the block.
            auto* slot = static_cast<int32_t*>(vec_add_n(&v_, 1));
            ASSERT_NE(slot, nullptr);
            *slot = value;
        }
    }
    // An empty vector has null data, and null plus a count of 0 is a valid empty range, so this
    // also works after a clear.
    std::vector<int32_t> contents() const {
        const auto* first = static_cast<const int32_t*>(v_.data);
        return std::vector<int32_t>(first, first + v_.count);
    }

    VEC v_;
};

// Reading consumes the pending text, so a second call gives "(none)" until something fails again.
std::string last_error_text() {
    const char* text = vec_last_error();
    return text ? text : "(none)";
}

// When the block is too small, the new capacity is the count after the call plus the larger of 16
// and a quarter of that count. A call that still fits leaves the capacity alone.
TEST_F(VecTest, GrowthAddsAQuarterButAtLeastSixteen) {
    struct Step {
        int32_t add;
        int32_t count;
        int32_t capacity;
    };
    // The steps run on one vector, so each starts from the count and capacity the one before left.
    const Step steps[] = {
        {1, 1, 17},      // first element: 1 + 16
        {16, 17, 17},    // fills the block without growing
        {1, 18, 34},     // 18th element: 18 + 16
        {16, 34, 34},    //
        {1, 35, 51},     // 35 / 4 = 8 is below 16
        {65, 100, 125},  // 100 / 4 = 25
        {26, 126, 157},  // 126 / 4 = 31, remainder dropped
    };
    for (const Step& s : steps) {
        ASSERT_NE(vec_add_n(&v_, s.add), nullptr) << "adding " << s.add;
        EXPECT_EQ(v_.count, s.count);
        EXPECT_EQ(v_.capacity, s.capacity) << "at count " << s.count;
    }
}

TEST_F(VecTest, InsertGrowsLikeAdd) {
    // The same rule gives 18 + 16 = 34, taken from the resulting count and not from the position.
    ASSERT_NE(vec_insert_n(&v_, 0, 18), nullptr);
    EXPECT_EQ(v_.capacity, 34);
}

TEST_F(VecTest, PreallocatedVectorGrowsOnlyWhenFull) {
    VEC v;
    vec_init_n(&v, sizeof(int32_t), 10);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.capacity, 10);
    // Remembered to prove that filling the ten reserved places does not replace the block.
    void* block = v.data;
    ASSERT_NE(vec_add_n(&v, 10), nullptr);
    EXPECT_EQ(v.data, block);
    EXPECT_EQ(v.capacity, 10);
    ASSERT_NE(vec_add_n(&v, 1), nullptr);
    // The 11th element forces growth: 11 + 16 = 27.
    EXPECT_EQ(v.capacity, 27);
    vec_clear(&v);

    // A zero or negative request allocates nothing, so these vectors need no clear.
    for (int32_t n : {0, -1}) {
        vec_init_n(&v, sizeof(int32_t), n);
        EXPECT_EQ(v.capacity, 0) << n;
        EXPECT_EQ(v.data, nullptr) << n;
    }
}

TEST_F(VecTest, InsertAndEraseMoveTheFollowingElements) {
    append({1, 2, 3, 4, 5});
    // Opens a gap of two at index 2 by moving 3, 4 and 5 up; the new slots are the caller's to
    // fill.
    auto* slot = static_cast<int32_t*>(vec_insert_n(&v_, 2, 2));
    ASSERT_NE(slot, nullptr);
    slot[0] = 20;
    slot[1] = 21;
    EXPECT_EQ(contents(), (std::vector<int32_t>{1, 2, 20, 21, 3, 4, 5}));

    slot = static_cast<int32_t*>(vec_insert_n(&v_, v_.count, 1));  // at the count: appends
    ASSERT_NE(slot, nullptr);
    *slot = 6;
    slot = static_cast<int32_t*>(vec_insert_n(&v_, 0, 1));
    ASSERT_NE(slot, nullptr);
    *slot = 0;
    EXPECT_EQ(contents(), (std::vector<int32_t>{0, 1, 2, 20, 21, 3, 4, 5, 6}));

    const int32_t capacity = v_.capacity;
    // Removes 20 and 21, then the leading 0, then the trailing 6, which brings back the five
    // original elements.
    EXPECT_EQ(vec_erase_n(&v_, 3, 2), 1);
    EXPECT_EQ(vec_erase_n(&v_, 0, 1), 1);
    EXPECT_EQ(vec_erase_n(&v_, v_.count - 1, 1), 1);
    EXPECT_EQ(contents(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(vec_erase_n(&v_, 0, v_.count), 1);
    EXPECT_EQ(v_.count, 0);
    EXPECT_EQ(v_.capacity, capacity);  // never shrinks

    EXPECT_EQ(last_error_text(), "(none)");
}

TEST_F(VecTest, GetReturnsTheElementInRange) {
    append({7, 8, 9});
    for (int32_t i = 0; i < 3; ++i) {
        auto* element = static_cast<int32_t*>(vec_get(&v_, i));
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(*element, 7 + i);
    }
}

// Each failing call returns none, leaves the vector as it was and records its text.
TEST_F(VecTest, FailingCallsLeaveTheVectorAndRecordTheirText) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this pointer type. Each turns its call's own sign of
        // failure, a null pointer or a 0, into true.
        bool (*call)(VEC* v);  // true when the call reported failure
        const char* text;
    };
    // The row with size 0 beyond the count fixes the order of checks: size comes before position.
    // The overflow rows use 2147483647, which added to the position 1 or the count 3 no longer
    // fits in 32 bits, so the sum must not be allowed to wrap into range.
    const Case cases[] = {
        {"get -1", [](VEC* v) { return vec_get(v, -1) == nullptr; }, "vec_get(): out of range"},
        {"get count", [](VEC* v) { return vec_get(v, v->count) == nullptr; },
         "vec_get(): out of range"},
        {"add 0", [](VEC* v) { return vec_add_n(v, 0) == nullptr; }, "vec_add_n(): wrong size"},
        {"add -1", [](VEC* v) { return vec_add_n(v, -1) == nullptr; }, "vec_add_n(): wrong size"},
        {"insert n 0", [](VEC* v) { return vec_insert_n(v, 0, 0) == nullptr; },
         "vec_insert_n(): wrong size"},
        {"insert n 0 beyond count",
         [](VEC* v) { return vec_insert_n(v, v->count + 5, 0) == nullptr; },
         "vec_insert_n(): wrong size"},
        {"insert at -1", [](VEC* v) { return vec_insert_n(v, -1, 1) == nullptr; },
         "vec_insert_n(): out of range"},
        {"insert at count + 1", [](VEC* v) { return vec_insert_n(v, v->count + 1, 1) == nullptr; },
         "vec_insert_n(): out of range"},
        {"erase n 0", [](VEC* v) { return vec_erase_n(v, 0, 0) == 0; },
         "vec_erase_n(): out of range"},
        {"erase at -1", [](VEC* v) { return vec_erase_n(v, -1, 1) == 0; },
         "vec_erase_n(): out of range"},
        {"erase past count", [](VEC* v) { return vec_erase_n(v, 1, v->count) == 0; },
         "vec_erase_n(): out of range"},
        {"erase with position + n overflowing",
         [](VEC* v) { return vec_erase_n(v, 1, std::numeric_limits<int32_t>::max()) == 0; },
         "vec_erase_n(): out of range"},
        {"add past the 32-bit count",
         [](VEC* v) { return vec_add_n(v, std::numeric_limits<int32_t>::max()) == nullptr; },
         "vec_add_n(): insufficient memory"},
        {"insert past the 32-bit count",
         [](VEC* v) { return vec_insert_n(v, 1, std::numeric_limits<int32_t>::max()) == nullptr; },
         "vec_insert_n(): insufficient memory"},
    };
    // With three elements, erasing v->count of them from index 1 would end at 4, one past the
    // count.
    append({1, 2, 3});
    // A plain copy shares the block and serves only for comparison; clearing it as well would free
    // the block twice.
    const VEC before = v_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call(&v_));
        // Also empties the pending error, so the next case cannot pass on this one's text.
        EXPECT_EQ(last_error_text(), c.text);
        EXPECT_EQ(v_.count, before.count);
        EXPECT_EQ(v_.capacity, before.capacity);
        EXPECT_EQ(v_.data, before.data);
    }
    EXPECT_EQ(contents(), (std::vector<int32_t>{1, 2, 3}));
}

// A block that cannot grow keeps the elements already held.
TEST(VecAllocation, FailedGrowthKeepsTheElements) {
    // Elements of 256 MiB: growing to about 2^31 of them asks for 2^59 bytes, more than any
    // address space holds.
    constexpr int32_t kElemSize = 1 << 28;
    // One element is held, so the count would reach 2147483647, which still fits in 32 bits; the
    // size of the block is what makes the call fail.
    constexpr int32_t kMore = std::numeric_limits<int32_t>::max() - 1;
    VEC v;
    // Room for one element is reserved here, so the first add needs no growth.
    vec_init_n(&v, kElemSize, 1);
    vec_last_error();
    ASSERT_NE(vec_add_n(&v, 1), nullptr);
    // A marker to show that the contents, and not just the pointer, survive both failures.
    static_cast<char*>(v.data)[0] = 'x';
    const VEC before = v;

    EXPECT_EQ(vec_add_n(&v, kMore), nullptr);
    EXPECT_EQ(last_error_text(), "vec_add_n(): insufficient memory");
    EXPECT_EQ(vec_insert_n(&v, 0, kMore), nullptr);
    EXPECT_EQ(last_error_text(), "vec_insert_n(): insufficient memory");

    EXPECT_EQ(v.count, before.count);
    EXPECT_EQ(v.capacity, before.capacity);
    ASSERT_EQ(v.data, before.data);
    EXPECT_EQ(static_cast<char*>(v.data)[0], 'x');
    vec_clear(&v);
}

TEST_F(VecTest, LastErrorIsReadOnceAndOutlivesSuccessfulCalls) {
    EXPECT_EQ(vec_last_error(), nullptr);
    EXPECT_EQ(vec_get(&v_, 0), nullptr);
    append({1});  // a successful call leaves the pending error
    EXPECT_EQ(last_error_text(), "vec_get(): out of range");
    EXPECT_EQ(vec_last_error(), nullptr);

    EXPECT_EQ(vec_add_n(&v_, 0), nullptr);
    // Replaces the text of the failed add above, which was not read in between.
    EXPECT_EQ(vec_erase_n(&v_, 5, 1), 0);  // the latest failure wins
    EXPECT_EQ(last_error_text(), "vec_erase_n(): out of range");
}

TEST_F(VecTest, MoveAndAssignTransferTheBlock) {
    append({1, 2, 3});
    void* block = v_.data;

    VEC target;
    // Element size and capacity differ from the source's, so the checks below show that both are
    // taken over.
    vec_init_n(&target, 8, 4);  // its own block, freed by the assignment
    vec_assign(&target, &v_);
    EXPECT_EQ(target.elem_size, static_cast<int32_t>(sizeof(int32_t)));
    EXPECT_EQ(target.count, 3);
    EXPECT_EQ(target.capacity, 17);
    EXPECT_EQ(target.data, block);
    // The source keeps its element size, so it remains usable as an empty int32_t vector.
    EXPECT_EQ(v_.elem_size, static_cast<int32_t>(sizeof(int32_t)));
    EXPECT_EQ(v_.count, 0);
    EXPECT_EQ(v_.capacity, 0);
    EXPECT_EQ(v_.data, nullptr);

    vec_assign(&target, &target);  // assigning to itself keeps the elements
    EXPECT_EQ(target.data, block);
    EXPECT_EQ(target.count, 3);
    EXPECT_EQ(*static_cast<int32_t*>(vec_get(&target, 2)), 3);

    // v_ holds no block at this point. The move hands it back, so TearDown frees it and target
    // needs no clear.
    vec_move(&v_, &target);
    EXPECT_EQ(v_.data, block);
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(contents(), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(VecTest, ClearedVectorIsReusable) {
    append({1, 2});
    vec_clear(&v_);
    EXPECT_EQ(v_.count, 0);
    EXPECT_EQ(v_.capacity, 0);
    EXPECT_EQ(v_.data, nullptr);
    // There is no vec_init in between, so clearing has to leave the vector ready to grow again.
    append({3});
    EXPECT_EQ(contents(), (std::vector<int32_t>{3}));
}

}  // namespace
