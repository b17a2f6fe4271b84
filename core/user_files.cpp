/*
 * Opens and reads files the user names, refusing anything but a bounded regular file.
 * open_user_file opens the name non-blocking, checks the descriptor's type and size with fstat,
 * then clears O_NONBLOCK and hands the descriptor to a ReadableFile that closes it when destroyed.
 * read_user_file reads the whole file in chunks and applies the same bound to the bytes actually
 * read. Each failure is returned as text.
 */
#include "core/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessalume::core {
namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

std::string too_large_text(std::uint64_t size, std::uint64_t max_bytes) {
    return std::string(kFileTooLargeText) + std::to_string(size) + " bytes (at most " + std::to_string(max_bytes) +
           " bytes are read)";
}

}  // namespace

// Leaves the source at -1 so that only one of the two objects ever closes the descriptor.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor this object held before taking the other's, so it is not leaked.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadableFile, std::string> open_user_file(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> max_bytes) {
    // The system reads a name only up to a NUL byte: the file it opened would be another one.
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(std::string("a file name cannot hold a NUL character"));
    }
    int fd;
    // Retries when a signal interrupts open(); any other failure falls through with errno.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // A socket cannot be opened at all (ENXIO): name it as the FIFO or device it stands with.
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(std::string(kNotRegularFileText));
        return std::unexpected(errno_text(err));
    }
    // From here the descriptor is owned by file, so each error return below closes it.
    ReadableFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (max_bytes && size > *max_bytes) return std::unexpected(too_large_text(size, *max_bytes));
    const int flags = ::fcntl(fd, F_GETFL);
    // Reads after this block as usual; only open() had to avoid waiting.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
    // release() leaves file holding -1, so its destructor closes nothing.
    return ReadableFile(file.release(), size);
}

std::expected<std::string, std::string> read_user_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_user_file(path, max_bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    std::string data;
    data.reserve(static_cast<std::size_t>(file->size()));
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(file->fd(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (got == 0) break;
        // data.size() never exceeds max_bytes, so the subtraction cannot wrap; with max_bytes 100,
        // 90 bytes held and 20 more read, 20 > 10 refuses and reports 110 bytes.
        if (static_cast<std::uint64_t>(got) > max_bytes - data.size()) {
            return std::unexpected(too_large_text(data.size() + static_cast<std::uint64_t>(got), max_bytes));
        }
        data.append(buf, static_cast<std::size_t>(got));
    }
    return data;
}

}  // namespace tessalume::core
