// A temporary folder that is the working folder while it lives, for the tests of what the
// uploader writes beside it (the logs, runs.log, tosend.txt); removed with all it holds.
#pragma once

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

class WorkingFolder {
  public:
    WorkingFolder() {
        char pattern[] = "/tmp/uploader-test-XXXXXX";
        if (getcwd(saved_, sizeof saved_) == nullptr || mkdtemp(pattern) == nullptr ||
            chdir(pattern) != 0)
            throw std::runtime_error("no temporary working folder");
        folder_ = pattern;
    }
    ~WorkingFolder() {
        if (chdir(saved_) == 0)
            std::filesystem::remove_all(folder_);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    char saved_[PATH_MAX] = {};
    std::string folder_;
};
