#pragma once
// Whole-file reads and writes of model files. Failures throw IoError with the messages the
// Python API shows: "Failed to read from file <path>: <os error>" and
// "Failed to write to file <path>: <os error>".
#include <cstdint>
#include <string>
#include <vector>

namespace kav::model_file {

// Reads a regular file whole: its size is taken first (fstat) and nothing beyond it is read,
// so a file that grows meanwhile or a device without end cannot exhaust memory. Anything else
// (a directory, a FIFO, a device) is refused without reading or waiting. A check point of the
// current interrupt::Call between chunks.
std::vector<std::uint8_t> read_file(const std::string& path);

// Replaces the file (or creates it) as one step: the bytes go into a new file beside it, are
// flushed to the disk and only then renamed over the target, so that a failed write leaves
// the old file exactly as it was and no temporary file behind. A symbolic link is followed and
// the file it names replaced; an existing file keeps its permission bits. A target that exists
// and is not a regular file is refused.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kav::model_file
