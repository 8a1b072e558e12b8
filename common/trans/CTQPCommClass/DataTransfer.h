// Raw data and file transfer that follow a batch on the same connection.
//
// Raw data: sender u32 size; receiver one byte (the size's low byte); sender
// the bytes in pieces; receiver one final byte, 1 received or 2 failed.
// File: sender FileTransferHeader and the name (UTF-16 big-endian units);
// receiver one answer byte, 0 = "already have it, do not send"; sender the
// content unless declined; receiver one final byte, 1 stored or 2 failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace trans {

// u32 file size, u16 byte length of the name that follows (0 = no name).
struct FileTransferHeader {
    static constexpr size_t kWireSize = 6;
    uint32_t fileSize = 0;
    uint16_t nameLength = 0;

    void writeTo(uint8_t* out) const;
    static FileTransferHeader readFrom(const uint8_t* in);
};

// Answer and final bytes of both sub-protocols.
inline constexpr uint8_t kTransferDeclined = 0;
inline constexpr uint8_t kTransferWanted = 1;
inline constexpr uint8_t kTransferReceived = 1;
inline constexpr uint8_t kTransferFailed = 2;

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
// An open file handed to a file sender, which closes it.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

} // namespace trans
