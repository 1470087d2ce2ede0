/*
 * Exercises key derivation and the encrypted reader and writer over in-memory stream pairs, with
 * each coroutine body driven by RunCo. The usual path is to write through one end, close it, and
 * read from the other, either raw to inspect the bytes or through a reader with the same key.
 * Closing before ReadAll matters, because ReadAll runs until the stream ends. The remaining cases
 * make the IV or the underlying write fail and check that the failure persists.
 */
#include "tunnel/wire/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tunnel/wire/test_util.h"

namespace ph::wire {
namespace {

using testing::AsBytes;
using testing::ReadAll;
using testing::RunCo;

// The salt outlives the test, so it is put back before the expectations run. The last derivation
// then shows that the key depends on the current salt rather than on earlier calls.
TEST(DeriveKeyTest, UsesTheConfiguredSalt) {
  const std::string original = StreamSalt();
  AesKey with_default = DeriveKey("token");
  SetStreamSalt("abc");
  AesKey with_other = DeriveKey("token");
  SetStreamSalt(original);
  EXPECT_NE(with_default, with_other);
  EXPECT_EQ(DeriveKey("token"), with_default);
}

TEST(EncryptionTest, IvInClearThenCiphertextThatDecrypts) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto writer = crypto::NewWriter(a, "secret");
    // CO_ASSERT_TRUE stands in for ASSERT_TRUE, whose plain return statement is not allowed in a
    // coroutine.
    CO_ASSERT_TRUE(writer.ok());
    const std::string plain = "hello, tunnel";
    CO_ASSERT_TRUE((co_await (*writer)->Write(AsBytes(plain))).ok());
    CO_ASSERT_TRUE((co_await (*writer)->Write(AsBytes(plain))).ok());
    (void)co_await a->Close();

    std::string raw = co_await ReadAll(*b);
    // The IV is sent once, not per write, and the ciphertext is as long as the plaintext: two
    // 13-byte writes give the IV plus 26 bytes.
    CO_ASSERT_TRUE(raw.size() == kAesIvSize + 2 * plain.size());
    EXPECT_EQ(raw.substr(0, kAesIvSize),
              std::string((*writer)->iv().begin(), (*writer)->iv().end()));
    EXPECT_EQ(raw.find(plain), std::string::npos);

    // A fresh pair replays the bytes into a reader.
    auto [c, d] = net::MakeMemoryStreamPair(ex);
    (void)co_await c->Write(AsBytes(raw));
    (void)co_await c->Close();
    auto reader = crypto::NewReader(d, "secret");
    Error end;
    // The two writes decrypt as one continuous stream, so their boundary leaves no trace in the
    // output.
    EXPECT_EQ(co_await ReadAll(*reader, &end), plain + plain);
    EXPECT_TRUE(net::IsEof(end));
    uint8_t buf[4];
    Result<size_t> again = co_await reader->ReadSome(buf);
    CO_ASSERT_TRUE(!again.ok());
    EXPECT_TRUE(net::IsEof(again.error())) << "end of stream is sticky";
  });
}

TEST(EncryptionTest, TwoWritersWithOneKeyProduceDifferentBytes) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto [c, d] = net::MakeMemoryStreamPair(ex);
    auto w1 = crypto::NewWriter(a, "k");
    auto w2 = crypto::NewWriter(c, "k");
    CO_ASSERT_TRUE(w1.ok() && w2.ok());
    (void)co_await (*w1)->Write(AsBytes("same data"));
    (void)co_await (*w2)->Write(AsBytes("same data"));
    (void)co_await a->Close();
    (void)co_await c->Close();
    // The comparison covers the IV as well as the ciphertext, so equal keys and equal text must
    // still differ on the wire.
    EXPECT_NE(co_await ReadAll(*b), co_await ReadAll(*d));
  });
}

TEST(EncryptionTest, EmptyFirstWriteStillSendsTheIv) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto writer = crypto::NewWriter(a, "k");
    CO_ASSERT_TRUE(writer.ok());
    // The count covers plaintext only: it is 0 here although the IV goes out.
    Result<size_t> n = co_await (*writer)->Write({});
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    (void)co_await a->Close();
    EXPECT_EQ((co_await ReadAll(*b)).size(), kAesIvSize);
  });
}

TEST(EncryptionTest, ShortIvFailsAndStaysFailed) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    // One byte less than AES's 16-byte block, so the stream ends inside the IV.
    const std::string short_iv(15, 'x');
    (void)co_await a->Write(AsBytes(short_iv));
    (void)co_await a->Close();
    auto reader = crypto::NewReader(b, "k");
    uint8_t buf[8];
    Result<size_t> first = co_await reader->ReadSome(buf);
    CO_ASSERT_TRUE(!first.ok());
    // A cut-off IV has its own message, which keeps it distinct from a normal end of stream.
    EXPECT_EQ(first.error().message, net::kUnexpectedEofMessage);
    Result<size_t> second = co_await reader->ReadSome(buf);
    CO_ASSERT_TRUE(!second.ok());
    EXPECT_EQ(second.error().message, net::kUnexpectedEofMessage);
  });
}

TEST(EncryptionTest, WriterErrorsAreSticky) {
  // Operation 0 is the IV write, 1 the first ciphertext write.
  for (size_t fail_at = 0; fail_at < 2; ++fail_at) {
    RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
      net::MemoryStreamOptions options;
      options.fail = std::make_shared<net::FailCounter>(fail_at);
      auto [a, b] = net::MakeMemoryStreamPair(ex, options);
      auto writer = crypto::NewWriter(a, "k");
      CO_ASSERT_TRUE(writer.ok());
      EXPECT_FALSE((co_await (*writer)->Write(AsBytes("x"))).ok()) << fail_at;
      EXPECT_FALSE((co_await (*writer)->Write(AsBytes("y"))).ok()) << fail_at;
    });
  }
}

TEST(EncryptionTest, WithEncryptionRoundTripsAndClosesTheStream) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    auto left = WithEncryption(a, "tok");
    auto right = WithEncryption(b, "tok");
    CO_ASSERT_TRUE(left.ok() && right.ok());
    // Nothing reads until the write and the close have finished, so the memory pair has to hold
    // all 100,000 bytes.
    const std::string text(100000, 'z');
    CO_ASSERT_TRUE((co_await (*left)->Write(AsBytes(text))).ok());
    CO_ASSERT_TRUE((co_await (*left)->Close()).ok());
    EXPECT_EQ(co_await ReadAll(**right), text);
    // The underlying end was closed by the pair.
    Result<size_t> w = co_await a->Write(AsBytes("x"));
    EXPECT_FALSE(w.ok());
  });
}

}  // namespace
}  // namespace ph::wire
