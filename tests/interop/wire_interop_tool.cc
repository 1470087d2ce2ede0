// Command-line access to the wire streams for the interoperability tests. Reads standard input,
// writes standard output:
//   wire_interop_tool key SALT KEY             hex of the derived AES key
//   wire_interop_tool encrypt SALT KEY         IV + ciphertext of stdin
//   wire_interop_tool decrypt SALT KEY         plaintext of IV + ciphertext on stdin
//   wire_interop_tool frame [SIZE...]          Snappy framing of stdin, one write per SIZE
//                                              (all of stdin in one write when none is given)
//   wire_interop_tool unframe                  data of the framed stream on stdin
// Exit status 1 with the error on standard error when a stream fails.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/stream.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/snappy_stream.h"

namespace asio = boost::asio;
using namespace ph;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

asio::awaitable<std::string> Drain(net::Reader& reader, Error& error) {
  std::string out;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    Result<size_t> n = co_await reader.ReadSome(buf);
    if (!n.ok()) {
      error = n.error();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

int Run(const std::vector<std::string>& args, const std::string& input) {
  const std::string& command = args.at(0);
  if (command == "key") {
    wire::SetStreamSalt(args.at(1));
    for (uint8_t b : wire::DeriveKey(args.at(2))) std::printf("%02x", b);
    std::printf("\n");
    return 0;
  }
  asio::io_context io;
  int status = 0;
  std::string output;
  auto body = [&]() -> asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(io.get_executor());
    Error error;
    if (command == "encrypt" || command == "decrypt") {
      wire::SetStreamSalt(args.at(1));
      if (command == "encrypt") {
        auto writer = wire::crypto::NewWriter(a, args.at(2));
        if (!writer.ok()) throw std::runtime_error(writer.error().message);
        (void)co_await (*writer)->Write(Bytes(input));
        (void)co_await a->Close();
        output = co_await Drain(*b, error);
      } else {
        (void)co_await a->Write(Bytes(input));
        (void)co_await a->Close();
        auto reader = wire::crypto::NewReader(b, args.at(2));
        output = co_await Drain(*reader, error);
        if (!net::IsEof(error)) throw std::runtime_error(error.message);
      }
    } else if (command == "frame") {
      auto writer = wire::GetSnappyWriter(a);
      size_t at = 0;
      for (size_t i = 1; i < args.size() && at < input.size(); ++i) {
        size_t n = std::min<size_t>(std::stoul(args[i]), input.size() - at);
        std::string piece = input.substr(at, n);
        (void)co_await writer->Write(Bytes(piece));
        at += n;
      }
      if (at < input.size()) {
        std::string rest = input.substr(at);
        (void)co_await writer->Write(Bytes(rest));
      }
      (void)co_await a->Close();
      output = co_await Drain(*b, error);
    } else if (command == "unframe") {
      (void)co_await a->Write(Bytes(input));
      (void)co_await a->Close();
      auto reader = wire::GetSnappyReader(b);
      output = co_await Drain(*reader, error);
      if (!net::IsEof(error)) throw std::runtime_error(error.message);
    } else {
      throw std::runtime_error("unknown command " + command);
    }
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::cerr << "wire_interop_tool: " << ex.what() << "\n";
      status = 1;
    }
  });
  io.run();
  std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: wire_interop_tool key|encrypt|decrypt|frame|unframe ...\n";
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string input;
  if (args[0] != "key") {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  try {
    return Run(args, input);
  } catch (const std::exception& e) {
    std::cerr << "wire_interop_tool: " << e.what() << "\n";
    return 2;
  }
}
