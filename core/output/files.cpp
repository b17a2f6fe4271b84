#include "core/output/files.hpp"

#include "core/log.hpp"
#include "core/shown_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tessalume::core::output {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 18;
constexpr std::size_t kDirectWrite = std::size_t{1} << 16;

std::error_code errno_code(int fallback = EIO) {
    return std::error_code(errno ? errno : fallback, std::generic_category());
}

// An I/O error naming the file or directory it concerns: "'{path}': {reason}".
std::unexpected<CoreError> io_failure(std::error_code ec, std::string_view path) {
    std::string text;
    text.reserve(path.size() + 48);
    text += '\'';
    text += path;
    text += "': ";
    text += ec.message();
    return std::unexpected(CoreError::io(std::move(text)));
}

// A name with a NUL byte: the system would read it only up to that byte, so a file or directory of
// another name (its start) would be made or written. Refused, the byte shown as "\0".
std::optional<std::unexpected<CoreError>> nul_refusal(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return std::nullopt;
    std::string text = "'";
    text += with_nul_shown(path);
    text += "': a file name cannot hold a NUL character";
    return std::unexpected(CoreError::io(std::move(text)));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes all of [p, p + n), retrying short writes and interruptions.
std::error_code write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        if (w == 0) return std::error_code(ENOSPC, std::generic_category());
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

const char* directory_text(const std::string& directory) { return directory.empty() ? "." : directory.c_str(); }

// Removes the leftover temporaries of the directory open at `dir_fd`, and the entries `own` accepts.
void remove_entries(int dir_fd, const std::function<bool(std::string_view)>* own) {
    const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return;
    DIR* d = ::fdopendir(scan_fd);
    if (!d) {
        ::close(scan_fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const bool wanted = is_temporary_name(name) || (own && (*own)(name));
        if (!wanted) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (type == DT_REG || type == DT_LNK) ::unlinkat(dir_fd, e->d_name, 0);
    }
    ::closedir(d);
}

std::atomic<unsigned> temp_counter{0};

// The error of a lock file that cannot be opened for want of permission. A lock file that is there
// belongs to another user whose umask leaves others no read: a run of theirs, or one killed before it
// could remove the file (a run ends by removing it), so the text names the file to remove when no run
// is using the directory.
std::unexpected<CoreError> lock_refused(int dir_fd, const std::string& lock_path) {
    const std::error_code ec(EACCES, std::generic_category());
    struct stat st;
    if (::fstatat(dir_fd, std::string(kLockFileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_failure(ec, lock_path);
    }
    return std::unexpected(CoreError::io("'" + lock_path + "': " + ec.message() +
                                         " (it may be a stale lock left by another user's run: remove '" +
                                         lock_path + "' if no run is using the directory)"));
}

std::mutex progress_file_mutex;
std::optional<FileIdentity> progress_file;

// The failure of an output whose name leads to the file `st` describes, when that is the progress file.
std::optional<std::unexpected<CoreError>> progress_file_at(const std::string& path, const struct stat& st) {
    const std::lock_guard<std::mutex> guard(progress_file_mutex);
    if (!progress_file || *progress_file != FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                         static_cast<std::uint64_t>(st.st_ino)})
        return std::nullopt;
    return std::unexpected(CoreError::io("'" + path + "' is the progress file of this run (--progress-file); "
                                         "give the progress file a name of its own"));
}

// The statistics files this run has made (by path): rows are appended in place only to these, and only
// while the name still leads to the same file. A run begins when it takes its output directory's lock,
// and the runs of one process take turns.
std::mutex owned_mutex;
std::unordered_map<std::string, FileIdentity> owned_this_run;

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether `path` names a file this run has made; `identity` receives it.
bool made_this_run(const std::string& path, FileIdentity& identity) {
    const std::lock_guard<std::mutex> guard(owned_mutex);
    const auto it = owned_this_run.find(path);
    if (it == owned_this_run.end()) return false;
    identity = it->second;
    return true;
}

// Records the file now under `path` as this run's; false when the run had not written to `path` before.
bool record_made(const std::string& path, const FileIdentity& identity) {
    const std::lock_guard<std::mutex> guard(owned_mutex);
    const auto [it, inserted] = owned_this_run.insert_or_assign(path, identity);
    return inserted;
}

// Whether the file open at `fd` (`size` bytes) holds a line that is not a comment (a row).
bool holds_rows(int fd, off_t size) {
    if (size <= 0) return false;
    constexpr std::size_t kLook = std::size_t{1} << 16;
    const std::size_t n = std::min(static_cast<std::size_t>(size), kLook);
    std::string head(n, '\0');
    ssize_t got;
    do {
        got = ::pread(fd, head.data(), n, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return true;  // unreadable: say so rather than stay silent about a used file
    head.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t end = std::min(head.find('\n', at), head.size());
        if (end > at && head[at] != '#') return true;
        at = end + 1;
    }
    return static_cast<std::size_t>(size) > head.size();  // nothing but comments in a long head
}

// Appends `row` in one write() to the file open at `fd` (`size` bytes before); a row that could not be
// written whole is cut off again.
std::error_code append_in_place(int fd, off_t size, std::string_view row) {
    std::error_code ec;
    ssize_t w = 0;
    if (!row.empty()) {
        do {
            w = ::write(fd, row.data(), row.size());
        } while (w < 0 && errno == EINTR);
    }
    if (w < 0) {
        ec = errno_code();
    } else if (static_cast<std::size_t>(w) != row.size()) {
        // A short write: the rest, written again, names the reason (a full disk, the file size limit).
        errno = 0;
        const ssize_t rest = ::write(fd, row.data() + w, row.size() - static_cast<std::size_t>(w));
        ec = rest < 0 ? errno_code(ENOSPC) : std::error_code(ENOSPC, std::generic_category());
    }
    if (ec && w > 0) (void)::ftruncate(fd, size);  // no cut-off row stays at the end
    return ec;
}

// Appends `row` in place when `path` still names the file this run made, and that file has no other
// name; nothing (and nothing written) when it does not, or cannot be opened for writing.
std::optional<CoreResult<>> append_to_own_file(const std::string& path, std::string_view row) {
    FileIdentity made;
    if (!made_this_run(path, made)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || identity_of(st) != made) {
        ::close(fd);
        return std::nullopt;
    }
    std::error_code ec = append_in_place(fd, st.st_size, row);
    if (::close(fd) != 0 && !ec) ec = errno_code();
    if (ec) return io_failure(ec, path);
    return CoreResult<>{};
}

// Copies the rest of the file open at `fd` into `to`.
std::error_code copy_into(int fd, AtomicFile& to) {
    constexpr std::size_t kChunk = std::size_t{1} << 18;
    const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        if (got == 0) return {};
        to.write(std::string_view(chunk.get(), static_cast<std::size_t>(got)));
    }
}

// The first part of `path` that is a symbolic link to nothing, if any.
std::optional<std::filesystem::path> dangling_link_in(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : path) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0 && errno == ENOENT) return prefix;
    }
    return std::nullopt;
}

}  // namespace

