// Helpers shared by the registry tests: a scratch directory that is also the working directory,
// and small files written into it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tessalume::registry::test {

// Creates a fresh directory, makes it the working directory, and undoes both on destruction.
class ScratchDir {
public:
    ScratchDir() : previous_(std::filesystem::current_path()) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tessalume-registry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `text` to `name` (relative to the directory) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const {
        const auto p = path_ / name;
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace tessalume::registry::test
