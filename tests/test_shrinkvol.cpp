// shrinkvol end to end in-process, against block means computed here in
// integer arithmetic (halves up), plus the fast accumulation against the
// per-voxel walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "block_sums.hpp"
#include "shrinkvol.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"
#include "tool_runner.hpp"

namespace {

// Samples are stored row by row with no padding, so sample (y, x) sits at s[y * w + x] and s holds
// w * h values, each below 2^bits.
struct Slice {
  std::int32_t w, h, bits;
  std::vector<std::uint16_t> s;
};

// The mask keeps the low bits of each draw: 12 bits gives 0 to 4095, 16 bits the full 0 to 65535.
// The generator is passed by reference, so a slice's contents depend on how many draws came before
// it.
Slice random_slice(std::int32_t w, std::int32_t h, std::int32_t bits, std::mt19937& rng) {
  Slice sl{w, h, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h)};
  for (auto& v : sl.s) v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
  return sl;
}

// The expected output stack: means over real voxels of the zero-padded stack.
std::vector<Slice> expected(const std::vector<Slice>& in, int bx, int by, int bz) {
  // The stack takes the largest width, height and depth found, each on its own: slices of 10 x 7 x
  // 8 bits, 6 x 3 x 12 bits and 9 x 8 x 4 bits give 10 x 8 at 12 bits.
  std::int32_t W = 0, H = 0, bits = 0;
  for (const auto& s : in) {
    W = std::max(W, s.w);
    H = std::max(H, s.h);
    bits = std::max(bits, s.bits);
  }
  const int N = static_cast<int>(in.size());
  // Positions outside a smaller slice read as 0. The loop below still counts them, so padding
  // lowers the mean instead of being left out of it.
  auto at = [&](int z, int y, int x) -> std::uint64_t {
    const Slice& s = in[static_cast<std::size_t>(z)];
    return (x < s.w && y < s.h) ? s.s[static_cast<std::size_t>(y) * s.w + x] : 0;
  };
  // Division rounded up, for extents of at least 1: W = 10 with bx = 4 gives 9 / 4 + 1 = 3, and W
  // = 8 gives 7 / 4 + 1 = 2. A block wider than the stack gives 1.
  const int OW = (W - 1) / bx + 1, OH = (H - 1) / by + 1;
  std::vector<Slice> out;
  for (int k = 0; k * bz < N; ++k) {
    Slice o{OW, OH, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(OW) * OH)};
    for (int i = 0; i < OH; ++i) {
      for (int j = 0; j < OW; ++j) {
        std::uint64_t sum = 0, count = 0;
        // The three upper bounds are clipped to the stack, so an edge block is divided by the
        // voxels it really has. With W = 10 and bx = 4 the last block covers only columns 8 and 9.
        for (int z = k * bz; z < std::min(N, (k + 1) * bz); ++z)
          for (int y = i * by; y < std::min(H, (i + 1) * by); ++y)
            for (int x = j * bx; x < std::min(W, (j + 1) * bx); ++x) {
              sum += at(z, y, x);
              ++count;
            }
        // Adding half the divisor before an integer division rounds halves up without floating
        // point: sum 3 over 2 voxels is (6 + 2) / 4 = 2, where plain division would give 1.
        o.s[static_cast<std::size_t>(i) * OW + j] = static_cast<std::uint16_t>((2 * sum + count) / (2 * count));
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Each test gets a fresh fixture, with its own directory and a generator seeded with 42, so the
// random stacks are the same from run to run.
class ShrinkvolRun : public ::testing::Test {
 protected:
  // The output directory has to exist before the tool runs: the Faults test shows that a missing
  // one ends in "file not stored".
  void SetUp() override {
    std::filesystem::create_directory(dir / "in");
    std::filesystem::create_directory(dir / "out");
  }
  // The order of lines in names.txt is the z order of the stack. The stream closes when this
  // method returns, so the list is complete on disk before run() is called.
  void write_stack(const std::vector<Slice>& stack) {
    std::ofstream names(dir / "names.txt");
    for (std::size_t z = 0; z < stack.size(); ++z) {
      const auto& s = stack[z];
      char name[32];
      std::snprintf(name, sizeof name, "s%zu.tif", z);
      slice::write_tiff(dir / (std::string("in/") + name), s.w, s.h, s.bits, {s.s.data(), static_cast<std::size_t>(s.w)}, std::nullopt);
      names << name << "\n";
    }
  }
  // The tool name goes in front as the first word, as in a real argument list. The paths in the
  // words are relative to the test directory.
  slicetest::RunResult run(std::vector<std::string> words) {
    words.insert(words.begin(), "shrinkvol");
    return slicetest::run_tool(slice::shrinkvol::run, words, dir.path());
  }
  // Output files are numbered from 0 with leading zeros up to the given width: 11 output slices
  // need 2 digits and run from 00.tif to 10.tif.
  void expect_output(const std::vector<Slice>& want, int digits) {
    for (std::size_t k = 0; k < want.size(); ++k) {
      char number_text[16];
      std::snprintf(number_text, sizeof number_text, "%0*zu", digits, k);
      const std::string number = number_text;
      SCOPED_TRACE(number);
      slice::TiffRequest r;
      r.rows = r.bits = r.description = true;
      const auto im = slice::read_tiff(dir / ("out/" + number + ".tif"), r);
      EXPECT_EQ(im.width, want[k].w);
      EXPECT_EQ(im.height, want[k].h);
      EXPECT_EQ(im.bits, want[k].bits);
      EXPECT_FALSE(im.description);
      EXPECT_TRUE(std::equal(want[k].s.begin(), want[k].s.end(), im.samples.get()));
    }
    // The loop above looks only for expected files; the count catches extra ones.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "out")) ++files;
    EXPECT_EQ(files, want.size());
  }
  // A log that does not exist reads as an empty string, which is how the Faults test checks that
  // failed runs logged nothing.
  std::string log() {
    std::ifstream f(dir / "cmd-hst.log");
    std::stringstream t;
    t << f.rdbuf();
    return t.str();
  }
  slicetest::TempDir dir;
  std::mt19937 rng{42};
};

}  // namespace

// The output is 3 x 2 x 3. Its last corner block covers 2 columns, 3 rows and 1 slice, so it
// averages 6 voxels where a full block averages 32.
TEST_F(ShrinkvolRun, WorkedExampleAndEdges) {
  // W = 10, H = 7, N = 5, Bx = By = 4, Bz = 2: edge blocks on every axis and
  // a last slab of one slice.
  std::vector<Slice> stack;
  for (int z = 0; z < 5; ++z) stack.push_back(random_slice(10, 7, 16, rng));
  write_stack(stack);
  const auto r = run({"in", "names.txt", "4", "4", "2", "out"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 0);
  const auto want = expected(stack, 4, 4, 2);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[0].w, 3);
  EXPECT_EQ(want[0].h, 2);
  expect_output(want, 1);
  EXPECT_EQ(log(), "shrinkvol in names.txt 4 4 2 out \n");
}

// The blocks field holds the words given to the tool, while bx, by and bz are the sizes those
// words should be read as. Keeping them apart lets one word stand for three sizes and lets "3x" be
// checked against 3.
TEST_F(ShrinkvolRun, ShapesTable) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> slices;  // w, h, bits
    std::vector<std::string> blocks;
    int bx, by, bz, digits;
  };
  const std::vector<Case> cases = {
      {"copy with Bxyz 1, 11 slices", std::vector<std::array<int, 3>>(11, {3, 2, 8}), {"1"}, 1, 1, 1, 2},
      {"block larger than extents", {{5, 3, 8}, {5, 3, 8}}, {"9", "7", "5"}, 9, 7, 5, 1},
      {"mixed sizes and depths", {{10, 7, 8}, {6, 3, 12}, {9, 8, 4}}, {"3", "2", "2"}, 3, 2, 2, 1},
      {"3x reads as 3", std::vector<std::array<int, 3>>(4, {7, 7, 16}), {"3x"}, 3, 3, 3, 1},
      {"rows and columns blocks of 8", std::vector<std::array<int, 3>>(3, {20, 17, 16}), {"8", "8", "1"}, 8, 8, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories are emptied between cases, because expect_output counts files: the 11
    // outputs of the first case would otherwise fail the next one.
    std::filesystem::remove_all(dir / "out");
    std::filesystem::remove_all(dir / "in");
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "in");
    std::vector<Slice> stack;
    for (const auto& s : c.slices) stack.push_back(random_slice(s[0], s[1], s[2], rng));
    write_stack(stack);
    std::vector<std::string> words = {"in", "names.txt"};
    words.insert(words.end(), c.blocks.begin(), c.blocks.end());
    words.push_back("out");
    const auto r = run(words);
    // Stop here on an error, since the outputs read next may not have been written.
    ASSERT_EQ(r.error, "");
    expect_output(expected(stack, c.bx, c.by, c.bz), c.digits);
  }
}

