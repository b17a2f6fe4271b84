// A small layer over the platform's dynamic-library calls (dlopen, dlsym, dlclose).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tessalume/error.hpp"

namespace tessalume::registry {

// For a 64-bit ELF file of this machine's byte order: what of it lies past the file's end (its
// program or section header table, or a loadable segment's bytes), as a clause ("its loadable segment
// 2 lies at bytes 4096 to 9000 but the file holds 3000 bytes"); nothing when all of it lies within.
// Anything else (no such file, not ELF, another class) is left to the loader's own refusal.
std::optional<std::string> check_elf_extent(const std::filesystem::path& path);

// An opened library, released exactly once: by `close` or by the destructor.
class LoadedLibrary {
public:
    // Opens `path` with RTLD_NOW | RTLD_LOCAL (a path without a slash is given one, "./x").
    // Fails with LibraryLoading(displayed path, "dlopen failed: " + the loader's message), or with
    // LibraryLoading(displayed path, "the file is cut short (...)...") for a file check_elf_extent faults.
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
