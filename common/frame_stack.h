// Growable array of traversal frames whose first 16 frames live inside the stack object itself.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace dv {

/// A stack of frames for the decoder's and encoder's explicit traversal loops. It owns its
/// frames: `pop` destroys the top one and the stack's destructor destroys every frame still on
/// it, so a frame that holds references releases them on every way out of a traversal. Room
/// for 16 frames comes with the object, so shallow documents never touch the heap; beyond that
/// the storage grows by half its size, moving the frames.
template <typename Frame>
class FrameStack {
    static_assert(std::is_nothrow_move_constructible_v<Frame>, "frames are moved when the storage grows");

public:
    static constexpr std::size_t initial_capacity = 16;

    FrameStack() = default;
    FrameStack(const FrameStack &) = delete;
    FrameStack &operator=(const FrameStack &) = delete;
    ~FrameStack() {
        for (std::size_t i = 0; i < size_; ++i)
            data_[i].~Frame();
        if (data_ != inline_frames())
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
    /// Destroys the top frame.
    void pop() {
        assert(size_ > 0);
        data_[--size_].~Frame();
    }

    /// Appends a frame made in place from `fields` (its members in order, or a frame to move
    /// in); false with MemoryError set, and nothing made or moved, if the storage cannot grow.
    template <typename... Fields>
    bool push(Fields &&...fields) {
        if (size_ == capacity_ && !grow())
            return false;
        ::new (static_cast<void *>(data_ + size_)) Frame{std::forward<Fields>(fields)...};
        ++size_;
        return true;
    }

private:
    Frame *inline_frames() { return std::launder(reinterpret_cast<Frame *>(inline_)); }

    bool grow() {
        std::size_t capacity = capacity_ + capacity_ / 2;
        auto *data = static_cast<Frame *>(std::malloc(capacity * sizeof(Frame)));
        if (!data) {
            PyErr_NoMemory();
            return false;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void *>(data + i)) Frame(std::move(data_[i]));
            data_[i].~Frame();
        }
        if (data_ != inline_frames())
            std::free(data_);
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    // Raw storage: frames are constructed only when pushed.
    alignas(Frame) unsigned char inline_[initial_capacity * sizeof(Frame)];
    Frame *data_ = inline_frames();
    std::size_t size_ = 0;
    std::size_t capacity_ = initial_capacity;
};

} // namespace dv
