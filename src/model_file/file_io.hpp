#pragma once
// Whole-file reads and writes of model files. Failures throw IoError with the messages the
// Python API shows: "Failed to read from file <path>: <os error>" and
// "Failed to write to file <path>: <os error>".
#include <cstdint>
#include <string>
#include <vector>

#include "model_file/wire.hpp"

namespace kav::model_file {

// A regular file opened for reading, as a source of decoding (decode(ByteSource&)): its size
// is taken when it is opened (fstat), and only the bytes the decoding asks for are read, never
// beyond that size, so a file that grows meanwhile cannot exhaust memory. Anything but a
// regular file (a directory, a FIFO, a device) is refused when opened, without reading or
// waiting. A check point of the current interrupt::Call before every chunk read.
class InputFile final : public ByteSource {
  public:
    explicit InputFile(std::string path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::size_t size() const override { return size_; }
    void read_up_to(std::vector<std::uint8_t>& buffer, std::size_t wanted) override;

  private:
    // Throws the IoError of an errno.
    [[noreturn]] void fail(int error) const;

    std::string path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// Replaces the file (or creates it) as one step: the bytes go into a new file beside it, are
// flushed to the disk and only then renamed over the target, so that a failed write leaves
// the old file exactly as it was and no temporary file behind. A symbolic link is followed and
// the file it names replaced; an existing file keeps its permission bits. A target that exists
// and is not a regular file is refused.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kav::model_file
