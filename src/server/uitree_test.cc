/*
 * Checks the embedded web tree and the static route. It confirms that the gzip-only vendor files
 * open as their decompressed bytes and come from the cache on a second open. On a small in-memory
 * tree, it checks how Open ranks plain files, twins and folders, and which failures count as not
 * found. Last, it checks how ServeStatic answers a table of paths, Accept-Encoding and Range
 * headers.
 */
#include "server/uitree.h"

#include <gtest/gtest.h>

namespace norv::server {
namespace {

TEST(UITreeTest, WebFilesHoldTheTwinsAndThePage) {
  const base::EmbeddedTree& web = WebFiles();
  EXPECT_TRUE(web.Find("index.html").has_value());
  EXPECT_TRUE(web.Find("vendor/three.LICENSE").has_value());
  // The vendor module is stored only as its .gz twin, so the opens below go through decompression.
  EXPECT_FALSE(web.Find("vendor/three.module.js").has_value());
  UITree tree(web);
  for (const char* name : {"vendor/three.module.js", "vendor/three.core.js"}) {
    base::Result<UITree::File> f = tree.Open(name);
    ASSERT_TRUE(f.has_value()) << name;
    base::Result<std::string> plain = Gunzip(*web.Find(std::string(name) + ".gz"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*f->data, *plain);
    // The decompressed text is larger than its twin, which shows the data is not the raw gzip
    // bytes.
    EXPECT_GT(f->data->size(), web.Find(std::string(name) + ".gz")->size());
    // The second open is served from the cache: the very same bytes.
    EXPECT_EQ(tree.Open(name)->data.get(), f->data.get());
  }
  EXPECT_NE(tree.Open("vendor/three.module.js")->data->find("three.core.js"), std::string::npos);
}

TEST(UITreeTest, OpenCases) {
  static const std::string good_gz = [] {
    // "hello" as gzip (gzip -9 -n).
    const unsigned char b[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                               0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86,
                               0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
  }();
  const base::EmbeddedFile files[] = {
      {"a.txt", "plain"},        {"a.txt.gz", good_gz},  {"b.js.gz", good_gz},
      {"bad.js.gz", "not gzip"}, {"js/main.js", "main"},
  };
  base::EmbeddedTree stored(files);
  UITree tree(stored);
  EXPECT_EQ(*tree.Open("a.txt")->data, "plain");  // stored plain wins over its twin
  EXPECT_EQ(*tree.Open("a.txt.gz")->data, good_gz);
  // No plain b.js is stored, so this comes from gunzipping b.js.gz.
  EXPECT_EQ(*tree.Open("b.js")->data, "hello");
  // js is a folder because js/main.js is stored under it.
  EXPECT_TRUE(tree.Open("js")->dir);
  // Open appends ".gz" but never strips it, so "js/main.js.gz" is missing. A path leading out of
  // the tree is simply not found.
  for (const char* missing : {"js/main.js.gz", "nothing", "../a.txt"}) {
    base::Result<UITree::File> f = tree.Open(missing);
    ASSERT_FALSE(f.has_value()) << missing;
    EXPECT_NE(f.error().As<base::NotFound>(), nullptr) << missing;
  }
  base::Result<UITree::File> bad = tree.Open("bad.js");
  ASSERT_FALSE(bad.has_value());
  // A twin that is not gzip gives Gunzip's error, which is not a NotFound.
  EXPECT_EQ(bad.error().As<base::NotFound>(), nullptr);
  EXPECT_FALSE(tree.Open("bad.js").has_value());  // not cached
}

TEST(StaticRouteTest, Answers) {
  UITree tree(WebFiles());
  struct Case {
    std::string path, accept, range;
    int status;
    std::string type, encoding;
  };
  // "gzip;q=0" still gets the twin because the header is matched as a substring. index.html has no
  // twin, so gzip changes nothing there. The 100000 start assumes index.html is shorter than that,
  // and a two-range request falls back to the whole body.
  const Case cases[] = {
      {"/", "", "", 200, "text/html; charset=utf-8", ""},
      {"/index.html", "gzip", "", 200, "text/html; charset=utf-8", ""},
      {"/vendor/three.module.js", "gzip, deflate", "", 200, "text/javascript; charset=utf-8",
       "gzip"},
      {"/vendor/three.module.js", "gzip;q=0", "", 200, "text/javascript; charset=utf-8", "gzip"},
      {"/vendor/three.module.js", "", "", 200, "text/javascript; charset=utf-8", ""},
      {"/vendor/three.module.js.gz", "", "", 200, "application/gzip", ""},
      {"/vendor/three.LICENSE", "", "", 200, "text/plain; charset=utf-8", ""},
      {"/vendor", "", "", 404, "text/plain; charset=utf-8", ""},
      {"/missing.js", "gzip", "", 404, "text/plain; charset=utf-8", ""},
      {"/../../index.html", "", "", 200, "text/html; charset=utf-8", ""},
      {"/js/../../x", "", "", 404, "text/plain; charset=utf-8", ""},
      {"/index.html", "", "bytes=0-4", 206, "text/html; charset=utf-8", ""},
      {"/index.html", "", "bytes=100000-", 416, "text/plain; charset=utf-8", ""},
      {"/index.html", "", "bytes=0-1,3-4", 200, "text/html; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    r.path = c.path;
    if (!c.accept.empty()) r.headers.push_back({"Accept-Encoding", c.accept});
    if (!c.range.empty()) r.headers.push_back({"Range", c.range});
    Response w;
    ServeStatic(tree, r, w);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.accept << " " << c.range;
    EXPECT_EQ(w.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.Get("Content-Encoding"), c.encoding) << c.path;
    // ServeStatic sets no Last-Modified header on any path.
    EXPECT_EQ(w.Get("Last-Modified"), "");
    if (c.encoding == "gzip") {
      // Only the three.module.js rows expect gzip, so that file's twin is the expected body.
      EXPECT_EQ(w.body, *WebFiles().Find("vendor/three.module.js.gz"));
      EXPECT_EQ(w.Get("Vary"), "Accept-Encoding");
    }
    if (c.status == 206) {
      EXPECT_EQ(w.body, "<!doc");
      // rfind at 0 checks only the prefix, leaving the total size free.
      EXPECT_EQ(w.Get("Content-Range").rfind("bytes 0-4/", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace norv::server
