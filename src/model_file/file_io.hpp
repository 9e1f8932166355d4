#pragma once
// Whole-file reads and writes of model files. Failures throw IoError with the messages the
// Python API shows: "Failed to read from file <path>: <os error>" and
// "Failed to write to file <path>: <os error>".
#include <cstdint>
#include <string>
#include <vector>

namespace kav::model_file {

std::vector<std::uint8_t> read_file(const std::string& path);

// Creates the file or replaces its contents.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kav::model_file
