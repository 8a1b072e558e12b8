// The bytes a client sent that its connection has not yet handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Received bytes not yet consumed, taken from the front. Packets are handed out
// aligned for any record type.
class ClientByteBuffer {
public:
    std::size_t size() const { return end_ - begin_; }
    const uint8_t* data() const { return storage_.data() + begin_; }
    // Room for at least `count` more bytes at the end; returns where they go.
    uint8_t* prepareAppend(std::size_t count);
    void commitAppend(std::size_t count) { end_ += count; }
    void append(const uint8_t* bytes, std::size_t count);
    void consume(std::size_t count);
    // Moves the unconsumed bytes to an aligned start when they do not begin there.
    void align();
    void release();

private:
    std::vector<uint8_t> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};