// The mean of 1 and 2 is 1.5 and must come out as 2; cutting off the fraction would give 1.
TEST_F(ShrinkvolRun, HalvesRoundUp) {
  write_stack({Slice{2, 1, 8, {1, 2}}});
  ASSERT_EQ(run({"in", "names.txt", "2", "1", "1", "out"}).error, "");
  expect_output({Slice{1, 1, 8, {2}}}, 1);
}

TEST_F(ShrinkvolRun, Faults) {
  write_stack({random_slice(4, 4, 8, rng)});
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string usage =
      "usage : shrinkvol orgDir nameFile Bxyz newDir\n        shrinkvol orgDir nameFile Bx By Bz newDir\n";
  const std::vector<Case> cases = {
      {{"in", "names.txt", "2", "out", "x"}, usage},
      {{"in", "names.txt", "2"}, usage},
      {{"in", "names.txt", "0", "out"}, "bad block size.\n"},
      {{"in", "names.txt", "abc", "out"}, "bad block size.\n"},
      {{"in", "names.txt", "2", "0", "2", "out"}, "bad block size.\n"},
      {{"in", "names.txt", "-3", "2", "2", "out"}, "bad block size.\n"},
      // The image list comes first: its fault wins over a bad block size.
      {{"in", "absent.txt", "0", "out"}, "absent.txt : name file not open.\n"},
      {{"in", "-nothere.tif", "0", "out"}, "in/nothere.tif : file not found.\n"},
      {{"in", "names.txt", "1", "missing"}, "missing/0.tif : file not stored.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.size() > 2 ? c.words[2] : "");
    const auto r = run(c.words);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, 1);
  }
  // None of the failing runs above may leave a line in the log.
  EXPECT_EQ(log(), "");
  // A log that cannot be opened: status -10, outputs complete.
  std::filesystem::create_directory(dir / "cmd-hst.log");
  // With a directory in its place the log cannot be opened for writing. Only the status shows
  // this: the error text stays empty and the image is still written.
  const auto r = run({"in", "names.txt", "1", "out"});
  EXPECT_EQ(r.status, -10);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "out/0.tif"));
}

