// Each test exercises one piece the Windows build depends on, so a broken library build, a
// missing Winsock library or a narrow-char file API shows up here before the main project runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

// After Asio: winsock2.h must come before windows.h.
#include <windows.h>

#include <libdeflate.h>
#include <qrencode.h>
#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Deterministic bytes that do not compress to nothing.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  // Each byte mixes its index divided by 7 with the top three bits of a linear congruential
  // generator, so values drift slowly under noise of 0..7; the index part wraps every 1792 bytes
  // once cast to a byte, and one seed always gives the same bytes.
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>((i / 7) ^ (x >> 29));
  }
  return out;
}

// Accepts one connection and echoes each chunk back until a read fails, which is how the end of
// stream after the client's shutdown of its sending side arrives.
asio::awaitable<void> EchoOnce(tcp::acceptor& acceptor) {
  tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the client closed its side
    co_await asio::async_write(peer, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
}

// Sends the whole payload, shuts down sending so the echo loop sees end of stream and returns,
// then reads back exactly as many bytes as were sent.
asio::awaitable<std::string> SendAndReadBack(tcp::endpoint to, std::string payload) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(payload), asio::use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  std::string back(payload.size(), '\0');
  co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

TEST(AsioLoopback, EchoesBytesThroughCoroutinesOnAnotherThread) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  ASSERT_NE(at.port(), 0);

  const auto bytes = Pattern(300'000, 1);  // many reads and writes, not one packet
  const std::string payload(bytes.begin(), bytes.end());
  std::string back;
  std::exception_ptr server_error, client_error;
  // The completion handlers record any exception, so a failing coroutine shows up in the checks
  // below instead of escaping run.
  asio::co_spawn(io, EchoOnce(acceptor), [&](std::exception_ptr e) { server_error = e; });
  asio::co_spawn(io, SendAndReadBack(at, payload), [&](std::exception_ptr e, std::string r) {
    client_error = e;
    back = std::move(r);
  });
  // Runs on a std::thread: the posix thread model must carry Asio's Windows IOCP reactor.
  std::thread runner([&] { io.run_for(std::chrono::seconds(30)); });
  // The thread ends when both coroutines finish or after 30 seconds, whichever comes first.
  runner.join();

  EXPECT_FALSE(server_error);
  ASSERT_FALSE(client_error);
  EXPECT_EQ(back.size(), payload.size());
  // EXPECT_TRUE on == keeps a failure from printing both 300 000-byte strings.
  EXPECT_TRUE(back == payload);
}

TEST(AsioLoopback, RefusedConnectReportsAnError) {
  asio::io_context io;
  tcp::endpoint closed;
  {
    // A port that was just free and now has no listener.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint();
  }
  tcp::socket s(io);
  boost::system::error_code ec;
  // The error_code overload reports the refusal in ec instead of throwing.
  s.connect(closed, ec);
  EXPECT_TRUE(ec);
}

TEST(BeastWebSocket, EchoesATextMessage) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();

  auto server = [&]() -> asio::awaitable<void> {
    // The server takes one TCP connection, then accepts the WebSocket upgrade on it.
    beast::websocket::stream<tcp::socket> ws(co_await acceptor.async_accept(asio::use_awaitable));
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    // Replies with the same frame type, text or binary, as the message it received.
    ws.text(ws.got_text());
    co_await ws.async_write(buf.data(), asio::use_awaitable);
    // This read ends with the client's close, reported as websocket::error::closed.
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    EXPECT_EQ(ec, beast::websocket::error::closed);
  };
  // A u8 literal is char8_t in C++20, hence the cast to build a std::string of its UTF-8 bytes.
  const std::string text = reinterpret_cast<const char*>(u8"画板 artboard");
  std::string got;
  auto client = [&]() -> asio::awaitable<void> {
    beast::websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect(at, asio::use_awaitable);
    // The client masks frames with Beast's random source, which needs BCrypt on Windows.
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(at.port()), "/", asio::use_awaitable);
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    got = beast::buffers_to_string(buf.data());
    // A normal close lets the server's pending read end with closed rather than another error.
    co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  };
  std::exception_ptr server_error, client_error;
  asio::co_spawn(io, server(), [&](std::exception_ptr e) { server_error = e; });
  asio::co_spawn(io, client(), [&](std::exception_ptr e) { client_error = e; });
  // Both coroutines share this thread; run_for bounds a hang at 30 seconds.
  io.run_for(std::chrono::seconds(30));

  EXPECT_FALSE(server_error);
  ASSERT_FALSE(client_error);
  EXPECT_EQ(got, text);
}

