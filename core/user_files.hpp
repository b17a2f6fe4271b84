// Files the user names (a configuration, a solver's own configuration file, a log to analyse): opened
// without ever waiting, and read only when they are regular files of a bounded size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessalume::core {

// The most bytes read from a configuration file: far beyond any real one (a few kilobytes), and small
// enough that reading and parsing it never exhausts the memory of a run.
inline constexpr std::uint64_t kConfigFileMaxBytes = std::uint64_t{64} << 20;

// The refusal of anything that is not a regular file at a name that is read or appended to.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";
// The start of the refusal of a file beyond the size a reader takes.
inline constexpr std::string_view kFileTooLargeText = "File too large: ";

// A file descriptor opened for reading a regular file, closed with the object.
class ReadableFile {
public:
    ReadableFile() = default;
    ReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    int fd() const { return fd_; }
    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }
    // Hands the descriptor over: the object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Opens `path` for reading without waiting: a FIFO that nobody writes, or a device, would block open()
// or never end a read, so the name is opened non-blocking and refused unless it is a regular file (the
// reads that follow block as usual). A file larger than `max_bytes` is refused too. The error is the
// text to put after the file's name: the platform's ("No such file or directory", "Is a directory"),
// kNotRegularFileText, kFileTooLargeText + "{n} bytes (at most {max} bytes are read)", or, for a name
// holding a NUL byte, "a file name cannot hold a NUL character".
std::expected<ReadableFile, std::string> open_user_file(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> max_bytes);

// Reads a whole user-named file of at most `max_bytes` bytes (open_user_file; a file that grows beyond
// the bound while it is read is refused as well).
std::expected<std::string, std::string> read_user_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tessalume::core