// round_means works on a whole array and round_mean on one value; they must agree on each sum.
// Divisors are whole voxel counts up to 3 * 2^27, for which the largest doubled sum, 2 * 65535 *
// c, is about 5.3e13. That is below 2^53, so the ties built here are exact in a double.
TEST(BlockSums, FastRoundingMatchesDivision) {
  std::mt19937_64 rng(11);
  std::vector<double> sums;
  std::vector<double> divisors;
  for (double c = 1; c <= 64; ++c) divisors.push_back(c);
  for (int i = 0; i < 200; ++i) divisors.push_back(static_cast<double>(1 + rng() % (1u << 26)));
  divisors.push_back(67108863.0);
  divisors.push_back(67108864.0);
  divisors.push_back(3.0 * (1u << 27));
  for (double c : divisors) {
    sums.clear();
    // Ties and their neighbours, both ends of the range, and random sums.
    for (std::uint64_t k : {0ull, 1ull, 2ull, 65534ull, 65535ull, 1ull + rng() % 65535}) {
      // Working with twice the sum keeps ties whole for odd divisors. For k = 1 and c = 4 this is
      // 12, so the tie is sum 6, with neighbours 5 and 7 from d = -2 and 2. For c = 3 it is 9, no
      // whole sum sits on the tie, and d = -1 and 1 give the nearest ones, 4 and 5.
      const double tie2 = static_cast<double>(2 * k + 1) * c;  // 2 * sum at mean k + 0.5
      for (double d : {-2.0, -1.0, 0.0, 1.0, 2.0}) {
        const double twice = tie2 + d;
        // Keeps only sums that can occur: whole numbers from 0 to 65535 * c. Near k = 65535 this
        // drops most of the candidates, and the k * c pushed below still covers the top end.
        if (twice >= 0 && twice <= 2 * 65535 * c && std::fmod(twice, 2.0) == 0) sums.push_back(twice / 2);
      }
      sums.push_back(static_cast<double>(k) * c);
    }
    // A 53-bit draw divided by 2^53 is a fraction below 1; scaled by 65535 * c and floored, it
    // becomes a whole sum spread over the full range.
    for (int i = 0; i < 64; ++i) sums.push_back(std::floor(static_cast<double>(rng() % (1ull << 53)) / 9007199254740992.0 * 65535 * c));
    std::vector<std::uint16_t> got(sums.size());
    slice::shrinkvol::round_means(sums.data(), static_cast<std::int64_t>(sums.size()), c, got.data());
    for (std::size_t i = 0; i < sums.size(); ++i) {
      ASSERT_EQ(got[i], slice::shrinkvol::round_mean(sums[i], c)) << sums[i] << " / " << c;
    }
  }
}