std::string join_path(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

CoreResult<> create_directory(const std::string& directory) {
    if (directory.empty()) return {};
    if (auto refused = nul_refusal(directory)) return *refused;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (!ec) return {};
    // The system's "File exists" for a link that leads nowhere names neither the link nor the cause.
    if (auto link = dangling_link_in(directory)) {
        std::error_code read_ec;
        const std::filesystem::path target = std::filesystem::read_symlink(*link, read_ec);
        return std::unexpected(CoreError::io("'" + directory + "': '" + link->string() + "' is a symbolic link to '" +
                                             target.string() + "', which does not exist"));
    }
    return io_failure(ec, directory);
}

bool is_numbered_name(std::string_view name, std::string_view head, std::string_view tail, std::size_t min_digits) {
    if (name.size() < head.size() + tail.size() + min_digits) return false;
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.empty()) return false;
    for (const char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_temporary_name(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

std::string directory_in_use_message(const std::string& directory) {
    return std::string("Output directory '") + directory_text(directory) + "' is in use by another run";
}

// ---------------------------------------------------------------------------------------------------------
// DirectoryLock

CoreResult<DirectoryLock> DirectoryLock::acquire(const std::string& directory) {
    if (auto r = create_directory(directory); !r) return std::unexpected(r.error());
    DirectoryLock lock;
    lock.dir_fd_ = ::open(directory_text(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.dir_fd_ < 0) return io_failure(errno_code(), directory_text(directory));
    const std::string name(kLockFileName);
    const std::string lock_path = join_path(directory, name);
    // The lock file may be removed by the run that held it between our open and our flock: then the
    // lock we got is on a file that no longer has the name, and we try again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Opened for reading only: flock needs no more, and a lock file that a killed run of another
        // user left behind (mode 0644) can still be opened and locked.
        int fd = ::openat(lock.dir_fd_, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == ELOOP) {
                // A link planted under the lock file's name: remove the link itself, never its target.
                if (::unlinkat(lock.dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
                    return io_failure(errno_code(), lock_path);
                }
                continue;
            }
            if (errno == EACCES) return lock_refused(lock.dir_fd_, lock_path);
            return io_failure(errno_code(), lock_path);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return std::unexpected(CoreError::execution(directory_in_use_message(directory)));
            return io_failure(std::error_code(err, std::generic_category()), lock_path);
        }
        struct stat held, named;
        if (::fstat(fd, &held) != 0) {
            const auto ec = errno_code();
            ::close(fd);
            return io_failure(ec, lock_path);
        }
        if (!S_ISREG(held.st_mode)) {  // a FIFO or device under the lock file's name
            ::close(fd);
            return std::unexpected(CoreError::io("'" + lock_path + "': Not a regular file"));
        }
        if (::fstatat(lock.dir_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        lock.lock_fd_ = fd;
        remember_locked_directory(lock.dir_fd_);
        {
            const std::lock_guard<std::mutex> guard(owned_mutex);
            owned_this_run.clear();
        }
        remove_entries(lock.dir_fd_, nullptr);
        return lock;
    }
    return io_failure(std::error_code(EAGAIN, std::generic_category()), lock_path);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
    if (lock_fd_ >= 0) {
        forget_locked_directory(dir_fd_);
        // Unlinked while still held, so no other run can lock the file under this name afterwards.
        ::unlinkat(dir_fd_, std::string(kLockFileName).c_str(), 0);
        close_fd(lock_fd_);
    }
    close_fd(dir_fd_);
}

void empty_own_files(const std::string& directory, const std::function<bool(std::string_view)>& own) {
    const int dir_fd = ::open(directory_text(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    remove_entries(dir_fd, &own);
    ::close(dir_fd);
}

// ---------------------------------------------------------------------------------------------------------
// AtomicFile

CoreResult<AtomicFile> AtomicFile::create(const std::string& path) {
    if (auto refused = nul_refusal(path)) return *refused;
    AtomicFile f;
    f.path_ = path;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 160) base.resize(160);  // the temporary name stays within NAME_MAX
    const std::string stem = parent + std::string(kTemporaryPrefix) + base + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        f.temp_path_ = stem + std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed));
        int err = 0;
        bool refused = false;
        {
            // Recorded before the file exists, so that a signal ending the process at any later moment
            // removes it. Nothing here allocates: a handler on another thread may be waiting for this.
            const StopSignalsHeldForCreation held;
            if (held.allowed()) {
                f.record_ = TemporaryFileRecord(f.temp_path_);
                f.fd_ = ::open(f.temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                err = errno;
            } else {
                refused = true;
            }
        }
        if (refused) {
            f.temp_path_.clear();
            return io_failure(std::error_code(EINTR, std::generic_category()), path);
        }
        if (f.fd_ >= 0) break;
        f.record_.release();
        if (err != EEXIST) {
            f.temp_path_.clear();
            return io_failure(std::error_code(err, std::generic_category()), path);
        }
    }
    if (f.fd_ < 0) {
        f.temp_path_.clear();
        return io_failure(std::error_code(EEXIST, std::generic_category()), path);
    }
    f.buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      temp_path_(std::exchange(o.temp_path_, std::string())),
      record_(std::move(o.record_)),
      buf_(std::move(o.buf_)),
      len_(std::exchange(o.len_, 0)),
      error_(o.error_),
      identity_(o.identity_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
    if (this != &o) {
        discard();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        temp_path_ = std::exchange(o.temp_path_, std::string());
        record_ = std::move(o.record_);
        buf_ = std::move(o.buf_);
        len_ = std::exchange(o.len_, 0);
        error_ = o.error_;
        identity_ = o.identity_;
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    close_fd(fd_);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    record_.release();
    temp_path_.clear();
    len_ = 0;
}

void AtomicFile::put(const char* p, std::size_t n) {
    if (error_ || fd_ < 0) return;
    error_ = write_all(fd_, p, n);
}

void AtomicFile::flush() {
    if (len_ > 0) put(buf_.get(), len_);
    len_ = 0;
}

void AtomicFile::write(std::string_view text) {
    if (error_ || !buf_) return;
    if (len_ + text.size() > kBufferSize || text.size() >= kDirectWrite) {
        flush();
        if (text.size() >= kDirectWrite) {  // large blocks go straight out, without a copy
            put(text.data(), text.size());
            return;
        }
    }
    std::memcpy(buf_.get() + len_, text.data(), text.size());
    len_ += text.size();
}

void AtomicFile::write(char c) { write(std::string_view(&c, 1)); }

char* AtomicFile::room(std::size_t n) {
    if (len_ + n > kBufferSize) flush();
    if (n > kBufferSize) return nullptr;
    return buf_.get() + len_;
}

void AtomicFile::advance(char* end) { len_ = static_cast<std::size_t>(end - buf_.get()); }

CoreResult<> AtomicFile::commit() {
    if (fd_ < 0 && temp_path_.empty()) return io_failure(std::error_code(EBADF, std::generic_category()), path_);
    flush();
    struct stat st;
    if (!error_ && ::fstat(fd_, &st) != 0) error_ = errno_code();
    if (!error_) identity_ = identity_of(st);
    if (!error_ && ::close(fd_) != 0) error_ = errno_code();
    fd_ = -1;
    struct stat at;
    if (!error_ && ::lstat(path_.c_str(), &at) == 0) {
        if (auto refused = progress_file_at(path_, at)) {
            discard();
            return *refused;
        }
    }
    if (!error_ && ::rename(temp_path_.c_str(), path_.c_str()) != 0) error_ = errno_code();
    if (error_) {
        const std::error_code ec = error_;
        discard();
        return io_failure(ec, path_);
    }
    record_.release();
    temp_path_.clear();
    return {};
}

CoreResult<> write_file(const std::string& path, std::string_view text) {
    auto file = AtomicFile::create(path);
    if (!file) return std::unexpected(file.error());
    file->write(text);
    return file->commit();
}

CoreResult<> append_csv_row(const std::string& path, std::string_view header, std::string_view row) {
    if (auto appended = append_to_own_file(path, row)) return *appended;

    // Any other file under the name is only read: its text and the row go to a new file of the run.
    int from = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (from < 0) {
        // Nothing there yet, or a symbolic link in the file's place: the new file starts with the header.
        if (errno != ENOENT && errno != ELOOP) return io_failure(errno_code(), path);
    } else {
        if (::fstat(from, &st) != 0) {
            const auto ec = errno_code();
            close_fd(from);
            return io_failure(ec, path);
        }
        if (!S_ISREG(st.st_mode)) {
            close_fd(from);
            return std::unexpected(CoreError::io("'" + path + "': Not a regular file"));
        }
        if (auto refused = progress_file_at(path, st)) {
            close_fd(from);
            return *refused;
        }
    }
    auto file = AtomicFile::create(path);
    if (!file) {
        close_fd(from);
        return std::unexpected(file.error());
    }
    std::error_code read_error;
    if (from < 0) {
        file->write(header);
    } else {
        read_error = copy_into(from, *file);
    }
    file->write(row);
    if (read_error) {
        close_fd(from);
        file->discard();
        return io_failure(read_error, path);
    }
    auto written = file->commit();
    if (written && record_made(path, file->identity()) && from >= 0 && holds_rows(from, st.st_size)) {
        log_message(LogLevel::Warn, "output", std::nullopt,
                    "'" + path + "' already holds rows of an earlier run; this run's rows are appended after them "
                    "(remove the file to start afresh)");
    }
    close_fd(from);
    return written;
}

void set_progress_file(std::optional<FileIdentity> identity) {
    const std::lock_guard<std::mutex> guard(progress_file_mutex);
    progress_file = identity;
}

std::expected<int, std::string> open_for_append_in_place(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(std::string("it is a symbolic link, which is never followed"));
        // A FIFO without a reader, or a socket: neither is a file to append to.
        if (errno == ENXIO) return std::unexpected(std::string("Not a regular file"));
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st {};
    std::optional<std::string> refused;
    if (::fstat(fd, &st) != 0) {
        refused = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = "Not a regular file";
    } else if (st.st_nlink > 1) {
        refused = "it has another name, a hard link, which is never written through";
    } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        refused = std::strerror(errno);
    }
    if (refused) {
        ::close(fd);
        return std::unexpected(std::move(*refused));
    }
    return fd;
}

}  // namespace tessalume::core::output
