// Byte buffers that are handed out again and again, so that a steady stream of
// messages of about the same size allocates nothing per message. A buffer goes
// back to its pool when its holder lets it go, on whatever thread that is. The
// pool keeps only a few free buffers, and taking one never waits: with none
// free, a new one is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lw {

class BufferPool;

// One buffer, owned by one holder at a time.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  // Bytes that belong to no pool: freed when let go.
  explicit PooledBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  PooledBuffer(PooledBuffer&& o) noexcept : bytes_(std::move(o.bytes_)), home_(std::move(o.home_)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      give_back();
      bytes_ = std::move(o.bytes_);
      home_ = std::move(o.home_);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { give_back(); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class BufferPool;
  PooledBuffer(std::vector<std::uint8_t> bytes, std::weak_ptr<BufferPool> home)
      : bytes_(std::move(bytes)), home_(std::move(home)) {}
  inline void give_back();

  std::vector<std::uint8_t> bytes_;
  // Weak, so buffers still on their way out do not keep a finished pool.
  std::weak_ptr<BufferPool> home_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // A pool that keeps at most `max_free` free buffers.
  static std::shared_ptr<BufferPool> make(std::size_t max_free) {
    return std::shared_ptr<BufferPool>(new BufferPool(max_free));
  }

  // An empty buffer, with the storage of a returned one when there is one.
  PooledBuffer take() {
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        bytes = std::move(free_.back());
        free_.pop_back();
      }
    }
    bytes.clear();
    return PooledBuffer(std::move(bytes), weak_from_this());
  }

  // Lets go of the free buffers' storage (buffers taken still come back).
  void release_free() {
    std::vector<std::vector<std::uint8_t>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(free_);
  }

 private:
  friend class PooledBuffer;
  explicit BufferPool(std::size_t max_free) : max_free_(max_free) {}

  void put(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (free_.size() < max_free_) free_.push_back(std::move(bytes));
  }

  const std::size_t max_free_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

inline void PooledBuffer::give_back() {
  if (bytes_.capacity() == 0) return;
  if (auto home = home_.lock()) home->put(std::move(bytes_));
  bytes_ = std::vector<std::uint8_t>();  // "= {}" would keep the storage
}

}  // namespace lw
