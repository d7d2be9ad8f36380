// Test environment of the INI, log and trace tests: a fresh temporary directory, a clock the test
// sets, and the process-wide INI and log state emptied before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/dt.h"
#include "common/ini.h"
#include "common/log.h"
#include "testing/log_reset.h"

inline dt_clock_reading g_test_clock;
inline dt_clock_reading read_test_clock() {
    return g_test_clock;
}

class LogEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/meridel-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        set_clock(2008, 3, 7, 14, 5, 9, 120);
        old_clock_ = dt_set_clock_for_test(&read_test_clock);
        ini_cleanup();
        log_reset_for_test();
    }
    void TearDown() override {
        ini_cleanup();
        log_reset_for_test();
        dt_set_clock_for_test(old_clock_);
        std::filesystem::remove_all(dir_);
    }

    static void set_clock(int year, int month, int day, int hour, int minute, int second,
                          int millisecond) {
        g_test_clock = {year, month, day, hour, minute, second, millisecond};
    }

    // The full path of a file of the temporary directory.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes text as the file name of the temporary directory; returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    // The content of a file of the temporary directory ("<missing>" when it does not exist).
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What fn writes to standard output.
    static std::string capture(const std::function<void()>& fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    std::string dir_;

  private:
    dt_clock_fn old_clock_ = nullptr;
};
