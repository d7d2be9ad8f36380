// Test environment of the INI, log and trace tests: a fresh temporary directory, a clock the test
// sets, and the process-wide INI and log state emptied before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/dt.h"
#include "common/ini.h"
#include "common/log.h"
#include "testing/log_reset.h"
#include "testing/temp_dir.h"

inline dt_clock_reading g_test_clock;
inline dt_clock_reading read_test_clock() {
    return g_test_clock;
}

class LogEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<TempDir>();
        dir_ = temp_->dir();
        ASSERT_FALSE(dir_.empty());
        set_clock(2008, 3, 7, 14, 5, 9, 120);
        old_clock_ = dt_set_clock_for_test(&read_test_clock);
        ini_cleanup();
        log_reset_for_test();
    }
    void TearDown() override {
        ini_cleanup();
        log_reset_for_test();
        dt_set_clock_for_test(old_clock_);
        temp_.reset();
    }

    static void set_clock(int year, int month, int day, int hour, int minute, int second,
                          int millisecond) {
        g_test_clock = {year, month, day, hour, minute, second, millisecond};
    }

    // Files of the temporary directory (testing/temp_dir.h).
    std::string path(const std::string& name) const { return temp_->path(name); }
    std::string write(const std::string& name, const std::string& text) const {
        return temp_->write(name, text);
    }
    std::string read(const std::string& name) const { return temp_->read(name); }

    // What fn writes to standard output.
    static std::string capture(const std::function<void()>& fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    std::string dir_;

  private:
    std::unique_ptr<TempDir> temp_;
    dt_clock_fn old_clock_ = nullptr;
};
