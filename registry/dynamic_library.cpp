#include "registry/dynamic_library.hpp"

#include "core/user_files.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace tessalume::registry {

namespace {

// Reads `size` bytes at `offset`; false when the file holds fewer.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether [offset, offset + count * entry) lies within a file of `size` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::uint64_t size) {
    if (entry != 0 && count > std::numeric_limits<std::uint64_t>::max() / entry) return false;
    const std::uint64_t length = count * entry;
    return offset <= size && length <= size - offset;
}

// "bytes 4096 to 9000", or "bytes from 4096" when the end lies beyond 64 bits (a count or size that
// no file of this machine could hold).
std::string range_text(std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if ((entry != 0 && count > max / entry) || count * entry > max - offset) return "bytes from " + std::to_string(offset);
    return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + count * entry);
}

}  // namespace

std::optional<std::string> check_elf_extent(const std::filesystem::path& path) {
    // What is not a regular file that opens is left to the loader's own words.
    const auto file = core::open_user_file(path, std::nullopt);
    if (!file) return std::nullopt;
    const int fd = file->fd();
    const std::uint64_t size = file->size();

    Elf64_Ehdr eh{};
    if (!read_at(fd, 0, &eh, sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
    const unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (eh.e_ident[EI_DATA] != native) return std::nullopt;

    // A table of entries of another size is no cut: the loader refuses it with its own words.
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;

    const std::string holds = " but the file holds " + std::to_string(size) + " bytes";
    if (!within(eh.e_phoff, eh.e_phnum, eh.e_phentsize, size)) {
        return "its ELF header places the program headers at " +
               range_text(eh.e_phoff, eh.e_phnum, eh.e_phentsize) + holds;
    }
    if (eh.e_shoff != 0) {
        // With more sections than the header's field holds, their number stands in the first section.
        std::uint64_t sections = eh.e_shnum;
        if (sections == 0) {
            Elf64_Shdr first{};
            const bool read = eh.e_shentsize == sizeof first && read_at(fd, eh.e_shoff, &first, sizeof first);
            sections = read ? first.sh_size : 1;
        }
        if (!within(eh.e_shoff, sections, eh.e_shentsize, size)) {
            return "its ELF header places the section headers at " +
                   range_text(eh.e_shoff, sections, eh.e_shentsize) + holds;
        }
    }
    for (std::uint16_t k = 0; k < eh.e_phnum; ++k) {
        Elf64_Phdr ph{};
        if (!read_at(fd, eh.e_phoff + std::uint64_t{k} * sizeof ph, &ph, sizeof ph)) {
            return "its program headers cannot be read";
        }
        if (ph.p_type == PT_LOAD && !within(ph.p_offset, 1, ph.p_filesz, size)) {
            return "its loadable segment " + std::to_string(k) + " lies at " +
                   range_text(ph.p_offset, 1, ph.p_filesz) + holds;
        }
    }
    return std::nullopt;
}

Result<LoadedLibrary> LoadedLibrary::open(const std::filesystem::path& path) {
    // dlopen searches the library path for a name without a slash; a plugin file is always
    // opened as the file it names.
    std::string native = path.native();
    if (native.find('/') == std::string::npos) native = "./" + native;
    // The loader maps a library's segments as its headers place them and faults (SIGBUS) on the first
    // page past the end of a file cut short, as an interrupted copy leaves it: such a file is refused.
    if (auto cut = check_elf_extent(native)) {
        return make_error(Error::LibraryLoading{path.string(), "the file is cut short (" + *cut +
                                                                   "): copy the library again"});
    }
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
