// The window's entry: the configuration thread, start-up failures, the generated configuration
// and the image scheme's hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>

#include "assets/asset_registry.hpp"
#include "run/asset_scheme_hook.hpp"
#include "run/config_thread.hpp"
#include "run/context.hpp"
#include "run/entry.hpp"
#include "support/temp_dir.hpp"

namespace kr = kestrova::desktop::run;
namespace wv = kestrova::webview;
using kestrova::desktop::test::TempDir;

// The probe runs inside the configuration thread and writes to locals captured by reference, which
// are read once run_on_config_thread() has returned.
TEST(ConfigThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto done = kr::run_on_config_thread([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the stack size is the one really in force
    // and not merely the one requested.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    other_thread = pthread_equal(caller, pthread_self()) == 0;
  });
  ASSERT_TRUE(done);
  // 8 * 1024 * 1024 = 8388608. A lower bound is enough, as the system may round a stack up.
  EXPECT_GE(stack, 8388608u);
  // Linux limits a thread name to 16 bytes with its terminator; these 15 characters just fit, and
  // a longer name would be refused.
  EXPECT_EQ(name, "kestrova-config");
  EXPECT_TRUE(other_thread);
}

// A builder can fail by returning an error or by throwing. Both must end in the same status, with
// the specific message printed before the general one.
TEST(ProcessEntry, AFailingConfigurationEndsWithStatus101) {
  // The "threadsafe" style starts the test binary afresh for the child instead of continuing from
  // a plain fork, which matters where the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    kr::ContextBuilder builder;
    std::string_view message;
  } cases[] = {
      {[](std::span<const wv::StaticAsset>) -> std::expected<kr::AppContext, std::string> {
         return std::unexpected(std::string("window label pattern does not compile"));
       },
       "window label pattern does not compile"},
      {[](std::span<const wv::StaticAsset>) -> std::expected<kr::AppContext, std::string> {
         throw std::runtime_error("builder crashed");
       },
       "builder crashed"},
  };
  for (const auto& c : cases) {
    // run() returns the status, so std::exit() turns it into the exit code being checked. The
    // middle of the pattern accepts any text, line breaks included, between the two messages.
    EXPECT_EXIT(std::exit(kr::run(kr::RunOptions{}, kr::RunParts{c.builder, {}})), ::testing::ExitedWithCode(101),
                std::string(c.message) + "(.|\n)*generated application configuration failed");
  }
}

// The environment is changed inside the death-test statement, so only the child loses its display
// and later tests in this process keep theirs. Forcing the x11 backend keeps GTK from trying
// another one that might start without these variables.
TEST(ProcessEntry, WithoutADisplayTheBuildStepEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        std::exit(kr::run(kr::RunOptions{}, kr::RunParts{&kr::generated_context, {}}));
      },
      ::testing::ExitedWithCode(101), "error while running Kestrova: failed to initialize GTK");
}

TEST(ProcessEntry, AutomationIsOffUnlessAsked) {
  char prog[] = "kestrova", flag[] = "--automation", other[] = "--something";
  char* plain[] = {prog, nullptr};
  // The unknown argument stands before the flag, so the parser has to pass over it and go on
  // looking. The count given to parse_options() leaves out the closing null.
  char* driven[] = {prog, other, flag, nullptr};
  EXPECT_FALSE(kr::parse_options(1, plain).automation);
  EXPECT_TRUE(kr::parse_options(3, driven).automation);
}

