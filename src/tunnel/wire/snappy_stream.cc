/*
 * Translates between plain bytes and Snappy-framed chunks on top of a net::Reader or net::Writer.
 * A write is cut into blocks, each framed by AppendSnappyChunk and sent downstream at once; a read
 * has ReadChunk verify and decode one chunk into decoded_, from which ReadSome serves until it is
 * drained. Both directions keep their first error until Reset. The stream objects come from
 * process-wide pools, so they are bound with Reset when handed out and unbound again on release.
 */
#include "tunnel/wire/snappy_stream.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "tunnel/wire/crc32c.h"
#include "tunnel/wire/stream_pair.h"

namespace ph::wire {

namespace asio = boost::asio;

namespace {

// ReadChunk refuses compressed payloads above this constant, so setting it below the worst case,
// 32 + 65536 + 10922 = 76490 bytes, could reject valid chunks.
static_assert(kSnappyMaxEncodedBlockSize >= 32 + kSnappyMaxBlockSize + kSnappyMaxBlockSize / 6);

Error Corrupt() { return Error(std::string(kErrSnappyCorrupt)); }

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened before shifting, so a top byte of 0x80 or more does not land in the sign
  // bit of an int. Bytes 01 02 00 00 give 0x0201 = 513.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

template <typename T>
class StreamPool {
 public:
  std::shared_ptr<T> Get() {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        item = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!item) item = std::make_unique<T>();
    // The deleter captures the pool itself, so the pool must outlive every stream it hands out.
    return std::shared_ptr<T>(item.release(), [this](T* released) {
      // Unbinding drops the reference to the underlying stream, so an idle object does not keep a
      // connection alive. It happens before mu_ is taken because that release may destroy a stream
      // that itself holds pooled parts, which would lock mu_ again.
      released->Reset(nullptr);
      std::unique_ptr<T> owned(released);
      std::lock_guard lock(mu_);
      // With the list full, the object stays in `owned`, which was declared before the lock and is
      // therefore destroyed after mu_ is released.
      if (idle_.size() < kMaxIdleSnappyStreams) idle_.push_back(std::move(owned));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// Never destroyed: pooled objects may be released during static destruction.
StreamPool<SnappyReader>& ReaderPool() {
  static auto* pool = new StreamPool<SnappyReader>();
  return *pool;
}
StreamPool<SnappyWriter>& WriterPool() {
  static auto* pool = new StreamPool<SnappyWriter>();
  return *pool;
}

}  // namespace

void AppendSnappyChunk(std::vector<uint8_t>& out, std::span<const uint8_t> block) {
  const size_t n = block.size();
  const uint32_t crc = MaskedCrc32c(block);
  const size_t header_at = out.size();
  // Room is taken for the worst case so that snappy can compress straight into place; the surplus
  // is cut off at the end. Bytes already in `out`, such as the stream identifier, stay in front.
  out.resize(header_at + kSnappyChunkHeaderSize + kSnappyChecksumSize +
             snappy::MaxCompressedLength(n));
  uint8_t* payload = out.data() + header_at + kSnappyChunkHeaderSize + kSnappyChecksumSize;
  size_t compressed = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(block.data()), n,
                      reinterpret_cast<char*>(payload), &compressed);
  uint8_t type = kSnappyChunkCompressed;
  // For n = 1000 the limit is 875: 874 compressed bytes are kept, 875 are replaced by the original
  // block. An empty block has limit 0 and is stored, with the copy skipped because its data
  // pointer may be null.
  if (compressed >= n - n / 8) {
    type = kSnappyChunkUncompressed;
    if (n > 0) std::memcpy(payload, block.data(), n);
    compressed = n;
  }
  // The header goes in front of the payload, which is already in place.
  uint8_t* header = out.data() + header_at;
  // The length field counts the checksum but not the header: a full stored block gives 65540 =
  // 0x010004, written as 04 00 01.
  const size_t body = kSnappyChecksumSize + compressed;
  header[0] = type;
  header[1] = static_cast<uint8_t>(body);
  header[2] = static_cast<uint8_t>(body >> 8);
  header[3] = static_cast<uint8_t>(body >> 16);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  out.resize(header_at + kSnappyChunkHeaderSize + body);
}

// ---------------------------------------------------------------------------------------------
// Writer

void SnappyWriter::Reset(std::shared_ptr<net::Writer> out) {
  out_ = std::move(out);
  wrote_header_ = false;
  error_.reset();
}

asio::awaitable<Result<size_t>> SnappyWriter::Write(std::span<const uint8_t> data) {
  if (error_) co_return *error_;
  if (!out_) co_return Error(std::string(kErrSnappyClosed));
  size_t done = 0;
  // Empty data skips the loop, so the identifier stays pending for the first write that has bytes.
  while (done < data.size()) {
    std::span<const uint8_t> block =
        data.subspan(done, std::min(kSnappyMaxBlockSize, data.size() - done));
    chunk_.clear();
    // The identifier shares one underlying write with the first chunk.
    if (!wrote_header_) {
      chunk_.assign(kSnappyStreamIdentifier.begin(), kSnappyStreamIdentifier.end());
      wrote_header_ = true;
    }
    AppendSnappyChunk(chunk_, block);
    Result<size_t> written = co_await out_->Write(chunk_);
    if (!written.ok()) {
      // Part of the chunk may already be out, so the error is kept to stop later writes from
      // continuing a broken frame. The caller gets the error even if earlier blocks of this call
      // were sent.
      error_ = written.error();
      co_return *error_;
    }
    done += block.size();
  }
  co_return data.size();
}

// ---------------------------------------------------------------------------------------------
// Reader

void SnappyReader::Reset(std::shared_ptr<net::Reader> in) {
  in_ = std::move(in);
  read_header_ = false;
  error_.reset();
  // Equal offsets mean that nothing is decoded, which makes the next ReadSome fetch a chunk.
  offset_ = decoded_len_ = 0;
}

Error SnappyReader::Fail(Error error) {
  error_ = error;
  return error;
}

asio::awaitable<Status> SnappyReader::WaitReadable() {
  // In these cases ReadSome returns without touching the source, so waiting on it could block for
  // data that is not needed.
  if (error_ || !in_ || offset_ < decoded_len_) co_return Status::Ok();
  co_return co_await in_->WaitReadable();
}

asio::awaitable<Result<size_t>> SnappyReader::ReadSome(std::span<uint8_t> buffer) {
  if (error_) co_return *error_;
  if (!in_) co_return net::ClosedError();
  // A loop is needed because ReadChunk also succeeds without yielding bytes, for identifiers,
  // skipped chunks and data chunks that decode to nothing. End of stream is stored by Fail too, so
  // later reads repeat it.
  while (offset_ == decoded_len_) {
    Status status = co_await ReadChunk();
    if (!status.ok()) co_return Fail(status.error());
  }
  size_t n = std::min(buffer.size(), decoded_len_ - offset_);
  std::memcpy(buffer.data(), decoded_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<Status> SnappyReader::ReadBody(std::span<uint8_t> into) {
  Status status = co_await net::ReadFull(*in_, into);
  // Inside a chunk, any end of stream means the chunk was cut short.
  if (!status.ok() && (net::IsEof(status.error()) || net::IsUnexpectedEof(status.error()))) {
    co_return Corrupt();
  }
  co_return status;
}

asio::awaitable<Status> SnappyReader::ReadChunk() {
  uint8_t header[kSnappyChunkHeaderSize];
  Status status = co_await net::ReadFull(*in_, header);
  if (!status.ok()) {
    if (net::IsUnexpectedEof(status.error())) co_return Corrupt();
    co_return status;  // end of stream between chunks, or a stream error
  }
  const uint8_t type = header[0];
  const size_t length = size_t{header[1]} | size_t{header[2]} << 8 | size_t{header[3]} << 16;
  // Only the first chunk is forced to be an identifier; later ones are accepted and checked in the
  // same way.
  if (!read_header_ && type != kSnappyChunkStreamIdentifier) co_return Corrupt();

  if (type == kSnappyChunkStreamIdentifier) {
    if (length != kSnappyStreamIdentifier.size() - kSnappyChunkHeaderSize) co_return Corrupt();
    uint8_t magic[6];
    status = co_await ReadBody(magic);
    if (!status.ok()) co_return status;
    if (std::memcmp(magic, kSnappyStreamIdentifier.data() + kSnappyChunkHeaderSize, 6) != 0) {
      co_return Corrupt();
    }
    read_header_ = true;
    co_return Status::Ok();
  }

  if (type == kSnappyChunkCompressed || type == kSnappyChunkUncompressed) {
    if (length < kSnappyChecksumSize) co_return Corrupt();
    const size_t payload = length - kSnappyChecksumSize;
    const size_t limit =
        type == kSnappyChunkCompressed ? kSnappyMaxEncodedBlockSize : kSnappyMaxBlockSize;
    // This check bounds the reads below, which go into buffers of fixed size while the 24-bit
    // length can reach 16777215.
    if (payload > limit) co_return Corrupt();
    if (decoded_.size() < kSnappyMaxBlockSize) decoded_.resize(kSnappyMaxBlockSize);

    uint8_t checksum_bytes[kSnappyChecksumSize];
    status = co_await ReadBody(checksum_bytes);
    if (!status.ok()) co_return status;
    const uint32_t checksum = GetLe32(checksum_bytes);

    // Correct as it stands for a stored chunk; the compressed branch replaces it with the length
    // declared in the snappy data.
    size_t decoded_len = payload;
    if (type == kSnappyChunkCompressed) {
      if (chunk_.size() < kSnappyMaxEncodedBlockSize) chunk_.resize(kSnappyMaxEncodedBlockSize);
      status = co_await ReadBody(std::span(chunk_).first(payload));
      if (!status.ok()) co_return status;
      const char* compressed = reinterpret_cast<const char*>(chunk_.data());
      // The declared length must be checked before RawUncompress runs, since that call is not told
      // how large decoded_ is.
      if (!snappy::GetUncompressedLength(compressed, payload, &decoded_len) ||
          decoded_len > kSnappyMaxBlockSize ||
          !snappy::RawUncompress(compressed, payload, reinterpret_cast<char*>(decoded_.data()))) {
        co_return Corrupt();
      }
    } else {
      status = co_await ReadBody(std::span(decoded_).first(payload));
      if (!status.ok()) co_return status;
    }
    // The checksum covers the uncompressed bytes, and the offsets change only after it matches, so
    // ReadSome does not serve bytes from a bad chunk.
    if (MaskedCrc32c(std::span(decoded_).first(decoded_len)) != checksum) co_return Corrupt();
    offset_ = 0;
    decoded_len_ = decoded_len;
    co_return Status::Ok();
  }

  if (type < 0x80) co_return Error(std::string(kErrSnappyUnsupported));  // reserved unskippable

  // Reserved skippable chunks and padding: discard the body without keeping it.
  if (chunk_.size() < kSnappyMaxEncodedBlockSize) chunk_.resize(kSnappyMaxEncodedBlockSize);
  // chunk_ serves as scratch space: the longest body, 16777215 bytes, is dropped in 220 pieces of
  // at most 76490.
  for (size_t left = length; left > 0;) {
    size_t piece = std::min(left, chunk_.size());
    status = co_await ReadBody(std::span(chunk_).first(piece));
    if (!status.ok()) co_return status;
    left -= piece;
  }
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Pools and the stream pair

std::shared_ptr<SnappyReader> GetSnappyReader(std::shared_ptr<net::Reader> in) {
  std::shared_ptr<SnappyReader> reader = ReaderPool().Get();
  reader->Reset(std::move(in));
  return reader;
}

std::shared_ptr<SnappyWriter> GetSnappyWriter(std::shared_ptr<net::Writer> out) {
  std::shared_ptr<SnappyWriter> writer = WriterPool().Get();
  writer->Reset(std::move(out));
  return writer;
}

std::shared_ptr<net::Stream> WithCompression(std::shared_ptr<net::Stream> stream) {
  auto reader = GetSnappyReader(stream);
  auto writer = GetSnappyWriter(stream);
  // Closing has nothing to flush, because each Write has already passed its chunks on. The action
  // holds its own reference to `stream`.
  return std::make_shared<ReadWriteCloser>(std::move(reader), std::move(writer),
                                           [stream]() { return stream->Close(); });
}

}  // namespace ph::wire
