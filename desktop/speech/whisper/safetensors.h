// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <torch/types.h>

#include <map>
#include <string>

// Reads a .safetensors file: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the raw little-endian data.
// Every tensor is returned as float32 (F16 and BF16 widened), copied out of the file.
class SafeTensors {
public:
    // Empty and `error` set when the file cannot be read or is malformed: a header that
    // does not fit the file, a range outside the data, a shape that disagrees with its
    // range, or a dtype other than F32, F16, BF16.
    static std::map<std::string, torch::Tensor> read(const QString& path, QString* error);

    // The largest header accepted (the format's own limit is 100 MB).
    static constexpr quint64 kMaxHeaderBytes = 100ull * 1024 * 1024;
};