TEST(BlockSums, TallBlocksDoNotOverflowColumnSums) {
  // 70000 rows of 65535 in one block exceed a 32-bit column sum.
  const slice::shrinkvol::Grid g(1, 70000, 1, 70000);
  const std::vector<std::uint16_t> slice(70000, 65535);
  slice::shrinkvol::BlockSums sums(g);
  sums.add(slice.data(), 1, true);
  // The sum is 4587450000, above the 32-bit limit of 4294967295, and a double holds it exactly.
  EXPECT_EQ(sums.sums()[0], 70000.0 * 65535.0);
  std::uint16_t mean = 0;
  // The first argument is the number of slices added, so the divisor here is 1 * 70000 voxels.
  sums.means(1, &mean, 1);
  EXPECT_EQ(mean, 65535);
}

// The sizes cover blocks that fit exactly, blocks cut short at the edge (33 columns by 8 leave 1
// in the last) and blocks larger than the slice, such as 40 columns.
TEST(BlockSums, FastPathMatchesPerVoxelWalk) {
  std::mt19937 rng(7);
  for (int w : {1, 2, 7, 16, 33}) {
    for (int h : {1, 5, 9}) {
      for (int bx : {1, 2, 3, 4, 5, 8, 40}) {
        for (int by : {1, 2, 3, 10}) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " / " + std::to_string(bx) + "x" + std::to_string(by));
          const slice::shrinkvol::Grid g(w, h, bx, by);
          std::vector<std::uint16_t> slice(static_cast<std::size_t>(w) * h);
          for (auto& v : slice) v = static_cast<std::uint16_t>(rng());
          slice::shrinkvol::BlockSums fast(g);
          fast.add(slice.data(), static_cast<std::size_t>(w), true);
          // The flag is true for the first slice of a slab and false for later ones. This second
          // call must add to the sums, since the reference below is also run twice over the same
          // slice.
          fast.add(slice.data(), static_cast<std::size_t>(w), false);
          std::vector<double> ref(static_cast<std::size_t>(g.out_w * g.out_h), 0);
          slice::shrinkvol::add_reference(g, slice.data(), static_cast<std::size_t>(w), ref.data());
          slice::shrinkvol::add_reference(g, slice.data(), static_cast<std::size_t>(w), ref.data());
          EXPECT_TRUE(std::equal(ref.begin(), ref.end(), fast.sums()));
          // Signed cells are summed as the unsigned values s + 32768.
          slice::shrinkvol::BlockSums signed_sums(g, slice::SampleFormat::Signed);
          signed_sums.add(slice.data(), static_cast<std::size_t>(w), true);
          std::vector<std::uint16_t> flipped(slice);
          // Flipping the top bit turns the stored pattern of s into s + 32768: -32768 (0x8000)
          // becomes 0, -1 (0xFFFF) becomes 32767 and 0 becomes 32768.
          for (auto& v : flipped) v ^= 0x8000u;
          std::vector<double> signed_ref(ref.size(), 0);
          slice::shrinkvol::add_reference(g, flipped.data(), static_cast<std::size_t>(w), signed_ref.data());
          EXPECT_TRUE(std::equal(signed_ref.begin(), signed_ref.end(), signed_sums.sums()));
        }
      }
    }
  }
}