class WidePaths : public ::testing::Test {
 protected:
  // The process id and a random number keep the folder name apart across runs and parallel test
  // processes.
  void SetUp() override {
    std::random_device rd;
    base_ = std::filesystem::temp_directory_path() /
            ("ovelis-smoke-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing if removal fails.
    std::filesystem::remove_all(base_, ec);
  }
  std::filesystem::path base_;
};

TEST_F(WidePaths, FileUnderAChineseFolderNameRoundTrips) {
  // Built from u8 strings, so filesystem::path reads the names as UTF-8, not in the narrow code
  // page.
  const std::u8string folder_name = u8"设计预览";
  const std::filesystem::path folder = base_ / std::filesystem::path(folder_name);
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::filesystem::path file = folder / std::filesystem::path(u8"画板.bin");
  const auto bytes = Pattern(10'000, 2);
  {
    std::ofstream out(file, std::ios::binary);
    ASSERT_TRUE(out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush());
  }
  // The name on disk is the wide one: a narrow (code page) API would have mangled it.
  const std::wstring wide = base_.wstring() + L"\\\u8bbe\u8ba1\u9884\u89c8\\\u753b\u677f.bin";
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);

  int seen = 0;
  // The base folder holds only what this test made, so exactly one entry must appear, and it must
  // read back with the same UTF-8 name.
  for (const auto& entry : std::filesystem::directory_iterator(base_)) {
    EXPECT_EQ(entry.path().filename().u8string(), folder_name);
    ++seen;
  }
  EXPECT_EQ(seen, 1);

  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in);
  // The extra parentheses keep this from parsing as a function declaration; the iterators read the
  // whole file as bytes.
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(std::filesystem::file_size(file), bytes.size());
}

