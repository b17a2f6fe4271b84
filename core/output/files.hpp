// Files of a run's output directory: the directory itself, the lock that keeps one run per
// directory, the emptying of a solver's own files, whole-or-absent files and CSV files with
// appended rows. See core/output/output.hpp for how a solver uses them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/core_error.hpp"
#include "core/run_control.hpp"

namespace tessalume::core::output {

// Names of this module's own entries in an output directory. Temporary files begin with the
// prefix (a run that is killed leaves them behind; the next run that locks the directory removes them);
// the lock file lives only while a run holds the directory.
inline constexpr std::string_view kTemporaryPrefix = ".tessalume-tmp-";
inline constexpr std::string_view kLockFileName = ".tessalume-lock";

// "{directory}/{name}"; an empty directory text is the current directory ("{name}").
std::string join_path(const std::string& directory, const std::string& name);

// Creates the directory with its missing parents; nothing for an empty text (the current directory).
CoreResult<> create_directory(const std::string& directory);

// Whether `name` is "{head}{digits}{tail}" with at least `min_digits` decimal digits: the numbered
// names of snapshots and profiles ("phi_" + "000100" + ".vti").
bool is_numbered_name(std::string_view name, std::string_view head, std::string_view tail, std::size_t min_digits = 6);

// Whether `name` is a temporary file of this module.
bool is_temporary_name(std::string_view name);

// The exclusive advisory lock of one output directory, held from acquire() until release() or the
// object's end (and by the kernel until the process ends, so a killed run leaves no stale lock).
class DirectoryLock {
public:
    // Creates the directory (with its parents), then locks it: a lock file opened there without
    // following links, flock(LOCK_EX | LOCK_NB). When another run holds it, fails at once with
    // "Output directory '{directory}' is in use by another run" (an execution error; "." stands for
    // an empty text) and changes nothing in the directory. A lock file that cannot be opened for want
    // of permission is named as a possible stale lock to remove. Once held, the temporary files that an
    // interrupted run left there are removed, and the run counts as a new one for append_csv_row.
    static CoreResult<DirectoryLock> acquire(const std::string& directory);

    DirectoryLock() = default;
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

    bool held() const { return lock_fd_ >= 0; }
    // Removes the lock file and releases the lock (nothing when not held).
    void release();

private:
    int dir_fd_ = -1;
    int lock_fd_ = -1;
};

// The text of the error of a directory that another run holds.
std::string directory_in_use_message(const std::string& directory);

// Removes from the directory every entry that `own(name)` accepts and that is a regular file or a
// symbolic link (the link itself, never what it points to), and every leftover temporary file of
// this module. Directories and everything else stay. A missing directory is nothing to empty;
// entries that cannot be removed are left (the first write reports a directory that is unusable).
void empty_own_files(const std::string& directory, const std::function<bool(std::string_view)>& own);

// Which file an open descriptor or a name leads to: the same device and inode are the same file,
// whatever names it has.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file that appears under its name only when complete. Text goes to a temporary file in the same
// directory (created exclusively, never through a link) through one buffer; commit() renames it over
// the final name, replacing whatever entry was there (a link is replaced, never followed). A writer
// that is not committed, or whose writing failed, removes its temporary file and leaves the final
// name as it was; so does a signal that ends the process while the file is being written.
class AtomicFile {
public:
    static CoreResult<AtomicFile> create(const std::string& path);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Appends text; the first failure is kept and later writes do nothing.
    void write(std::string_view text);
    void write(char c);
    // Room for at least `n` characters at the end of the buffer; advance() then counts those written.
    // For writers that format numbers straight into the buffer.
    char* room(std::size_t n);
    void advance(char* end);

    bool ok() const { return !error_; }
    // Writes what is buffered, closes and renames into place. Any failure (of a write, the close or
    // the rename) removes the temporary file and comes back as an I/O error.
    CoreResult<> commit();
    // Removes the temporary file; the final name is left as it was.
    void discard();

    const std::string& path() const { return path_; }
    // The file that commit() put in place (zeros before a successful commit).
    const FileIdentity& identity() const { return identity_; }

private:
    AtomicFile() = default;
    void flush();
    void put(const char* p, std::size_t n);

    int fd_ = -1;
    std::string path_, temp_path_;
    TemporaryFileRecord record_;  // the temporary name, for a signal that ends the process
    std::unique_ptr<char[]> buf_;
    std::size_t len_ = 0;
    std::error_code error_;
    FileIdentity identity_;
};

// The whole text as one whole-or-absent file (summaries, status files, whole CSV tables).
CoreResult<> write_file(const std::string& path, std::string_view text);

// Appends `row` (the caller's text, line feed included) to the CSV file at `path`. Rows go in place,
// one write() call each with O_APPEND, only into a file that this run created itself and that has no
// other name (one link): no file but the run's own is ever written. Any other file there (of an earlier
// run, or a hard link planted under the name) is left as it is: its text followed by `row` goes
// whole-or-absent into a new file of the run that replaces the name, so a run stopped at any moment
// leaves the earlier rows whole. A symbolic link is replaced, never followed; when nothing is there, or
// a link is, the new file is `header` followed by `row`. A row that could not be written whole is cut
// off again, so the file ends with whole rows. The first row a run appends to a file that already holds
// rows (of an earlier run into the directory) logs one warning naming the file.
CoreResult<> append_csv_row(const std::string& path, std::string_view header, std::string_view row);

// Opens the file at `path` (created when absent) for appending in place, as the progress file is written:
// without waiting (a FIFO that nobody reads would block open() for good) and never through a link. The
// error, the reason to show after the name, is the platform's text, or names what is refused: a symbolic
// link, a file with another name (a hard link, whose other name may lie anywhere), or "Not a regular
// file" (a FIFO, a socket, a device). The descriptor returned blocks on writes as usual.
std::expected<int, std::string> open_for_append_in_place(const std::string& path);

// The file that progress events are appended to while a run goes on, if any. No output replaces it or
// copies it into a statistics file: a run whose output name leads to it fails, naming both.
void set_progress_file(std::optional<FileIdentity> identity);

}  // namespace tessalume::core::output
