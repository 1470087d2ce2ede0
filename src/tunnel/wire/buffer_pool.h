#pragma once

// Process-wide pool of byte buffers in five size classes (>= 16 KiB, 5 KiB .. 16 KiB-1,
// 2 KiB .. 5 KiB-1, 1 KiB .. 2 KiB-1, below 1 KiB). Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ph::wire {

using Buffer = std::vector<uint8_t>;

// Each class keeps at most this many idle buffers; more are freed.
inline constexpr size_t kMaxIdleBuffersPerClass = 256;
// Buffers with a larger capacity are freed instead of pooled, so an odd huge request does not
// stay resident.
inline constexpr size_t kMaxPooledBufferCapacity = 1 << 20;

// Index of the size class of `size` (0 = largest class).
int BufferClass(size_t size);

// A buffer of exactly `size` bytes (contents unspecified), reused from the pool when one of the
// class with enough capacity is idle.
Buffer GetBuf(size_t size);
// Returns a buffer to the pool, filed by its capacity.
void PutBuf(Buffer buffer);

// Number of idle buffers in a class (for tests).
size_t IdleBuffers(int buffer_class);

}  // namespace ph::wire
