// Asset lookup: the request-path rules, the candidate order, damaged streams, content types
// and the embedded table itself.
#include "shell/assets.h"

#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace launcher_shell {
namespace {

std::string compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small table: the page document, a script, a nested index and a directory-like asset.
class AssetTable : public ::testing::Test {
 protected:
  void add(std::string key, const std::string& body) {
    keys_.push_back(std::move(key));
    blobs_.push_back(compress(body));
  }
  AssetSet build() {
    assets_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      auto* b = reinterpret_cast<const unsigned char*>(blobs_[i].data());
      assets_.push_back({keys_[i], b, b + blobs_[i].size()});
    }
    return {assets_, {}};
  }
  void SetUp() override {
    add("/index.html", "PAGE");
    add("/assets/index-C46v5b4-.js", "SCRIPT");
    add("/docs/index.html", "DOCS");
    add("/about.html", "ABOUT");
    add("/caf\xc3\xa9.svg", "CAFE");
    add("/a b.png", "SPACE");
  }
  std::vector<std::string> keys_, blobs_;
  std::vector<Asset> assets_;
};

TEST_F(AssetTable, RequestsResolveToTheExpectedAsset) {
  AssetSet set = build();
  struct Case {
    const char* uri;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"launcher://localhost", "/index.html", "text/html"},
      {"launcher://localhost/", "/index.html", "text/html"},
      {"launcher://localhost/index.html", "/index.html", "text/html"},
      {"launcher://localhost/index", "/index.html", "text/html"},
      {"launcher://localhost/assets/index-C46v5b4-.js?v=3", "/assets/index-C46v5b4-.js",
       "text/javascript"},
      {"launcher://localhost/assets/index-C46v5b4-.js#top", "/assets/index-C46v5b4-.js",
       "text/javascript"},
      {"launcher://localhost/assets/index-C46v5b4-.js/", "/assets/index-C46v5b4-.js",
       "text/javascript"},
      {"launcher://localhost/about", "/about.html", "text/html"},
      {"launcher://localhost/docs", "/docs/index.html", "text/html"},
      {"launcher://localhost/docs/", "/docs/index.html", "text/html"},
      {"launcher://localhost/caf%C3%A9.svg", "/caf\xc3\xa9.svg", "image/svg+xml"},
      {"launcher://localhost/a%20b.png", "/a b.png", "image/png"},
      // Names no asset: the page document, as HTML.
      {"launcher://localhost/assets/index.css", "/index.html", "text/html"},
      {"launcher://localhost/%ff%fe", "/index.html", "text/html"},
      {"launcher://localhost/?x=1#y", "/index.html", "text/html"},
      {"/assets/index-C46v5b4-.js", "/assets/index-C46v5b4-.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto served = lookup_asset(set, c.uri);
    ASSERT_TRUE(served) << c.uri;
    EXPECT_EQ(served->key, c.key) << c.uri;
    EXPECT_EQ(served->content_type, c.type) << c.uri;
  }
  EXPECT_EQ(lookup_asset(set, "launcher://localhost/about")->body, "ABOUT");
}

TEST(AssetPath, CutsDecodesAndReplacesInvalidUtf8) {
  EXPECT_EQ(asset_path_of("launcher://localhost/a/b/?q#f"), "a/b");
  EXPECT_EQ(asset_path_of("launcher://localhost/%41%2f%zz%4"), "A/%zz%4");
  EXPECT_EQ(asset_path_of("launcher://localhost/%ff"), "\xef\xbf\xbd");
  EXPECT_EQ(asset_path_of("launcher://localhost"), "");
  // Only one trailing "/" goes.
  EXPECT_EQ(asset_path_of("launcher://localhost/x//"), "x/");
}

TEST_F(AssetTable, DamagedStreamCountsAsAbsent) {
  // Truncate the about page's stream and append garbage to the docs index: both are skipped
  // and the search continues with the next candidate.
  blobs_[3].resize(blobs_[3].size() - 1);
  blobs_[2] += "xx";
  AssetSet set = build();
  EXPECT_EQ(lookup_asset(set, "launcher://localhost/about")->key, "/index.html");
  EXPECT_EQ(lookup_asset(set, "launcher://localhost/docs")->key, "/index.html");
  // With the page document damaged too, nothing answers.
  blobs_[0] = "not brotli";
  set = build();
  EXPECT_FALSE(lookup_asset(set, "launcher://localhost/about"));
}

TEST(ContentType, FollowsTheFileName) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/x.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/window_bg-RqS0rFSG.png"), "image/png");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x.html/readme"), "application/octet-stream");
}

// The table built into this binary: every stream decodes and ends exactly at its stored
// length, and each script module carries its content-security source.
TEST(EmbeddedAssets, EveryStreamDecodesCompletely) {
  const AssetSet& set = embedded_assets();
  ASSERT_FALSE(set.assets.empty());
  std::size_t scripts = 0;
  for (const auto& asset : set.assets) {
    EXPECT_TRUE(asset.key.starts_with("/")) << asset.key;
    EXPECT_TRUE(brotli_decode(asset.begin, asset.end)) << asset.key;
    EXPECT_FALSE(brotli_decode(asset.begin, asset.end - 1)) << asset.key;
    scripts += asset.key.ends_with(".js");
  }
  EXPECT_EQ(set.csp_hashes.size(), scripts);
  for (auto hash : set.csp_hashes) {
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
  EXPECT_EQ(lookup_asset(set, "launcher://localhost/")->key, "/index.html");
}

}  // namespace
}  // namespace launcher_shell