namespace {

// Floats whose sums change with the order of the additions (magnitudes 2^-30
// to 2^60 of both signs, cancelling pairs), signed zeros, infinities and a NaN.
std::vector<float> awkward_floats(std::size_t n, std::mt19937& rng) {
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(), 1e30f, -1e30f};
  std::vector<float> v(n);
  for (auto& f : v) {
    const std::uint32_t r = rng();
    // About one value in 64 is a special. The low six bits are zero in this branch, so the choice
    // among the specials is made from the bits above them.
    if (r % 64 == 0) {
      f = specials[(r >> 6) % std::size(specials)];
    } else {
      // The magnitude is 0.25 to 999.25 times a power of two from 2^-30 to 2^59. The added 0.25
      // keeps it from being zero, so zeros come only from the specials.
      f = std::ldexp(static_cast<float>((r >> 8) % 1000) + 0.25f, static_cast<int>((r >> 20) % 90) - 30);
      if (r & 1) f = -f;
    }
  }
  return v;
}

}  // namespace

// The float fast path adds in the reference's order, so its sums are the same
// bits (any NaN for a NaN), blocks of negative zeros summing to +0 on both;
// its means are the nearest floats to the sums divided by the voxels, however
// they are worked out (blocks of 2 x 2 over two slices hold a power of two).
TEST(BlockSums, FloatFastPathMatchesPerBlockWalk) {
  std::mt19937 rng(9);
  enum Kind { kFinite, kSpecials, kNegativeZeros };
  for (Kind kind : {kFinite, kSpecials, kNegativeZeros}) {
    for (int w : {1, 2, 3, 7, 16, 33}) {
      for (int h : {1, 5, 9}) {
        for (int bx : {1, 2, 3, 4, 8, 40}) {
          for (int by : {1, 2, 3, 10}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " / " + std::to_string(bx) + "x" +
                         std::to_string(by) + " kind " + std::to_string(kind));
            const slice::shrinkvol::Grid g(w, h, bx, by);
            // Three extra cells follow the columns of each row and are filled like the rest, so a
            // path that walks rows by width, or adds the padding in, gets different sums for the
            // random kinds.
            const std::size_t stride = static_cast<std::size_t>(w) + 3;
            std::vector<float> slices[2];
            for (auto& v : slices) {
              v = awkward_floats(stride * static_cast<std::size_t>(h), rng);
              for (float& f : v) {
                if (kind == kNegativeZeros) f = -0.0f;
                // Without infinities and NaNs this kind compares real bit patterns throughout; one
                // NaN in a block would hide the order of its additions.
                if (kind == kFinite && !std::isfinite(f)) f = 1.0f;
              }
            }
            slice::shrinkvol::BlockSums fast(g, slice::SampleFormat::Float);
            // The reference starts from +0, and +0 plus -0 is +0, so blocks of negative zeros end
            // at +0 here.
            std::vector<double> ref(static_cast<std::size_t>(g.out_w * g.out_h), 0);
            for (int z = 0; z < 2; ++z) {
              fast.add(slices[z].data(), stride, z == 0);
              slice::shrinkvol::add_float_reference(g, slices[z].data(), stride, ref.data());
            }
            for (std::size_t k = 0; k < ref.size(); ++k) {
              const double got = fast.sums()[k];
              // Comparing bytes tells +0 from -0, which == would treat as equal. NaNs are matched
              // apart, as their bits may differ.
              const bool same = (std::isnan(got) && std::isnan(ref[k])) || std::memcmp(&got, &ref[k], sizeof got) == 0;
              ASSERT_TRUE(same) << "block " << k << ": " << got << " vs " << ref[k];
            }
            std::vector<float> means(ref.size());
            fast.means(2, means.data(), static_cast<std::size_t>(g.out_w));
            for (std::int64_t i = 0; i < g.out_h; ++i) {
              for (std::int64_t j = 0; j < g.out_w; ++j) {
                // Voxels in the block over the two slices, with the last column and row of blocks
                // using their shorter sizes. For w = 7 and bx = 3 the last block is 1 column wide.
                const std::int64_t voxels =
                    2 * (j + 1 == g.out_w ? g.last_bx : g.bx) * (i + 1 == g.out_h ? g.last_by : g.by);
                const auto k = static_cast<std::size_t>(i * g.out_w + j);
                // The division is done in double and rounded to float once, at the end; narrowing
                // the sum first would round twice.
                const float want = static_cast<float>(ref[k] / static_cast<double>(voxels));
                const bool same =
                    (std::isnan(means[k]) && std::isnan(want)) || std::memcmp(&means[k], &want, sizeof want) == 0;
                ASSERT_TRUE(same) << "mean " << k << ": " << means[k] << " vs " << want;
              }
            }
          }
        }
      }
    }
  }
}

