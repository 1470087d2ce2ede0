/*
 * Exercises the framing through in-memory stream pairs. Frame collects what a writer emits and
 * Unframe feeds bytes to a reader, so a test can take valid output, alter it at a known offset and
 * check the resulting error. Chunks exposes the headers where block sizes or the choice between
 * compressed and stored matter. The last test runs two complete compressed streams against each
 * other, including close.
 */
#include "tunnel/wire/snappy_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tunnel/wire/crc32c.h"
#include "tunnel/wire/test_util.h"

namespace ph::wire {
namespace {

using testing::AsBytes;
using testing::ReadAll;
using testing::RunCo;

std::string RandomBytes(size_t n, uint32_t seed) {
  // The fixed seed yields the same bytes on each run, and such noise does not compress, which is
  // how tests obtain stored chunks.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Parsed chunk headers of a framed stream: (type, body length).
std::vector<std::pair<uint8_t, size_t>> Chunks(const std::string& framed) {
  std::vector<std::pair<uint8_t, size_t>> out;
  // Each step skips the 4-byte header plus the body length it declares. Bodies are not checked, so
  // a cut-off last body would still be listed.
  for (size_t at = 0; at + 4 <= framed.size();) {
    size_t len = static_cast<uint8_t>(framed[at + 1]) | static_cast<uint8_t>(framed[at + 2]) << 8 |
                 static_cast<uint8_t>(framed[at + 3]) << 16;
    out.emplace_back(static_cast<uint8_t>(framed[at]), len);
    at += 4 + len;
  }
  return out;
}

// Everything a writer emits for the given writes.
std::string Frame(const std::vector<std::string>& writes) {
  std::string out;
  RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto writer = GetSnappyWriter(a);
    for (const std::string& w : writes) {
      CO_ASSERT_TRUE((co_await writer->Write(AsBytes(w))).ok());
    }
    (void)co_await a->Close();
    out = co_await ReadAll(*b);
  });
  return out;
}

// Reads a framed stream to its end; returns the bytes and the final error.
std::pair<std::string, Error> Unframe(const std::string& framed, size_t max_read = 0) {
  std::pair<std::string, Error> out;
  RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    net::MemoryStreamOptions options;
    // A small value makes the reader assemble headers and bodies from several short reads.
    options.max_read = max_read;
    auto [a, b] = net::MakeMemoryStreamPair(ex, {}, options);
    (void)co_await a->Write(AsBytes(framed));
    (void)co_await a->Close();
    auto reader = GetSnappyReader(b);
    out.first = co_await ReadAll(*reader, &out.second);
  });
  return out;
}

TEST(Crc32cTest, CheckValue) {
  EXPECT_EQ(Crc32c(AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(Crc32c({}), 0u);
}

TEST(SnappyWriterTest, LargeWriteIsSplitIntoFullBlocks) {
  const std::string data = RandomBytes(100000, 1);
  // 100000 bytes split into 65536 + 34464. With the identifier that makes three chunks, so the
  // trailing empty write must add none.
  const std::string framed = Frame({data, ""});
  ASSERT_EQ(framed.substr(0, 10),
            std::string(kSnappyStreamIdentifier.begin(), kSnappyStreamIdentifier.end()));
  auto chunks = Chunks(framed);
  ASSERT_EQ(chunks.size(), 3u);
  // The 4 added to each size is the checksum, which the length field includes.
  EXPECT_EQ(chunks[1], std::make_pair(kSnappyChunkUncompressed, size_t{4 + 65536}));
  EXPECT_EQ(chunks[2], std::make_pair(kSnappyChunkUncompressed, size_t{4 + 34464}));
  EXPECT_EQ(Unframe(framed).first, data);
}

TEST(SnappyWriterTest, EachWriteIsEmittedAndIdentifierGoesOnce) {
  const std::string text(1000, 'a');
  // Three writes must give three data chunks after one identifier, which shows that small writes
  // are not merged.
  const std::string framed = Frame({text, "hi", text});
  auto chunks = Chunks(framed);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].first, kSnappyChunkStreamIdentifier);
  EXPECT_EQ(chunks[1].first, kSnappyChunkCompressed);
  EXPECT_EQ(chunks[2].first, kSnappyChunkUncompressed) << "2 bytes do not compress";
  EXPECT_EQ(chunks[3].first, kSnappyChunkCompressed);
  EXPECT_EQ(Unframe(framed, 7).first, text + "hi" + text) << "short reads underneath";
  EXPECT_EQ(Frame({""}), "") << "an empty write emits nothing";
}

