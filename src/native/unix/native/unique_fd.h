// The owner of a descriptor: closes it when it goes, once. Ownership moves,
// never copies; release() hands the number over to a new owner.
#pragma once

#include <unistd.h>
#include <utility>

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The number, no longer owned here.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is owned and owns `fd` instead. A failed close of a
    // descriptor that was only read or waited on loses nothing; a writer
    // that must know closes with release() and its own check.
    void reset(int fd = -1) {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
