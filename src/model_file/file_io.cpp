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

// The file a write replaces: the target of a symbolic link, the path itself otherwise.
std::string replaced_file(const std::string& path) {
    struct stat link{};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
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
    if (fd_ < 0) fail(os_error_text(errno));
    struct stat info{};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        fail(os_error_text(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail(not_regular_text(info.st_mode));
    }
    size_ = static_cast<std::size_t>(info.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

void InputFile::fail(const std::string& reason) const {
    throw IoError("Failed to read from file " + path_ + ": " + reason);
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
            fail(os_error_text(error));
        }
        // The file shrank since it was opened.
        if (n == 0) throw DecodeError("io error: unexpected end of file");
    }
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto fail = [&](const std::string& reason) {
        throw IoError("Failed to write to file " + path + ": " + reason);
    };
    const std::string target = replaced_file(path);
    struct stat existing{};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) fail(not_regular_text(existing.st_mode));
    TemporaryFile temporary(target);
    if (temporary.error() != 0) fail(os_error_text(temporary.error()));
    if (exists && ::fchmod(temporary.fd(), existing.st_mode & 07777) != 0)
        fail(os_error_text(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(temporary.fd(), bytes.data() + written,
                                    std::min(kChunk, bytes.size() - written));
        if (put < 0) {
            if (errno == EINTR) continue;
            fail(os_error_text(errno));
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(temporary.fd()) != 0) fail(os_error_text(errno));
    if (temporary.close() != 0) fail(os_error_text(errno));
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) fail(os_error_text(errno));
    temporary.commit();
    sync_directory_of(target);
}

}  // namespace kav::model_file