TEST(SnappyWriterTest, CompressedOnlyWhenShorterThanSevenEighths) {
  // n - n/8 threshold: 16 bytes of which the compressed form is not shorter than 14.
  std::vector<uint8_t> out;
  // The limit here is 16 - 2 = 14 bytes.
  AppendSnappyChunk(out, AsBytes("abcdefghabcdefgh"));
  EXPECT_EQ(out[0], kSnappyChunkUncompressed);
  out.clear();
  // The limit is 64 - 8 = 56 bytes, and a run of one repeated byte compresses far below it.
  const std::string runs(64, 'x');
  AppendSnappyChunk(out, AsBytes(runs));
  EXPECT_EQ(out[0], kSnappyChunkCompressed);
}

struct BadStream {
  const char* name;
  std::string framed;
  std::string_view error;
};

TEST(SnappyReaderTest, RejectsBadInput) {
  const std::string id(kSnappyStreamIdentifier.begin(), kSnappyStreamIdentifier.end());
  const std::string good = Frame({std::string(1000, 'a')});
  const std::string stored = Frame({"xyz"});  // id + uncompressed chunk of 3 bytes
  std::string bad_crc = stored;
  // Offset 14 follows the 10-byte identifier and the 4-byte chunk header, so this flips a bit in
  // the first checksum byte.
  bad_crc[14] ^= 1;
  std::string bad_data = good;
  // The last byte belongs to the compressed data. Whether decompression fails or the checksum then
  // differs, the reader reports the same error.
  bad_data.back() ^= 0x55;
  // The explicit size keeps the zero byte from ending the literal. No body follows, as the length
  // must be refused before one is read.
  const std::string huge_len = id + std::string("\x00\xff\xff\xff", 4);
  // Bytes 05 00 01 encode 65541; less the checksum that is 65537, one byte over the stored limit.
  const std::string huge_stored = id + std::string("\x01\x05\x00\x01", 4);  // 65,541 > 4 + 65,536
  const std::vector<BadStream> cases = {
      {"no stream identifier", stored.substr(10), kErrSnappyCorrupt},
      {"wrong identifier", "\xff\x06\x00\x00sNaPpZ", kErrSnappyCorrupt},
      {"checksum mismatch", bad_crc, kErrSnappyCorrupt},
      {"corrupt compressed data", bad_data, kErrSnappyCorrupt},
      {"compressed length above the limit", huge_len, kErrSnappyCorrupt},
      {"stored length above the limit", huge_stored, kErrSnappyCorrupt},
      {"length shorter than a checksum", id + std::string("\x01\x03\x00\x00", 4) + "abc",
       kErrSnappyCorrupt},
      {"chunk cut short", good.substr(0, good.size() - 1), kErrSnappyCorrupt},
      {"header cut short", id + std::string("\x01\x00", 2), kErrSnappyCorrupt},
      {"reserved unskippable chunk", id + std::string("\x02\x00\x00\x00", 4),
       kErrSnappyUnsupported},
  };
  // The data read before the error is ignored; only the final message is compared.
  for (const BadStream& c : cases) {
    auto [data, error] = Unframe(c.framed);
    EXPECT_EQ(error.message, c.error) << c.name;
  }
}

TEST(SnappyReaderTest, SkipsSkippableChunksAndEndsCleanly) {
  const std::string id(kSnappyStreamIdentifier.begin(), kSnappyStreamIdentifier.end());
  const std::string stored = Frame({"xyz"});
  // Padding and type 0x80, the lowest skippable type, come before the data, and a repeated
  // identifier comes after it. The result must be just the stored bytes, then a plain end of
  // stream.
  const std::string framed = id + std::string("\xfe\x03\x00\x00pad", 7) +
                             std::string("\x80\x01\x00\x00q", 5) + stored.substr(10) + id;
  auto [data, error] = Unframe(framed);
  EXPECT_EQ(data, "xyz") << error.message;
  EXPECT_TRUE(net::IsEof(error)) << error.message;
}

TEST(CompressionTest, WithCompressionRoundTripsAndPoolsTheParts) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto left = WithCompression(a);
    auto right = WithCompression(b);
    // The 75000 bytes cross a block boundary: the first block is all 'q', the second holds the
    // other 4464 of them and the 5000 random bytes.
    const std::string text = std::string(70000, 'q') + RandomBytes(5000, 2);
    CO_ASSERT_TRUE((co_await left->Write(AsBytes(text))).ok());
    CO_ASSERT_TRUE((co_await left->Close()).ok());
    // A repeated close must succeed as well.
    CO_ASSERT_TRUE((co_await left->Close()).ok());
    // Bytes written before the close must still reach the other side.
    EXPECT_EQ(co_await ReadAll(*right), text);
    Result<size_t> after = co_await left->Write(AsBytes("x"));
    CO_ASSERT_TRUE(!after.ok());
    // The message comes from the closed check of the pair, not from the kErrSnappyClosed check of
    // the writer.
    EXPECT_EQ(after.error().message, net::kClosedMessage);
  });
}

}  // namespace
}  // namespace ph::wire
