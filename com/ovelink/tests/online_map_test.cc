// The subscription map at the process's end: the client library's callback thread can still route
// an event while the exit handlers run, after the map has been destroyed.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include "com/ovelink/online_map.h"

namespace {

TEST(OnlineMap, AnEventRoutedAfterTheMapEndedAtExitFindsNothing) {
    // A fresh process, so that the map is made after the exit handler below and is destroyed
    // before it runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                OnlineRef entry;
                if (online_map_find(7, &entry)) _exit(3);
            });
            online_map_insert(7, nullptr, nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
