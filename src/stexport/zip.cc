/*
 * Writes a ZIP archive in memory without Zip64. Each file is deflated with zlib and written as a
 * local header, name and data. Its central directory entry is built in parallel in a separate
 * string, then everything is joined with the end record after the last file. Up front, it checks
 * what the 16- and 32-bit fields can hold: at most 65535 entries, names of 1 to 65535 bytes, and
 * data, compressed sizes and offsets below 4 GiB. Any violation returns an error and no partial
 * archive. No timestamps, extra fields or comments are written, and every entry is a plain Unix
 * file with mode 0644.
 */
#include "stexport/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/format.h"

namespace norv::stexport {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;             // 2.0: deflate
constexpr uint16_t kVersionMadeBy = 0x0314;         // host 3 (Unix), 2.0
constexpr uint32_t kExternalAttr = 0100644u << 16;  // regular file, rw-r--r--
constexpr uint16_t kDeflate = 8;
constexpr int kLevel = 6;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// The entry counts in the end record are 16-bit fields.
constexpr size_t kMaxEntries = 65535;
// zlib counts its buffers in uInt; larger inputs are fed in pieces of this size.
constexpr size_t kChunk = 1u << 30;

// ZIP fields are little-endian, so the low byte comes first: 0x0314 is written as 14 03.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// Little-endian: 0x01020304 is written as 04 03 02 01.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The raw deflate stream of data (no zlib header or trailer).
base::Result<std::string> Deflate(std::string_view data) {
  z_stream z{};
  // A window bits value of -15 gives a raw deflate stream, which is what ZIP method 8 stores after
  // the local header.
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("zip: cannot start the deflate compressor");
  }
  std::string out;
  char buf[65536];
  size_t pos = 0;
  int rc = Z_OK;
  do {
    // Empty data gives n = 0 and pos equal to size at once, so Z_FINISH is sent on the first round
    // and zlib still emits a valid, empty final block.
    size_t n = std::min(kChunk, data.size() - pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // Drains output until a call leaves room in the buffer, which means zlib has nothing more
    // pending for this input. The outer loop repeats until Z_FINISH reports Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return base::Fail("zip: deflate failed");
      }
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

uint32_t Crc32(std::string_view data) {
  // Feeds zlib's crc32 in chunks, since its length argument is a uInt. The result is the CRC of
  // the uncompressed bytes, as ZIP requires.
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t pos = 0; pos < data.size();) {
    size_t n = std::min(kChunk, data.size() - pos);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + pos), static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(crc);
}

// The fields that the local header and the central directory share, from "version needed"
// to the extra-field length.
void PutCommon(std::string& out, uint32_t crc, uint32_t csize, uint32_t usize, uint16_t name_len) {
  Put16(out, kVersionNeeded);
  Put16(out, 0);  // flags
  Put16(out, kDeflate);
  Put16(out, 0);  // time
  Put16(out, 0);  // date
  Put32(out, crc);
  Put32(out, csize);
  Put32(out, usize);
  Put16(out, name_len);
  Put16(out, 0);  // extra field length
}

}  // namespace

base::Result<std::string> Zip(std::span<const File> files) {
  if (files.size() > kMaxEntries) {
    return base::Fail(base::Errorf("zip: %d files, more than a zip without Zip64 holds (%d)",
                                   files.size(), kMaxEntries));
  }
  std::string out;
  std::string central;
  for (const File& f : files) {
    // An empty name or one longer than the 16-bit name-length field is rejected before anything is
    // written for the entry.
    if (f.Path.empty() || f.Path.size() > 0xffff) {
      return base::Fail(base::Errorf("zip: bad entry name %q", f.Path));
    }
    if (f.Data.size() > kMax32) {
      return base::Fail(base::Errorf("zip: %s is 4 GiB or larger", f.Path));
    }
    auto packed = Deflate(f.Data);
    if (!packed) return base::Fail(std::move(packed.error()));
    if (packed->size() > kMax32) {
      return base::Fail(base::Errorf("zip: %s is 4 GiB or larger", f.Path));
    }
    // The local header's position is taken before the header is written. It is checked here
    // because the central directory stores it in 32 bits.
    uint64_t offset = out.size();
    if (offset > kMax32) return base::Fail("zip: archive is 4 GiB or larger");
    uint32_t crc = Crc32(f.Data);
    auto csize = static_cast<uint32_t>(packed->size());
    auto usize = static_cast<uint32_t>(f.Data.size());
    auto name_len = static_cast<uint16_t>(f.Path.size());

    Put32(out, kLocalSig);
    PutCommon(out, crc, csize, usize, name_len);
    out += f.Path;
    out += *packed;

    Put32(central, kCentralSig);
    Put16(central, kVersionMadeBy);
    PutCommon(central, crc, csize, usize, name_len);
    Put16(central, 0);  // comment length
    Put16(central, 0);  // disk number
    Put16(central, 0);  // internal attributes
    Put32(central, kExternalAttr);
    // Lets readers jump from the central directory to the local header.
    Put32(central, static_cast<uint32_t>(offset));
    central += f.Path;
  }
  uint64_t cd_offset = out.size();
  // The end record stores the directory's offset and size in 32 bits, so both values and their sum
  // must stay below 4 GiB.
  if (cd_offset > kMax32 || central.size() > kMax32 || cd_offset + central.size() > kMax32) {
    return base::Fail("zip: archive is 4 GiB or larger");
  }
  out += central;
  Put32(out, kEndSig);
  Put16(out, 0);  // this disk
  Put16(out, 0);  // disk of the central directory
  // Written twice, once for this disk and once for the total. Both fit in 16 bits because of the
  // entry count check at the start.
  Put16(out, static_cast<uint16_t>(files.size()));
  Put16(out, static_cast<uint16_t>(files.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, static_cast<uint32_t>(cd_offset));
  Put16(out, 0);  // comment length
  return out;
}

}  // namespace norv::stexport
