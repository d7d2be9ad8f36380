// A temporary directory for one test: made fresh under /tmp, removed with everything in it when
// the object goes, with helpers to write and read its files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
  public:
    // prefix names the directory ("/tmp/<prefix>-XXXXXX"); a failure fails the test.
    explicit TempDir(const std::string& prefix = "meridel-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) {
            dir_ = pattern;
        } else {
            ADD_FAILURE() << "cannot make a temporary directory " << pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& dir() const { return dir_; }
    // The full path of a file of the directory.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes text as the file name; returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    // The content of the file name ("<missing>" when it does not exist).
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string dir_;
};
