/*
 * Tests decompression of stored assets and the responses built from them. The helpers compress
 * text with the real brotli and zlib encoders, so the decoders face genuine streams. The fixture
 * places such bytes in an asset table, and its tests pass paths through serve_static to check
 * status, type, headers and body. Separate tables cover the insertion of a style nonce into a
 * policy and the choice of MIME type.
 */
#include "kestrova/webview/static_assets.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

namespace wv = kestrova::webview;

namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room available and comes back as the number of bytes written, which the resize
  // below relies on.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH reaches Z_STREAM_END only if the whole output fits, hence the buffer
  // sized by deflateBound.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string text_of(const wv::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Decompress, EveryCodingGivesTheOriginalBytes) {
  std::string original;
  // Each line is 9 bytes plus its digits, so the text comes to 268,890 bytes and the decoders must
  // keep going after their first output buffer.
  for (int i = 0; i < 20000; ++i) original += "line " + std::to_string(i) + " \xc3\xa9\n";  // > one chunk
  auto br = brotli(original);
  auto gz = gzip(original);
  std::vector<std::uint8_t> raw(original.begin(), original.end());
  struct Case {
    std::string_view encoding;
    const std::vector<std::uint8_t>* stored;
  } cases[] = {{"br", &br}, {"gzip", &gz}, {"identity", &raw}, {"", &raw}};
  for (const auto& c : cases) {
    auto out = wv::decompress(c.encoding, *c.stored);
    ASSERT_TRUE(out) << c.encoding << ": " << out.error();
    EXPECT_EQ(text_of(*out), original) << c.encoding;
  }
}

// The cut streams start out valid, so a decoder that returned what it had so far would pass bad
// data on. With trailing bytes the brotli stream itself is complete, and the error must come from
// the input left over.
TEST(Decompress, DamagedStreamsAreErrorsNotGarbage) {
  auto br = brotli("hello brotli world, hello brotli world");
  auto gz = gzip("hello gzip world, hello gzip world");
  struct Case {
    std::string name;
    std::string_view encoding;
    std::vector<std::uint8_t> stored;
  } cases[] = {
      {"brotli cut short", "br", {br.begin(), br.begin() + static_cast<long>(br.size() / 2)}},
      {"gzip cut short", "gzip", {gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2)}},
      {"gzip not gzip", "gzip", {'n', 'o', 't', ' ', 'g', 'z'}},
      {"brotli trailing bytes", "br", [&] { auto v = br; v.push_back(0); v.push_back(1); return v; }()},
      {"unknown coding", "zstd", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto out = wv::decompress(c.encoding, c.stored);
    EXPECT_FALSE(out) << c.name;
  }
}

// The table holds raw pointers into the three byte vectors, so a test must not resize or reassign
// them after SetUp.
class ServeStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    html_ = brotli("<html><style nonce=\"@NONCE@\">a{}</style><style nonce=\"@NONCE@\"></style></html>");
    js_ = gzip("console.log(1)");
    logo_ = {'<', 's', 'v', 'g', '/', '>'};
    // Both svg entries point at the same bytes, as two paths with one content. The broken.css
    // entry claims brotli over plain svg text, so its lookup succeeds and its decompression fails,
    // which gives the 500 checked below.
    table_ = {
        {"/index.html", "br", "0011223344556677", html_.data(), html_.data() + html_.size()},
        {"/assets/app.js", "gzip", "8899aabbccddeeff", js_.data(), js_.data() + js_.size()},
        {"/favicon.svg", "identity", "1111111111111111", logo_.data(), logo_.data() + logo_.size()},
        {"/logo.svg", "identity", "1111111111111111", logo_.data(), logo_.data() + logo_.size()},
        {"/broken.css", "br", "2222222222222222", logo_.data(), logo_.data() + logo_.size()},
    };
    options_.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    options_.allow_origin = "kestrova://localhost";
    options_.style_nonce_placeholder = "@NONCE@";
  }
  std::vector<std::uint8_t> html_, js_, logo_;
  std::vector<wv::StaticAsset> table_;
  wv::ServeOptions options_;
};

TEST_F(ServeStatic, DocumentGetsPolicyAndAFreshNonceInBothPlaces) {
  wv::StaticAssetSet set(table_);
  auto a = wv::serve_static(set, "/index.html", options_);
  // The root path is answered with the index document, so this is a second response for the same
  // page.
  auto b = wv::serve_static(set, "/", options_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  std::string body = text_of(a.body);
  EXPECT_EQ(body.find("@NONCE@"), std::string::npos);
  // Skips the 7 characters of nonce=" to reach the value, which runs up to the next quote.
  auto start = body.find("nonce=\"") + 7;
  std::string nonce = body.substr(start, body.find('"', start) - start);
  EXPECT_EQ(nonce.size(), 32u);
  // Searching from the end of the first nonce means that only a second occurrence can match.
  EXPECT_NE(body.find(nonce, start + nonce.size()), std::string::npos) << "both placeholders replaced alike";
  EXPECT_EQ(a.header("content-security-policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "kestrova://localhost");
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(text_of(b.body), body) << "every response has its own nonce";
}

TEST_F(ServeStatic, FilesAreInflatedTypedAndLookedUpExactly) {
  wv::StaticAssetSet set(table_);
  auto js = wv::serve_static(set, "/assets/app.js", options_);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(text_of(js.body), "console.log(1)");
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.header("Content-Security-Policy"));
  EXPECT_EQ(wv::serve_static(set, "/logo.svg", options_).body, wv::serve_static(set, "/favicon.svg", options_).body);

  // These differ from a stored path by case, a trailing slash, a trailing space or the missing
  // leading slash, and the last is in no entry; lookup tidies none of them.
  for (std::string_view missing : {"/assets/App.js", "/assets/app.js/", "/index.html ", "assets/app.js", "/nope"}) {
    auto r = wv::serve_static(set, missing, options_);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "kestrova://localhost") << "errors carry CORS too";
  }
  EXPECT_EQ(wv::serve_static(set, "/broken.css", options_).status, 500);
}

// A style-src directive gets the nonce at its end, even with others after it. Without one, a new
// directive is appended, and style-src-elem must not be mistaken for it despite the shared prefix.
TEST(StylePolicy, NonceGoesIntoStyleSrcOrANewDirective) {
  struct Case {
    std::string_view policy;
    std::string_view expected;
  } cases[] = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N'"},
      {"style-src 'self'; img-src data:", "style-src 'self' 'nonce-N'; img-src data:"},
      {"default-src 'self'", "default-src 'self'; style-src 'nonce-N'"},
      {"default-src 'self'; style-src-elem 'self'", "default-src 'self'; style-src-elem 'self'; style-src 'nonce-N'"},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::with_style_nonce(c.policy, "N"), c.expected) << c.policy;
}

TEST(MimeTypes, ByExtensionAnyCase) {
  EXPECT_EQ(wv::mime_type_for("/fonts/Inter-Variable.woff2"), "font/woff2");
  EXPECT_EQ(wv::mime_type_for("/icon.PNG"), "image/png");
  // The dot belongs to a folder, so the extension must be sought in the last path segment only.
  EXPECT_EQ(wv::mime_type_for("/a.b/noext"), "application/octet-stream");
}
