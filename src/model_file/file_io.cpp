#include "model_file/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "model_file/codec.hpp"

namespace kav::model_file {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// What a file that is not a regular one is, for the refusal.
std::string not_regular_text(mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "a special file";
    return std::string("not a regular file (") + kind + ")";
}

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

// The file a write replaces, as open() finds it: the path itself, or where its chain of
// symbolic links ends, whether or not a file is there yet (a dangling link names the file to
// create). Absent after as many links as the system follows (ELOOP).
std::optional<std::string> replaced_file(const std::string& path) {
    constexpr int kMaxLinks = 40;
    std::string file = path;
    for (int link = 0; link <= kMaxLinks; ++link) {
        struct stat info{};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return file;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        if (length < 0) return file;
        target.resize(static_cast<std::size_t>(length));
        file = target.starts_with('/') ? target : directory_of(file) + "/" + target;
    }
    return std::nullopt;
}

// A new hidden file in the directory of `target` (a short name: the target's own may be as
// long as a name can be), removed again unless committed.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& target) {
        static std::atomic<std::uint64_t> counter{0};
        std::random_device random;
        const std::string stem = directory_of(target) + "/.kav-" + std::to_string(::getpid()) + "-";
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = stem + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random()) +
                    ".tmp";
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        error_ = fd_ < 0 ? errno : 0;
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && error_ == 0) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // errno of the creation, 0 once created.
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Closes now and reports the result (a failed close can lose written data).
    int close() {
        const int status = ::close(fd_);
        fd_ = -1;
        return status;
    }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

// Makes a rename in the directory of `file` durable; a file system that cannot is no reason to
// fail a write whose data is already on the disk.
void sync_directory_of(const std::string& file) {
    const int fd = ::open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

InputFile::InputFile(std::string path) : path_(std::move(path)) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before it can be refused.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) fail(errno);
    struct stat info{};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        fail(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw IoError("Failed to read from file " + path_ + ": " + not_regular_text(info.st_mode));
    }
    size_ = static_cast<std::size_t>(info.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

void InputFile::fail(int error) const {
    throw IoError("Failed to read from file " + path_ + ": " + os_error_text(error), error);
}

void InputFile::read_up_to(std::vector<std::uint8_t>& buffer, std::size_t wanted) {
    while (buffer.size() < wanted) {
        interrupt::checkpoint();
        const std::size_t at = buffer.size();
        buffer.resize(at + std::min(kChunk, wanted - at));
        const ssize_t n =
            ::pread(fd_, buffer.data() + at, buffer.size() - at, static_cast<off_t>(at));
        const int error = errno;
        buffer.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) {
            if (error == EINTR) continue;
            fail(error);
        }
        // The file shrank since it was opened.
        if (n == 0) throw DecodeError("io error: unexpected end of file");
    }
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto fail_with = [&](const std::string& reason, int error) {
        throw IoError("Failed to write to file " + path + ": " + reason, error);
    };
    auto fail = [&](int error) { fail_with(os_error_text(error), error); };
    const std::optional<std::string> resolved = replaced_file(path);
    if (!resolved) fail(ELOOP);
    const std::string& target = *resolved;
    struct stat existing{};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) fail_with(not_regular_text(existing.st_mode), 0);
    // The file is replaced, not written into, so the rename alone would ignore its permission
    // bits: a file the caller may not write stays as it is, as open(path, "wb") leaves it.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    TemporaryFile temporary(target);
    if (temporary.error() != 0) fail(temporary.error());
    if (exists && ::fchmod(temporary.fd(), existing.st_mode & 07777) != 0) fail(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(temporary.fd(), bytes.data() + written,
                                    std::min(kChunk, bytes.size() - written));
        if (put < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(temporary.fd()) != 0) fail(errno);
    if (temporary.close() != 0) fail(errno);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) fail(errno);
    temporary.commit();
    sync_directory_of(target);
}

}  // namespace kav::model_file
