#pragma once

// The Snappy framing format: a stream-identifier chunk, then chunks of at most 65,536
// uncompressed bytes, each compressed (type 0x00) or stored (type 0x01), with a 3-byte
// little-endian length and the masked CRC-32C of the uncompressed bytes.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/result.h"
#include "net/stream.h"

namespace ph::wire {

inline constexpr size_t kSnappyMaxBlockSize = 65536;
// Largest compressed form of one block (snappy's bound 32 + n + n/6).
inline constexpr size_t kSnappyMaxEncodedBlockSize =
    32 + kSnappyMaxBlockSize + kSnappyMaxBlockSize / 6;
inline constexpr size_t kSnappyChecksumSize = 4;
inline constexpr size_t kSnappyChunkHeaderSize = 4;
// Largest chunk body a reader accepts (checksum + compressed block); longer ones are corrupt.
inline constexpr size_t kSnappyMaxChunkBody = kSnappyChecksumSize + kSnappyMaxEncodedBlockSize;
inline constexpr std::array<uint8_t, 10> kSnappyStreamIdentifier = {0xff, 0x06, 0x00, 0x00, 's',
                                                                    'N',  'a',  'P',  'p',  'Y'};
inline constexpr uint8_t kSnappyChunkCompressed = 0x00;
inline constexpr uint8_t kSnappyChunkUncompressed = 0x01;
inline constexpr uint8_t kSnappyChunkPadding = 0xfe;
inline constexpr uint8_t kSnappyChunkStreamIdentifier = 0xff;
// Idle readers (writers) kept for reuse; more are freed.
inline constexpr size_t kMaxIdleSnappyStreams = 64;

inline constexpr std::string_view kErrSnappyCorrupt = "snappy: corrupt input";
inline constexpr std::string_view kErrSnappyUnsupported = "snappy: unsupported input";
inline constexpr std::string_view kErrSnappyClosed = "snappy: writer is closed";

// Appends the chunk for `block` (at most kSnappyMaxBlockSize bytes) to `out`: compressed when
// its compressed form is shorter than n - n/8 bytes, else stored.
void AppendSnappyChunk(std::vector<uint8_t>& out, std::span<const uint8_t> block);

// Framing writer. Each Write emits its bytes at once (nothing is buffered across writes): the
// stream identifier before the first chunk, then one underlying write per chunk. A zero-length
// write emits nothing.
class SnappyWriter final : public net::Writer {
 public:
  SnappyWriter() = default;
  // Binds the writer to `out` as a fresh stream; null unbinds it (writes then fail).
  void Reset(std::shared_ptr<net::Writer> out);

  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<net::Writer> out_;
  bool wrote_header_ = false;
  std::optional<Error> error_;
  std::vector<uint8_t> chunk_;
};

// Framing reader. Errors are sticky. A stream must start with the stream identifier; lengths are
// checked before anything is read into memory; skippable chunks are discarded, reserved
// unskippable ones fail with kErrSnappyUnsupported.
class SnappyReader final : public net::Reader {
 public:
  SnappyReader() = default;
  void Reset(std::shared_ptr<net::Reader> in);

  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  // Readable with decoded bytes left (or an error stored), else when the source is; a chunk
  // that turns out to be skippable makes the read wait again.
  boost::asio::awaitable<Status> WaitReadable() override;

 private:
  boost::asio::awaitable<Status> ReadChunk();
  boost::asio::awaitable<Status> ReadBody(std::span<uint8_t> into);
  Error Fail(Error error);

  std::shared_ptr<net::Reader> in_;
  bool read_header_ = false;
  std::optional<Error> error_;
  std::vector<uint8_t> chunk_;    // body of the chunk being read
  std::vector<uint8_t> decoded_;  // uncompressed bytes not yet returned: [offset_, decoded_len_)
  size_t offset_ = 0;
  size_t decoded_len_ = 0;
};

// Pooled framing streams bound to a stream; they go back to their pool when the last reference
// is dropped.
std::shared_ptr<SnappyReader> GetSnappyReader(std::shared_ptr<net::Reader> in);
std::shared_ptr<SnappyWriter> GetSnappyWriter(std::shared_ptr<net::Writer> out);

// A stream pair that reads and writes the framing format over `stream`; closing it closes
// `stream`. The pooled reader and writer return to their pools when the pair is released.
std::shared_ptr<net::Stream> WithCompression(std::shared_ptr<net::Stream> stream);

}  // namespace ph::wire
