/*
 * Tests Zip by walking its output byte by byte: each local header and its inflated data, then the
 * central directory and end record, which must repeat the offsets and sizes found during that
 * walk. Further tests check that two builds from the same list give equal bytes and that an empty
 * list gives only the end record. The last test checks that libzip and the unzip tool open and
 * extract the archive.
 */
#include "stexport/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tempdir_testing.h"

namespace norv::stexport {
namespace {

// Reads n bytes at offset at as a little-endian unsigned value, folding from the highest byte
// down; for example, bytes 50 4B 03 04 give 0x04034b50. b.at throws on a short archive instead of
// reading past its end.
uint32_t Get(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Window bits -15 select raw deflate with no zlib header or trailer. A single Z_FINISH call into a
// buffer of exactly size bytes, ending with Z_STREAM_END, no input left and total_out equal to
// size, shows that the entry holds one complete stream with no trailing bytes.
std::string Inflate(std::string_view raw, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  EXPECT_EQ(z.total_out, size);
  inflateEnd(&z);
  return out;
}

std::vector<File> Sample() {
  std::string big;
  // Gives one large, repetitive file so that deflate works over many lines; io-list.csv gives an
  // empty entry, and the paths with slashes give names in subdirectories.
  for (int i = 0; i < 5000; i++) big += "x := x + " + std::to_string(i) + ";\n";
  return {{"PRG_Line.st", "PROGRAM PRG_Line\nEND_PROGRAM\n"},
          {"fb/FB_A.st", big},
          {"io-list.csv", ""},
          {"types/ST_X.st", "TYPE ST_X : STRUCT a : BOOL; END_STRUCT; END_TYPE\n"}};
}

// Every header field is fixed, entries follow in list order, and each entry inflates to its
// file; the central directory repeats the local headers.
TEST(Zip, HeadersAreFixedAndEntriesInflate) {
  std::vector<File> files = Sample();
  auto z = Zip(files);
  ASSERT_TRUE(z) << z.error().Message();
  const std::string& b = *z;

  size_t at = 0;
  std::vector<uint32_t> offsets;
  for (const File& f : files) {
    // Kept so that each central directory entry's local header offset can be checked against it
    // below.
    offsets.push_back(static_cast<uint32_t>(at));
    ASSERT_EQ(Get(b, at, 4), 0x04034b50u);
    EXPECT_EQ(Get(b, at + 4, 2), 20u);  // version needed
    EXPECT_EQ(Get(b, at + 6, 2), 0u);   // flags: no data descriptor
    EXPECT_EQ(Get(b, at + 8, 2), 8u);   // deflate
    EXPECT_EQ(Get(b, at + 10, 4), 0u);  // time and date
    uint32_t crc = Get(b, at + 14, 4);
    uint32_t csize = Get(b, at + 18, 4);
    uint32_t usize = Get(b, at + 22, 4);
    uint32_t nlen = Get(b, at + 26, 2);
    EXPECT_EQ(Get(b, at + 28, 2), 0u);  // no extra field
    EXPECT_EQ(b.substr(at + 30, nlen), f.Path);
    EXPECT_EQ(usize, f.Data.size());
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(f.Data.data()),
                         static_cast<uInt>(f.Data.size())));
    std::string_view raw = std::string_view(b).substr(at + 30 + nlen, csize);
    EXPECT_EQ(Inflate(raw, usize), f.Data) << f.Path;
    // A local entry is 30 fixed bytes, then the name, then the compressed data; with no extra
    // field this sum lands exactly on the next header.
    at += 30 + nlen + csize;
  }
  // Start of the central directory, which the end record must give as its offset.
  size_t cd = at;
  for (size_t i = 0; i < files.size(); i++) {
    ASSERT_EQ(Get(b, at, 4), 0x02014b50u);
    EXPECT_EQ(Get(b, at + 4, 2), 0x0314u);  // made by: Unix, 2.0
    EXPECT_EQ(Get(b, at + 6, 2), 20u);
    EXPECT_EQ(Get(b, at + 8, 2), 0u);
    EXPECT_EQ(Get(b, at + 10, 2), 8u);
    EXPECT_EQ(Get(b, at + 12, 4), 0u);
    uint32_t nlen = Get(b, at + 28, 2);
    EXPECT_EQ(Get(b, at + 30, 2), 0u);  // extra
    EXPECT_EQ(Get(b, at + 32, 2), 0u);  // comment
    // The Unix mode sits in the high 16 bits: 0100644 is a regular file with rw-r--r--.
    EXPECT_EQ(Get(b, at + 38, 4), 0100644u << 16);
    EXPECT_EQ(Get(b, at + 42, 4), offsets[i]);
    EXPECT_EQ(b.substr(at + 46, nlen), files[i].Path);
    at += 46 + nlen;
  }
  ASSERT_EQ(Get(b, at, 4), 0x06054b50u);
  EXPECT_EQ(Get(b, at + 8, 2), files.size());
  EXPECT_EQ(Get(b, at + 10, 2), files.size());
  // Each central entry is 46 bytes plus its name, so the directory's size is the span from cd to
  // here.
  EXPECT_EQ(Get(b, at + 12, 4), at - cd);
  EXPECT_EQ(Get(b, at + 16, 4), cd);
  EXPECT_EQ(Get(b, at + 20, 2), 0u);  // no comment
  // The end record is 22 bytes with no comment, so it must close the archive exactly.
  EXPECT_EQ(at + 22, b.size());
}

TEST(Zip, SameListSameBytes) {
  auto a = Zip(Sample());
  auto b = Zip(Sample());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto empty = Zip({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);  // the end record alone
}

// A standard reader lists and extracts the archive: libzip and unzip.
TEST(Zip, StandardReadersOpenIt) {
  std::vector<File> files = Sample();
  auto z = Zip(files);
  ASSERT_TRUE(z);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(z->data(), z->size(), 0, &err);
  ASSERT_NE(src, nullptr);
  // ZIP_CHECKCONS makes libzip check that the central directory agrees with the local headers.
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
  ASSERT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(files.size()));
  for (size_t i = 0; i < files.size(); i++) {
    EXPECT_STREQ(zip_get_name(za, i, 0), files[i].Path.c_str());
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    ASSERT_NE(zf, nullptr);
    // One spare byte lets zip_fread return more than the file's size if the entry held extra data,
    // which the check below would catch.
    std::string got(files[i].Data.size() + 1, '\0');
    zip_int64_t n = zip_fread(zf, got.data(), got.size());
    ASSERT_EQ(n, static_cast<zip_int64_t>(files[i].Data.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, files[i].Data);
    zip_fclose(zf);
  }
  zip_close(za);

  base::testing::TempDir tmp("zip");
  const std::string path = tmp / "export.zip";
  {
    std::ofstream out(path, std::ios::binary);
    out << *z;
  }
  // unzip -t checks every entry's CRC, and exit status 0 means all of them passed.
  std::string cmd = "unzip -tq '" + path + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace norv::stexport