TEST(GeneratedContext, WindowPolicyAndIdentity) {
  auto ctx = kr::generated_context({});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Kestrova");
  EXPECT_EQ(ctx->version, "3.9.0");
  EXPECT_EQ(ctx->package_name, "kestrova-desktop");
  const auto& w = ctx->webview.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestrova");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 640));
  EXPECT_TRUE(w.centered);
  // There is no connect-src, so default-src 'self' also governs fetch(); only img-src opens the
  // page to the asset scheme.
  EXPECT_EQ(ctx->webview.content_security_policy,
            "default-src 'self'; img-src 'self' kestrova-asset: http://kestrova-asset.localhost asset: "
            "https://asset.localhost blob: data:; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(ctx->webview.origin.origin(), "kestrova://localhost");
  EXPECT_TRUE(ctx->webview.icon_rgba.empty()) << "no icon without the page's icon file";
}

TEST(GeneratedContext, TheDefaultIconIsTheProductIconAtSixteenPixels) {
  GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 512, 512);
  // A uniform colour survives scaling from 512 to 16 pixels, so the first output pixel can be
  // compared exactly: red 0x20 at index 0 and alpha 0x80 at index 3.
  gdk_pixbuf_fill(big, 0x20a06080);  // RGBA
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(big, &png, &size, "png", nullptr, nullptr));
  g_object_unref(big);
  const auto* data = reinterpret_cast<const std::uint8_t*>(png);
  // The asset holds pointers into the buffer behind `png`, so that buffer may be freed only after
  // generated_context() has read the icon.
  std::vector<wv::StaticAsset> assets{{"/icon.png", "identity", "", data, data + size}};
  auto ctx = kr::generated_context(assets);
  g_free(png);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->webview.icon_size, 16);
  ASSERT_EQ(ctx->webview.icon_rgba.size(), 16u * 16u * 4u);
  EXPECT_EQ(ctx->webview.icon_rgba[0], 0x20);
  EXPECT_EQ(ctx->webview.icon_rgba[3], 0x80);
}

// The hook is made while the registry is still empty, so the 200 below shows that it looks assets
// up at each request and not when it is built.
TEST(AssetSchemeHook, ServesWhatTheRegistryHoldsFromThatMomentOn) {
  TempDir dir;
  auto registry = std::make_shared<kestrova::desktop::assets::AssetRegistry>();
  auto hook = kr::asset_scheme_hook(registry);
  std::string small = "\x89PNG small";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before it is requested.
  std::ofstream(dir.path() / "small.png", std::ios::binary) << small;
  auto descriptor = registry->register_asset({"thumb:1", dir.path() / "small.png", "image/png", 1, 1, 1, std::nullopt});
  auto ok = hook(wv::SchemeRequest{"GET", descriptor.url, {}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), small);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "kestrova://localhost");

  // Both ends of a byte range are inclusive: 1-3 skips the leading 0x89 and gives the three bytes
  // "PNG".
  auto ranged = hook(wv::SchemeRequest{"GET", descriptor.url, {{"range", "bytes=1-3"}}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(std::string(ranged.body.begin(), ranged.body.end()), "PNG");

  auto missing = hook(wv::SchemeRequest{"GET", "kestrova-asset://localhost/never-handed-out", {}});
  EXPECT_EQ(missing.status, 404);
  // The header is needed on failures too, or the page would see an access-control error in place
  // of the 404.
  EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "kestrova://localhost");

  // A file above the inline limit is streamed from disk, not copied.
  std::string big(9u << 20, '\0');
  // Byte i is i * 7 modulo 256, so byte 1 is 7 and byte 37 is 259 - 256 = 3. A read that starts a
  // few bytes off shows up in the final comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(dir.path() / "big.png", std::ios::binary) << big;
  auto big_descriptor = registry->register_asset({"tile:1", dir.path() / "big.png", "image/png", 1, 1, 1, 0u});
  auto streamed = hook(wv::SchemeRequest{"GET", big_descriptor.url, {}});
  ASSERT_EQ(streamed.status, 200);
  ASSERT_TRUE(streamed.stream);
  EXPECT_EQ(streamed.stream->length, big.size());
  std::string read(big.size(), '\0');
  std::uint64_t at = 0;
  // read_at() may return less than was asked for, so the offset moves by what came back. A zero
  // before the end fails the test, which also keeps the loop from running for ever.
  while (at < big.size()) {
    auto n = streamed.stream->read_at(
        at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(read.data()) + at, std::min<std::size_t>(65536, big.size() - at)));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    at += *n;
  }
  EXPECT_EQ(read, big);
}
