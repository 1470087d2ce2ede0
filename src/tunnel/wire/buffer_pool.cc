/*
 * Recycles byte vectors through mutex-guarded idle lists, one for each size class. GetBuf takes
 * from the list its request maps to and PutBuf files a buffer under the class of its capacity, so
 * both rely on the same thresholds. GetBuf allocates and resizes outside the lock.
 */
#include "tunnel/wire/buffer_pool.h"

#include <array>
#include <mutex>
#include <utility>

namespace ph::wire {

namespace {

constexpr int kClassCount = 5;

struct Pool {
  std::mutex mu;
  std::vector<Buffer> idle;
};

std::array<Pool, kClassCount>& Pools() {
  static std::array<Pool, kClassCount> pools;
  return pools;
}

}  // namespace

int BufferClass(size_t size) {
  if (size >= 16384) return 0;
  if (size >= 5120) return 1;
  if (size >= 2048) return 2;
  if (size >= 1024) return 3;
  return 4;
}

Buffer GetBuf(size_t size) {
  Pool& pool = Pools()[BufferClass(size)];
  Buffer buffer;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      buffer = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  // Sharing a class does not promise enough room: a request for 5000 bytes is class 2 and may pop
  // a buffer of capacity 2048.
  if (buffer.capacity() < size) {
    // Too small for this request: drop it and allocate exactly the size.
    Buffer fresh;
    fresh.reserve(size);
    buffer = std::move(fresh);
  }
  buffer.resize(size);
  return buffer;
}

void PutBuf(Buffer buffer) {
  size_t capacity = buffer.capacity();
  if (capacity == 0 || capacity > kMaxPooledBufferCapacity) return;
  Pool& pool = Pools()[BufferClass(capacity)];
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kMaxIdleBuffersPerClass) pool.idle.push_back(std::move(buffer));
}

size_t IdleBuffers(int buffer_class) {
  Pool& pool = Pools()[buffer_class];
  std::lock_guard lock(pool.mu);
  return pool.idle.size();
}

}  // namespace ph::wire
