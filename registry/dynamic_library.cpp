#include "registry/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace tessalume::registry {

Result<LoadedLibrary> LoadedLibrary::open(const std::filesystem::path& path) {
    // dlopen searches the library path for a name without a slash; a plugin file is always
    // opened as the file it names.
    std::string native = path.native();
    if (native.find('/') == std::string::npos) native = "./" + native;
    ::dlerror();
    void* handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        std::string inner = why ? std::string("dlopen failed: ") + why
                                : std::string("dlopen failed, but system did not report the error");
        return make_error(Error::LibraryLoading{path.string(), std::move(inner)});
    }
    return LoadedLibrary(path, handle);
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)),
      unloaded_(std::exchange(other.unloaded_, true)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        unloaded_ = std::exchange(other.unloaded_, true);
    }
    return *this;
}

LoadedLibrary::~LoadedLibrary() { close(); }

void* LoadedLibrary::symbol(const char* name) const {
    if (unloaded_ || !handle_) return nullptr;
    ::dlerror();
    return ::dlsym(handle_, name);
}

void LoadedLibrary::close() {
    if (!unloaded_ && handle_) ::dlclose(handle_);
    handle_ = nullptr;
    unloaded_ = true;
}

}  // namespace tessalume::registry
