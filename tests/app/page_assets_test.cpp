#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <brotli/encode.h>

#include "app/page_assets.h"

using namespace lw::app;

namespace {

std::vector<unsigned char> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A store like the program's: the viewer page, then the main page.
struct TestStore {
  const std::string viewer = "<!doctype html><title>viewer</title>" + std::string(3000, 'v');
  const std::string index = "<!doctype html><title>main</title>" + std::string(2000, 'm');
  const std::vector<unsigned char> viewer_z = brotli(viewer), index_z = brotli(index);
  const std::vector<unsigned char> cut = std::vector<unsigned char>(viewer_z.begin(), viewer_z.end() - 1);
  const std::vector<unsigned char> junk = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12, 0x34};
  const StoredPage pages[4] = {{"/viewer.html", viewer_z}, {"/index.html", index_z}, {"/cut.html", cut},
                               {"/junk.html", junk}};
  const PageAssetStore store{pages};
};

}  // namespace

TEST(PageAssetStore, LookupIsExactAndDecodesWholeStreamsOnly) {
  TestStore t;
  EXPECT_EQ(t.store.lookup("/index.html"), t.index);
  EXPECT_EQ(t.store.lookup("/viewer.html"), t.viewer);
  for (const char* key : {"index.html", "/index.html/", "/Index.html", "/INDEX.HTML", "/index.htm", "/admin", "",
                          "/", "/cut.html", "/junk.html"})
    EXPECT_FALSE(t.store.lookup(key)) << key;
  // Each lookup is a buffer of its own.
  auto a = t.store.lookup("/index.html");
  auto b = t.store.lookup("/index.html");
  ASSERT_TRUE(a && b);
  (*a)[0] = 'X';
  EXPECT_EQ(*b, t.index);
  EXPECT_EQ(t.store.lookup("/index.html"), t.index);
  ASSERT_EQ(t.store.entries().size(), 4u);
  EXPECT_EQ(t.store.entries()[0].key, "/viewer.html");
  EXPECT_EQ(t.store.entries()[0].brotli.size(), t.viewer_z.size());
}

TEST(PageAssetStore, KeysAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"},   {"/index.html", "/index.html"},   {"./index.html", "/index.html"},
      {"\\index.html", "/index.html"}, {"a\\b/c.html", "/a/b/c.html"},   {"a//b/./c", "/a/b/c"},
      {"../x.html", "/../x.html"},     {"", "/"},                        {"/", "/"},
      {"a/", "/a"},                    {"./.", "/"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(normalise_page_key(path), key) << path;
}

TEST(PageAssetStore, AddressPathsFallBackToAStoredPage) {
  TestStore t;
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?x=1#top", "/index.html"},
      {"/viewer.html", "/viewer.html"},
      {"/viewer", "/viewer.html"},          // name + ".html"
      {"/viewer/", "/viewer.html"},         // one trailing "/" dropped
      {"/%76iewer.html", "/viewer.html"},   // percent-decoded
      {"/nothing-here", "/index.html"},     // the last fallback
      {"/../../etc/passwd", "/index.html"},
  };
  for (auto [path, key] : cases) {
    auto page = serve_page(t.store, path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->key, key) << path;
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(page->body, std::string(key) == "/index.html" ? t.index : t.viewer);
  }
  const StoredPage only_viewer[] = {{"/viewer.html", t.viewer_z}};
  auto missing = serve_page(PageAssetStore(only_viewer), "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "page not found: /gone");
  EXPECT_EQ(percent_decode("%e9%zz%41"), "\xEF\xBF\xBD%zzA");
}

TEST(PageAssetStore, TheBuiltInViewerPageIsTheServedFileByteForByte) {
  std::ifstream in(LW_UI_DIR "/viewer.html", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  PageAssetStore store = embedded_page_assets();
  EXPECT_EQ(store.lookup("/viewer.html"), file);
  ASSERT_GE(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].key, "/viewer.html");
  EXPECT_LT(store.entries()[0].brotli.size(), file.size() / 2);
}