// 512 x 512 floats shrunk by 2: the cells of a slice and the sums of an
// output slice (1.5 MiB) share one block that takes a huge page.
TEST_F(ShrinkvolRun, FloatStackInASharedBlock) {
  // The cells take 512 * 512 * 4 bytes = 1 MiB and the sums 256 * 256 * 8 bytes = 0.5 MiB. Smaller
  // extents would shrink the block.
  constexpr int kW = 512, kH = 512;
  const slice::shrinkvol::Grid g(kW, kH, 2, 2);
  std::vector<double> ref(static_cast<std::size_t>(g.out_w * g.out_h), 0);
  std::ofstream names(dir / "names.txt");
  for (int z = 0; z < 2; ++z) {
    const std::vector<float> v = awkward_floats(static_cast<std::size_t>(kW) * kH, rng);
    char name[16];
    std::snprintf(name, sizeof name, "s%d.tif", z);
    slice::write_tiff(dir / (std::string("in/") + name), kW, kH, 32, {v.data(), kW, slice::SampleFormat::Float},
                      std::nullopt);
    names << name << "\n";
    // Slices go into the reference in the order they are listed, because these sums change with
    // the order of the additions.
    slice::shrinkvol::add_float_reference(g, v.data(), kW, ref.data());
  }
  // The stream is still in scope, so it has to be closed here; otherwise the names could still be
  // in its buffer when the tool reads the list.
  names.close();
  const auto r = run({"in", "names.txt", "2", "out"});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 0);
  slice::TiffRequest request;
  request.rows = true;
  const auto im = slice::read_tiff(dir / "out/0.tif", request);
  ASSERT_EQ(im.format, slice::SampleFormat::Float);
  ASSERT_EQ(im.width, g.out_w);
  ASSERT_EQ(im.height, g.out_h);
  for (std::size_t k = 0; k < ref.size(); ++k) {
    // Each block is full, 2 x 2 x 2 = 8 voxels, as 512 is even and there are two slices. Dividing
    // by 8 only changes the exponent, so the one rounding is the step to float.
    const float want = static_cast<float>(ref[k] / 8.0), got = im.floats[k];
    const bool same = (std::isnan(got) && std::isnan(want)) || std::memcmp(&got, &want, sizeof got) == 0;
    ASSERT_TRUE(same) << "mean " << k << ": " << got << " vs " << want;
  }
}
