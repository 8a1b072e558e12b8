/*
 * Holds unread bytes between begin_ and end_ of one vector: appending moves end_, consuming moves
 * begin_, and bytes are shifted to the front only for room or alignment.
 */
#include "pellorad/pellorad/Clients/ClientByteBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kBufferAlignment = alignof(std::max_align_t);

} // namespace

uint8_t* ClientByteBuffer::prepareAppend(std::size_t count)
{
    // With storage 100, begin_ 60 and end_ 90, asking for 50 shifts 30 bytes down and needs no
    // growth.
    if (storage_.size() - end_ < count) {
        if (begin_ > 0) {
            std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (storage_.size() - end_ < count)
            storage_.resize(std::max(end_ + count, storage_.size() + storage_.size() / 2));
    }
    return storage_.data() + end_;
}

void ClientByteBuffer::append(const uint8_t* bytes, std::size_t count)
{
    std::memcpy(prepareAppend(count), bytes, count);
    commitAppend(count);
}

void ClientByteBuffer::consume(std::size_t count)
{
    // Capped, so begin_ never passes end_.
    begin_ += std::min(count, size());
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Give a big packet's memory back once it has been handled.
        if (storage_.size() > (1u << 20))
            release();
    }
}

void ClientByteBuffer::align()
{
    if (begin_ % kBufferAlignment == 0)
        return;
    // Pointers from data() are stale after this move.
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

void ClientByteBuffer::release()
{
    // clear() would keep the capacity.
    std::vector<uint8_t>().swap(storage_);
    begin_ = end_ = 0;
}
