// Growable array of traversal frames whose first 16 frames live inside the stack object itself.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace dv {

/// A stack of plain frames for the decoder's and encoder's explicit traversal loops. Room for 16
/// frames comes with the object, so shallow documents never touch the heap; beyond that the
/// storage grows by half its size. Growth failure is reported as false and sets no exception.
template <typename Frame>
class FrameStack {
    static_assert(std::is_trivially_copyable_v<Frame>, "frames are moved with memcpy");

public:
    static constexpr std::size_t initial_capacity = 16;

    FrameStack() = default;
    FrameStack(const FrameStack &) = delete;
    FrameStack &operator=(const FrameStack &) = delete;
    ~FrameStack() {
        if (data_ != inline_)
            std::free(data_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Frame &top() {
        assert(size_ > 0);
        return data_[size_ - 1];
    }
    Frame &operator[](std::size_t i) {
        assert(i < size_);
        return data_[i];
    }
    void pop() {
        assert(size_ > 0);
        --size_;
    }

    /// Appends a frame; false if the storage cannot grow.
    bool push(const Frame &frame) {
        if (size_ == capacity_ && !grow())
            return false;
        data_[size_++] = frame;
        return true;
    }

private:
    bool grow() {
        std::size_t capacity = capacity_ + capacity_ / 2;
        Frame *data;
        if (data_ == inline_) {
            data = static_cast<Frame *>(std::malloc(capacity * sizeof(Frame)));
            if (data)
                std::memcpy(static_cast<void *>(data), inline_, size_ * sizeof(Frame));
        } else {
            data = static_cast<Frame *>(std::realloc(data_, capacity * sizeof(Frame)));
        }
        if (!data)
            return false;
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    Frame inline_[initial_capacity];
    Frame *data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = initial_capacity;
};

} // namespace dv