TEST(Spng, EncodedPngDecodesToTheSamePixels) {
  constexpr std::uint32_t w = 37, h = 19;  // odd sizes: row filters and padding matter
  // Four bytes per pixel; each channel is a different function of x and y, wrapping in the uint8_t
  // cast.
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>(x * y);
      p[3] = static_cast<std::uint8_t>(255 - x);
    }

  spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_NE(enc, nullptr);
  // Encoding to a buffer keeps the PNG in memory for spng_get_png_buffer to hand over.
  spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ASSERT_EQ(spng_set_ihdr(enc, &ihdr), 0);
  ASSERT_EQ(spng_encode_image(enc, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t png_size = 0;
  int err = 0;
  // The caller owns this buffer, so it outlives spng_ctx_free and is released with std::free
  // below.
  void* png = spng_get_png_buffer(enc, &png_size, &err);
  spng_ctx_free(enc);
  ASSERT_EQ(err, 0);
  ASSERT_NE(png, nullptr);
  const std::vector<std::uint8_t> file(static_cast<std::uint8_t*>(png), static_cast<std::uint8_t*>(png) + png_size);
  std::free(png);
  ASSERT_GT(file.size(), 8u);
  // Byte 1 of every PNG signature is 'P'.
  EXPECT_EQ(file[1], 'P');

  spng_ctx* dec = spng_ctx_new(0);
  ASSERT_NE(dec, nullptr);
  ASSERT_EQ(spng_set_png_buffer(dec, file.data(), file.size()), 0);
  spng_ihdr got{};
  ASSERT_EQ(spng_get_ihdr(dec, &got), 0);
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
  std::size_t out_size = 0;
  ASSERT_EQ(spng_decoded_image_size(dec, SPNG_FMT_RGBA8, &out_size), 0);
  std::vector<std::uint8_t> decoded(out_size);
  ASSERT_EQ(spng_decode_image(dec, decoded.data(), decoded.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(dec);
  // PNG is lossless and the decode asks for the same RGBA8 layout, so the bytes must match
  // exactly.
  EXPECT_EQ(decoded, rgba);
}

TEST(JpegTurbo, TurboJpegEncodingDecodesThroughLibjpeg) {
  constexpr int w = 64, h = 48;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(y * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = 128;
    }
  tjhandle tj = tjInitCompress();
  ASSERT_NE(tj, nullptr);
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // Pitch 0 means rows of width times 3 bytes; 4:4:4 keeps full chroma resolution, and quality is
  // 95.
  ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444, 95, 0), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  const std::vector<std::uint8_t> file(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);
  ASSERT_GT(file.size(), 2u);
  // Every JPEG starts with the FF D8 start-of-image marker.
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);

  // Decoded by libjpeg's own API from memory, so TurboJPEG's output is checked by the other
  // interface of the library.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  // Asks for RGB output so the three components line up with the input bytes.
  cinfo.out_color_space = JCS_RGB;
  ASSERT_TRUE(jpeg_start_decompress(&cinfo));
  ASSERT_EQ(cinfo.output_width, static_cast<JDIMENSION>(w));
  ASSERT_EQ(cinfo.output_height, static_cast<JDIMENSION>(h));
  ASSERT_EQ(cinfo.output_components, 3);
  std::vector<std::uint8_t> decoded(w * h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each call writes one row at its offset in decoded, and output_scanline advances by one per
    // call.
    JSAMPROW row = &decoded[cinfo.output_scanline * w * 3];
    ASSERT_EQ(jpeg_read_scanlines(&cinfo, &row, 1), 1u);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  int worst = 0;
  // Largest per-channel difference over all pixels; JPEG is lossy, so only a bound is checked.
  for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(int(decoded[i]) - int(rgb[i])));
  EXPECT_LE(worst, 12) << "quality 95 of a smooth gradient should stay close";
}

TEST(Libdeflate, DeflateRoundTripsAndZlibReadsItsZlibStream) {
  const auto data = Pattern(1 << 16, 3);
  // Level 6; the raw deflate stream is read back by libdeflate and the zlib-wrapped stream by
  // zlib, so the two libraries check each other.
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  ASSERT_NE(c, nullptr);
  std::vector<std::uint8_t> packed(libdeflate_deflate_compress_bound(c, data.size()));
  const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), packed.data(), packed.size());
  ASSERT_GT(n, 0u);
  // The pattern is compressible, so the output must be smaller than its 65 536 input bytes.
  EXPECT_LT(n, data.size());
  std::vector<std::uint8_t> zpacked(libdeflate_zlib_compress_bound(c, data.size()));
  const std::size_t zn = libdeflate_zlib_compress(c, data.data(), data.size(), zpacked.data(), zpacked.size());
  libdeflate_free_compressor(c);
  ASSERT_GT(zn, 0u);

  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ASSERT_NE(d, nullptr);
  std::vector<std::uint8_t> out(data.size());
  std::size_t got = 0;
  EXPECT_EQ(libdeflate_deflate_decompress(d, packed.data(), n, out.data(), out.size(), &got), LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(out, data);

  std::vector<std::uint8_t> zout(data.size());
  uLongf zgot = static_cast<uLongf>(zout.size());
  // zgot enters as the buffer size and comes back as the number of bytes written.
  ASSERT_EQ(uncompress(zout.data(), &zgot, zpacked.data(), static_cast<uLong>(zn)), Z_OK);
  EXPECT_EQ(zgot, data.size());
  EXPECT_EQ(zout, data);
}

TEST(Qrencode, EncodesAnAddressAtTheExpectedSize) {
  // Version 0 asks for the smallest version that fits, QR_MODE_8 encodes the text as bytes, and
  // the last argument keeps its case.
  QRcode* qr = QRcode_encodeString("http://192.168.1.20:9527/", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  // A symbol's side is 17 modules plus 4 per version, e.g. 25 for version 2.
  EXPECT_EQ(qr->width, 17 + 4 * qr->version);
  EXPECT_GE(qr->version, 2);  // 25 bytes at level M do not fit version 1
  // The top-left finder pattern's corner module is dark.
  EXPECT_TRUE(qr->data[0] & 1);
  QRcode_free(qr);
}

TEST(BoostUrlAndJson, ParseAnAddressAndRoundTripJson) {
  auto url = boost::urls::parse_uri("ws://127.0.0.1:9528/plugin?token=ab%20cd");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->port_number(), 9528);
  // The query value comes back percent-decoded, %20 becoming a space.
  EXPECT_EQ((*url->params().find("token")).value, "ab cd");

  // UTF-8 text from a u8 raw literal; dumping and parsing it again must give an equal document.
  const auto doc = nlohmann::json::parse(reinterpret_cast<const char*>(u8R"({"name":"画板","w":1920})"));
  EXPECT_EQ(doc.at("w").get<int>(), 1920);
  EXPECT_EQ(nlohmann::json::parse(doc.dump()), doc);
}

}  // namespace
