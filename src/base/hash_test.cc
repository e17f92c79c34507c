#include "base/hash.h"

#include <gtest/gtest.h>

namespace norv::base {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  auto sum = Sha256("abc");
  EXPECT_EQ(HexBytes(sum.data(), 8), "ba7816bf8f01cfea");
}

TEST(Fnv64aTest, BytesAndFeedingRules) {
  EXPECT_EQ(Fnv64a().Sum(), 14695981039346656037ull);
  Fnv64a a;
  a.Bytes("a");
  EXPECT_EQ(a.Sum(), 0xaf63dc4c8601ec8cull);
  Fnv64a foobar;
  foobar.Bytes("foobar");
  EXPECT_EQ(foobar.Sum(), 0x85944171f73967e8ull);

  // Numbers are eight bytes, least significant first; texts are bytes then their length.
  Fnv64a n, n_bytes;
  n.U64(0x0102030405060708ull);
  n_bytes.Bytes(std::string_view("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(n.Sum(), n_bytes.Sum());
  Fnv64a t, t_bytes;
  t.Text("ab");
  t_bytes.Bytes("ab");
  t_bytes.U64(2);
  EXPECT_EQ(t.Sum(), t_bytes.Sum());
  Fnv64a neg, neg_bits;
  neg.I64(-1);
  neg_bits.U64(~0ull);
  EXPECT_EQ(neg.Sum(), neg_bits.Sum());

  // Floats by their IEEE bits: -0.0 and +0.0 differ.
  Fnv64a pz, nz, nz_bits;
  pz.F64(0.0);
  nz.F64(-0.0);
  nz_bits.U64(0x8000000000000000ull);
  EXPECT_NE(pz.Sum(), nz.Sum());
  EXPECT_EQ(nz.Sum(), nz_bits.Sum());

  // Continuing from a saved sum is the same as not stopping.
  Fnv64a whole, first;
  whole.Bytes("foobar");
  first.Bytes("foo");
  Fnv64a rest(first.Sum());
  rest.Bytes("bar");
  EXPECT_EQ(rest.Sum(), whole.Sum());
}

}  // namespace
}  // namespace norv::base
