// A small layer over the platform's dynamic-library calls (dlopen, dlsym, dlclose).
#pragma once

#include <filesystem>
#include <string>

#include "tessalume/error.hpp"

namespace tessalume::registry {

// An opened library, released exactly once: by `close` or by the destructor.
class LoadedLibrary {
public:
    // Opens `path` with RTLD_NOW | RTLD_LOCAL (a path without a slash is given one, "./x").
    // Fails with LibraryLoading(displayed path, "dlopen failed: " + the loader's message).
    static Result<LoadedLibrary> open(const std::filesystem::path& path);

    LoadedLibrary(LoadedLibrary&& other) noexcept;
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // The address of an exported symbol, or null when the library does not export it.
    void* symbol(const char* name) const;

    // Releases the library (once); later calls do nothing.
    void close();

    const std::filesystem::path& path() const { return path_; }
    bool unloaded() const { return unloaded_; }

private:
    LoadedLibrary(std::filesystem::path path, void* handle) : path_(std::move(path)), handle_(handle) {}

    std::filesystem::path path_;
    void* handle_ = nullptr;
    bool unloaded_ = false;
};

}  // namespace tessalume::registry
