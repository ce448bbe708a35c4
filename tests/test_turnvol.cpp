// turnvol: axis tokens, reslice geometry, slice extraction against the plain
// per-sample vector walk, and the program in its three modes driven
// in-process (faults caught as slice::Fault, request lines from a stream).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "axes.hpp"
#include "extract.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "files.hpp"
#include "tiff_builder.hpp"
#include "turnvol.hpp"

namespace {

using slice::turnvol::AxisVector;
using slice::turnvol::ResliceGeometry;
using slice::turnvol::Volume;

// ---------------------------------------------------------------------------
// A volume model and two independent ways to say what an output sample is.

struct Stack {
  std::int32_t width, height, depth;
  std::vector<std::uint16_t> samples;  // x + W * (y + H * z)
  std::uint16_t at(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return samples[static_cast<std::size_t>(x + width * (y + height * z))];
  }
  Volume volume() const { return Volume{samples.data(), width, height, depth}; }
};

Stack make_stack(std::int32_t w, std::int32_t h, std::int32_t d) {
  Stack s{w, h, d, {}};
  s.samples.resize(static_cast<std::size_t>(w) * h * d);
  for (std::int32_t z = 0; z < d; ++z)
    for (std::int32_t y = 0; y < h; ++y)
      for (std::int32_t x = 0; x < w; ++x)
        // Distinct for small stacks (x < 10, y < 10); a mix below 0x8000 otherwise.
        s.samples[static_cast<std::size_t>(x + w * (y + h * z))] =
            (w <= 10 && h <= 10) ? static_cast<std::uint16_t>(x + 10 * y + 100 * z)
                                 : static_cast<std::uint16_t>((x * 7 + y * 131 + z * 1031) & 0x7fff);
  return s;
}

using Triple = std::array<std::string, 3>;

std::string joined(const Triple& t) { return t[0] + " " + t[1] + " " + t[2]; }

// The direct walk: (x, y, z) = hVec (i - hStart) + vVec (j - vStart) + dVec (s - dStart).
std::array<std::int32_t, 3> vector_walk(const ResliceGeometry& g, std::int32_t i, std::int32_t j, std::int32_t s) {
  const AxisVector& h = *g.hVec;
  const AxisVector& v = *g.vVec;
  const AxisVector& d = *g.dVec;
  return {h.x * (i - g.hStart) + v.x * (j - g.vStart) + d.x * (s - g.dStart),
          h.y * (i - g.hStart) + v.y * (j - g.vStart) + d.y * (s - g.dStart),
          h.z * (i - g.hStart) + v.z * (j - g.vStart) + d.z * (s - g.dStart)};
}

// The index rule, from the tokens alone: an index bound to +a is the input
// coordinate along a; bound to -a it is E - 1 - index.
std::array<std::int32_t, 3> index_rule(const Triple& t, const std::array<std::int32_t, 3>& extents, std::int32_t i,
                                       std::int32_t j, std::int32_t s) {
  std::array<std::int32_t, 3> xyz{};
  const std::int32_t index[3] = {i, j, s};
  for (int k = 0; k < 3; ++k) {
    const int axis = (t[k][1] | 0x20) - 'x';
    xyz[axis] = t[k][0] == '+' ? index[k] : extents[axis] - 1 - index[k];
  }
  return xyz;
}

std::vector<Triple> all_signed_orderings() {
  std::vector<Triple> out;
  std::array<int, 3> perm{0, 1, 2};
  do {
    for (int signs = 0; signs < 8; ++signs) {
      Triple t;
      for (int k = 0; k < 3; ++k) t[k] = std::string(1, (signs >> k) & 1 ? '-' : '+') + "xyz"[perm[k]];
      out.push_back(t);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  return out;
}

std::string fault_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const slice::Fault& f) {
    EXPECT_EQ(f.status(), 1);
    return f.text();
  }
  return "<no fault>";
}

// ---------------------------------------------------------------------------

TEST(ParseAxis, ReadsSignAndAxisFromTheFirstTwoCharacters) {
  struct Case {
    const char* token;
    int index;  // -1: bad
    AxisVector vector;
  };
  const Case cases[] = {
      {"+x", 0, {1, 0, 0}},  {"+X", 0, {1, 0, 0}},   {"+y", 1, {0, 1, 0}},  {"+Y", 1, {0, 1, 0}},
      {"+z", 2, {0, 0, 1}},  {"+Z", 2, {0, 0, 1}},   {"-x", 0, {-1, 0, 0}}, {"-X", 0, {-1, 0, 0}},
      {"-y", 1, {0, -1, 0}}, {"-Y", 1, {0, -1, 0}},  {"-z", 2, {0, 0, -1}}, {"-Z", 2, {0, 0, -1}},
      {"+xyz", 0, {1, 0, 0}}, {"-Zebra", 2, {0, 0, -1}},
      {"x", -1, {}},  {"+", -1, {}},  {"+w", -1, {}}, {"*x", -1, {}}, {"", -1, {}},
      {"-", -1, {}},  {" +x", -1, {}}, {"x+", -1, {}}, {"++x", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const AxisVector* vector = nullptr;
    EXPECT_EQ(slice::turnvol::parse_axis(c.token, vector), c.index);
    if (c.index < 0) {
      EXPECT_EQ(vector, nullptr);
    } else {
      ASSERT_NE(vector, nullptr);
      EXPECT_EQ(vector->x, c.vector.x);
      EXPECT_EQ(vector->y, c.vector.y);
      EXPECT_EQ(vector->z, c.vector.z);
    }
  }
}

TEST(ResliceAxes, GeometryOfAStackOf300By200By100) {
  struct Case {
    Triple triple;
    std::int32_t dExtent, hExtent, vExtent, hStart, vStart, dStart;
  };
  const Case cases[] = {
      {{"+x", "+y", "+z"}, 100, 300, 200, 0, 0, 0},
      {{"-x", "+y", "+z"}, 100, 300, 200, 299, 0, 0},
      {{"+x", "+z", "+y"}, 200, 300, 100, 0, 0, 0},
      {{"+y", "+z", "-x"}, 300, 200, 100, 0, 0, 299},
      {{"-z", "-y", "-x"}, 300, 100, 200, 99, 199, 299},
      {{"+xyz", "-Zebra", "+Y"}, 200, 300, 100, 0, 99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.triple));
    const auto geometry = slice::turnvol::reslice_axes(c.triple[0], c.triple[1], c.triple[2], 300, 200, 100);
    ASSERT_TRUE(geometry);
    const ResliceGeometry& g = *geometry;
    EXPECT_EQ(g.dExtent, c.dExtent);
    EXPECT_EQ(g.hExtent, c.hExtent);
    EXPECT_EQ(g.vExtent, c.vExtent);
    EXPECT_EQ(g.hStart, c.hStart);
    EXPECT_EQ(g.vStart, c.vStart);
    EXPECT_EQ(g.dStart, c.dStart);
  }
}

TEST(ResliceAxes, BadTriplesGiveNoGeometryAndARequestLineFault) {
  const Triple bad[] = {
      {"+x", "-x", "+y"}, {"+y", "+z", "+y"}, {"+z", "+x", "-z"}, {"x", "+y", "+z"},
      {"+", "+y", "+z"},  {"+w", "+y", "+z"}, {"*x", "+y", "+z"}, {"+x", "+y", "z"},
  };
  for (const Triple& t : bad) {
    SCOPED_TRACE(joined(t));
    EXPECT_FALSE(slice::turnvol::reslice_axes(t[0], t[1], t[2], 3, 4, 5));
    const std::string line = joined(t) + " 0 out.tif";
    EXPECT_EQ(fault_text([&] { slice::turnvol::check_request_line(line + "\n", 3, 4, 5); }),
              "bad axial direction :\n" + line + "\n");
  }
}

// Every signed ordering, every slice, every sample: the strided extraction
// equals the per-sample vector walk, the walk equals the index rule (so the
// geometry is right too), and nothing outside hExtent x vExtent is written.
// The second stack is larger than one 64 x 64 tile in every direction and
// leaves partial tiles at the edges.
TEST(BuildSlice, AllSignedOrderingsMatchTheVectorWalkAndTheIndexRule) {
  const Stack stacks[] = {make_stack(5, 4, 3), make_stack(66, 67, 65)};
  constexpr std::uint16_t kUntouched = 0xffff;  // no stack holds it
  for (const Stack& stack : stacks) {
    const std::array<std::int32_t, 3> extents{stack.width, stack.height, stack.depth};
    const std::int32_t n = std::max({stack.width, stack.height, stack.depth});
    const std::size_t stride = static_cast<std::size_t>(n) + 3;  // a stride that is not the row length
    std::vector<std::uint16_t> out(stride * static_cast<std::size_t>(n));
    for (const Triple& t : all_signed_orderings()) {
      SCOPED_TRACE(joined(t) + " on " + std::to_string(stack.width) + "x" + std::to_string(stack.height) + "x" +
                   std::to_string(stack.depth));
      const auto geometry = slice::turnvol::reslice_axes(t[0], t[1], t[2], stack.width, stack.height, stack.depth);
      ASSERT_TRUE(geometry);
      const ResliceGeometry& g = *geometry;
      const std::int32_t dExtent = g.dExtent;
      EXPECT_EQ(dExtent, extents[static_cast<std::size_t>((t[2][1] | 0x20) - 'x')]);
      long mismatches = 0;
      std::string first;
      for (std::int32_t s = 0; s < dExtent; ++s) {
        std::fill(out.begin(), out.end(), kUntouched);
        slice::turnvol::build_slice(stack.volume(), g, s, out.data(), stride);
        for (std::int32_t j = 0; j < n; ++j) {
          for (std::int32_t i = 0; i < static_cast<std::int32_t>(stride); ++i) {
            const std::uint16_t got = out[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(i)];
            std::uint16_t want = kUntouched;
            if (i < g.hExtent && j < g.vExtent) {
              const auto xyz = vector_walk(g, i, j, s);
              if (xyz != index_rule(t, extents, i, j, s)) {
                ADD_FAILURE() << "walk and index rule differ at s=" << s << " j=" << j << " i=" << i;
                return;
              }
              want = stack.at(xyz[0], xyz[1], xyz[2]);
            }
            if (got != want && mismatches++ == 0) {
              first = "s=" + std::to_string(s) + " j=" + std::to_string(j) + " i=" + std::to_string(i) +
                      " got " + std::to_string(got) + " want " + std::to_string(want);
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << "first: " << first;
    }
  }
}

// Groups of slices built in one call, as directory mode builds the slices
// that follow x: groups of 3 (less than a block), 8 (a block), 13 and 32
// slices, the last one cut short by dExtent, into a buffer whose rows and
// slices leave gaps. Every sample equals the vector walk and the gaps keep
// their fill. The stack gives whole 8 x 8 blocks and cut ones in every
// direction.
TEST(BuildSlices, GroupsMatchTheVectorWalkAndLeaveTheGapsAlone) {
  const Stack stacks[] = {make_stack(5, 4, 3), make_stack(37, 19, 11)};
  constexpr std::uint16_t kUntouched = 0xffff;
  const std::int32_t group_sizes[] = {3, 8, 13, 32};
  for (const Stack& stack : stacks) {
    for (const Triple& t : all_signed_orderings()) {
      SCOPED_TRACE(joined(t) + " on " + std::to_string(stack.width) + "x" + std::to_string(stack.height) + "x" +
                   std::to_string(stack.depth));
      const auto geometry = slice::turnvol::reslice_axes(t[0], t[1], t[2], stack.width, stack.height, stack.depth);
      ASSERT_TRUE(geometry);
      const ResliceGeometry& g = *geometry;
      const std::int32_t dExtent = g.dExtent;
      const std::size_t stride = static_cast<std::size_t>(g.hExtent) + 3;
      const std::size_t pitch = stride * static_cast<std::size_t>(g.vExtent) + 5;
      std::vector<std::uint16_t> out(pitch * 32);
      long mismatches = 0;
      std::string first;
      std::int32_t s0 = 0;
      for (std::size_t n = 0; s0 < dExtent; ++n) {
        const std::int32_t count = std::min(group_sizes[n % 4], dExtent - s0);
        std::fill(out.begin(), out.end(), kUntouched);
        slice::turnvol::build_slices(stack.volume(), g, s0, count, out.data(), stride, pitch);
        for (std::size_t k = 0; k < pitch * 32; ++k) {
          const auto s = static_cast<std::int32_t>(k / pitch);
          const auto j = static_cast<std::int32_t>(k % pitch / stride);
          const auto i = static_cast<std::int32_t>(k % pitch % stride);
          std::uint16_t want = kUntouched;
          if (s < count && j < g.vExtent && i < g.hExtent) {
            const auto xyz = vector_walk(g, i, j, s0 + s);
            want = stack.at(xyz[0], xyz[1], xyz[2]);
          }
          if (out[k] != want && mismatches++ == 0) {
            first = "s=" + std::to_string(s0 + s) + " (group from " + std::to_string(s0) + ") j=" +
                    std::to_string(j) + " i=" + std::to_string(i) + " got " + std::to_string(out[k]) + " want " +
                    std::to_string(want);
          }
        }
        s0 += count;
      }
      EXPECT_EQ(mismatches, 0) << "first: " << first;
    }
  }
}

// Directory mode's grouping: as many slices as fit, up to 32 and a power of
// two, each a line of samples apart; along -x the first group takes the
// remainder, so that the later ones start at a multiple of their size in x.
TEST(PlanSliceGroups, FitTheBufferAndOnlyFollowX) {
  struct Case {
    Triple triple;
    std::int32_t width, height, depth;
    std::size_t capacity;
    std::int32_t size, first;
    std::size_t pitch;
  };
  // +y +z along x on 37 x 5 x 4: slices of 5 x 4, 20 samples, 52 with the gap.
  const Case cases[] = {
      {{"+y", "+z", "+x"}, 37, 5, 4, 52 * 16, 16, 16, 52},
      {{"+y", "+z", "+x"}, 37, 5, 4, 52 * 16 - 1, 8, 8, 52},
      {{"+y", "+z", "-x"}, 37, 5, 4, 52 * 16, 16, 5, 52},  // 5, 16, 16
      {{"-z", "+y", "-x"}, 64, 5, 4, 1 << 20, 32, 32, 52},
      {{"+y", "+z", "-x"}, 37, 5, 4, 52 * 2 - 1, 1, 1, 20},  // two do not fit
      {{"+y", "+z", "-x"}, 3, 5, 4, 1 << 20, 2, 1, 52},      // no more than dExtent
      {{"+x", "+z", "+y"}, 37, 5, 4, 1 << 20, 1, 1, 37 * 4},
      {{"+z", "+x", "-y"}, 37, 5, 4, 1 << 20, 1, 1, 4 * 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.triple) + " capacity " + std::to_string(c.capacity));
    const auto geometry =
        slice::turnvol::reslice_axes(c.triple[0], c.triple[1], c.triple[2], c.width, c.height, c.depth);
    ASSERT_TRUE(geometry);
    const auto plan = slice::turnvol::plan_slice_groups(*geometry, geometry->dExtent, c.capacity);
    EXPECT_EQ(plan.size, c.size);
    EXPECT_EQ(plan.first, c.first);
    EXPECT_EQ(plan.pitch, c.pitch);
  }
}

// ---------------------------------------------------------------------------
// The program, in-process, inside a temp dir that is the current directory
// (the history log goes there).

class Turnvol : public ::testing::Test {
 protected:
  void SetUp() override {
    in_dir_.emplace(dir_.path());
    std::filesystem::create_directory("in");
    std::filesystem::create_directory("out");
  }
  void TearDown() override { in_dir_.reset(); }

  struct Outcome {
    int status = 0;
    std::string err;
  };

  static Outcome run(std::vector<std::string> words, const std::string& requests = "") {
    words.insert(words.begin(), "turnvol");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::FILE* in = std::tmpfile();
    if (in == nullptr) throw std::runtime_error("tmpfile");
    std::fwrite(requests.data(), 1, requests.size(), in);
    std::rewind(in);
    Outcome o;
    try {
      o.status = slice::turnvol::run(static_cast<int>(words.size()), argv.data(), in);
    } catch (const slice::Fault& f) {
      o.status = f.status();
      o.err = f.text();
    }
    std::fclose(in);
    return o;
  }

  // Writes in/<name> and adds it, zero-padded, to the model of the stack.
  void add_slice(const std::string& name, std::uint32_t w, std::uint32_t h, unsigned bits) {
    slicetest::SimpleImage image;
    image.width = w;
    image.height = h;
    image.bits = bits;
    for (std::uint32_t k = 0; k < w * h; ++k) {
      image.samples.push_back(static_cast<std::uint16_t>((k * 37 + names_.size() * 101 + 1) % (1u << bits)));
    }
    slicetest::write_file("in/" + name, slicetest::make_tiff(image));
    names_ += (names_.empty() ? "-" : " ") + name;
    slices_.push_back(image);
  }

  // The padded volume the tool should have built.
  Stack model() const {
    Stack s{0, 0, static_cast<std::int32_t>(slices_.size()), {}};
    for (const auto& im : slices_) {
      s.width = std::max(s.width, static_cast<std::int32_t>(im.width));
      s.height = std::max(s.height, static_cast<std::int32_t>(im.height));
    }
    s.samples.assign(static_cast<std::size_t>(s.width) * s.height * s.depth, 0);
    for (std::int32_t z = 0; z < s.depth; ++z) {
      const auto& im = slices_[static_cast<std::size_t>(z)];
      for (std::uint32_t y = 0; y < im.height; ++y)
        for (std::uint32_t x = 0; x < im.width; ++x)
          s.samples[x + static_cast<std::size_t>(s.width) * (y + static_cast<std::size_t>(s.height) * z)] =
              im.samples[x + y * im.width];
    }
    return s;
  }

  // Reads a written slice and compares it with slice s of the triple, by the
  // index rule on the model.
  void expect_slice(const std::string& path, const Triple& t, std::int32_t s, std::int32_t bits) const {
    SCOPED_TRACE(path + " = " + joined(t) + " slice " + std::to_string(s));
    const Stack m = model();
    const std::array<std::int32_t, 3> extents{m.width, m.height, m.depth};
    slice::TiffRequest request;
    request.size = request.bits = request.rows = request.description = true;
    const slice::TiffImage image = slice::read_tiff(path, request);
    const std::int32_t w = extents[static_cast<std::size_t>((t[0][1] | 0x20) - 'x')];
    const std::int32_t h = extents[static_cast<std::size_t>((t[1][1] | 0x20) - 'x')];
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    EXPECT_EQ(image.bits, bits);
    EXPECT_FALSE(image.description.has_value());
    for (std::int32_t j = 0; j < h; ++j) {
      for (std::int32_t i = 0; i < w; ++i) {
        const auto xyz = index_rule(t, extents, i, j, s);
        ASSERT_EQ(image.row(j)[i], m.at(xyz[0], xyz[1], xyz[2])) << "row " << j << " column " << i;
      }
    }
  }

  // A slice whose header probes fine but whose samples cannot be read.
  void add_unreadable_slice(const std::string& name) {
    slicetest::TiffBuilder b;
    const std::uint32_t strip = b.blob({1, 2, 3, 4});
    b.long_entry(256, 2).long_entry(257, 2).short_entry(258, 8).short_entry(259, 7).short_entry(262, 1);
    b.long_entry(273, strip).short_entry(277, 1).long_entry(278, 2).long_entry(279, 4);
    slicetest::write_file("in/" + name, b.build());
    names_ += (names_.empty() ? "-" : " ") + name;
  }

  static std::string log_text() { return slicetest::read_text("cmd-hst.log"); }

  std::string names_;  // the inline list "-a.tif b.tif ..."
  std::vector<slicetest::SimpleImage> slices_;

 private:
  slicetest::TempDir dir_;
  std::optional<slicetest::CurrentDirectory> in_dir_;
};

TEST_F(Turnvol, OtherWordCountsGiveTheUsage) {
  const std::vector<std::vector<std::string>> counts = {
      {}, {"in"}, {"in", "-a", "+x"}, {"in", "-a", "+x", "+y", "+z"}, {"in", "-a", "+x", "+y", "+z", "0", "o", "x"}};
  for (const auto& words : counts) {
    SCOPED_TRACE(words.size());
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "usage : turnvol orgDir nameFile\n"
              "        turnvol orgDir nameFile hAxis vAxis dAxis newDir\n"
              "        turnvol orgDir nameFile hAxis vAxis dAxis sliceNo newTIFF\n");
  }
  EXPECT_FALSE(std::filesystem::exists("cmd-hst.log"));
}

TEST_F(Turnvol, ImageListFaultsComeBeforeTheTriple) {
  const Outcome o = run({"in", "missing.txt", "+x", "+x", "+x", "out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("missing.txt : ", 0), 0u) << o.err;
}

// Slices of different sizes and depths: every output is cut from the
// zero-filled W x H planes and written at the largest depth.
TEST_F(Turnvol, DirectoryModeReslicesThePaddedStack) {
  add_slice("s0.tif", 4, 3, 8);
  add_slice("s1.tif", 2, 2, 12);
  add_slice("s2.tif", 3, 1, 8);
  const Triple triples[] = {{"+x", "+y", "+z"}, {"-z", "+x", "-y"}, {"+y", "-x", "+z"}, {"-x", "-z", "+y"}};
  int k = 0;
  for (const Triple& t : triples) {
    std::string dir = "out/";
    dir += std::to_string(k++);
    std::filesystem::create_directory(dir);
    const Outcome o = run({"in", names_, t[0], t[1], t[2], dir});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::int32_t dExtent = static_cast<std::int32_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
    const std::array<std::int32_t, 3> extents{4, 3, 3};
    EXPECT_EQ(dExtent, extents[static_cast<std::size_t>((t[2][1] | 0x20) - 'x')]);
    for (std::int32_t s = 0; s < dExtent; ++s) expect_slice(dir + "/" + std::to_string(s) + ".tif", t, s, 12);
  }
  const std::string words = "turnvol in " + names_ + " ";
  EXPECT_EQ(log_text(), words + "+x +y +z out/0 \n" + words + "-z +x -y out/1 \n" + words + "+y -x +z out/2 \n" +
                            words + "-x -z +y out/3 \n");
}

// Slices along x come in groups built together (16 here: 5 + 16 + 16 along
// -x, 16 + 16 + 5 along +x), from a stack of differently sized slices.
TEST_F(Turnvol, DirectoryModeBuildsSlicesAlongXInGroups) {
  add_slice("s0.tif", 37, 6, 12);
  add_slice("s1.tif", 30, 9, 12);
  add_slice("s2.tif", 37, 9, 8);
  const Triple triples[] = {{"+y", "+z", "+x"}, {"-z", "-y", "-x"}};
  int k = 0;
  for (const Triple& t : triples) {
    std::string dir = "out/";
    dir += std::to_string(k++);
    std::filesystem::create_directory(dir);
    const Outcome o = run({"in", names_, t[0], t[1], t[2], dir});
    ASSERT_EQ(o.status, 0) << o.err;
    for (std::int32_t s = 0; s < 37; ++s) {
      char name[16];
      std::snprintf(name, sizeof name, "/%02d.tif", s);
      expect_slice(dir + name, t, s, 12);
    }
  }
}

// Slices are built ahead of their files, but written one by one in order: a
// slice that cannot be written ends the run with the slices before it
// written and none after it, though they were built in the same group.
TEST_F(Turnvol, DirectoryModeStopsAtTheFirstSliceNotStored) {
  add_slice("s0.tif", 37, 6, 8);
  add_slice("s1.tif", 37, 6, 8);
  std::filesystem::create_directories("out");
  std::filesystem::create_symlink("/dev/full", "out/07.tif");  // slice 7 meets a full disk
  const Outcome o = run({"in", names_, "+y", "+z", "-x", "out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "out/07.tif : file not stored.\n");
  for (std::int32_t s = 0; s < 37; ++s) {
    char name[16];
    std::snprintf(name, sizeof name, "out/%02d.tif", s);
    SCOPED_TRACE(name);
    if (s < 7) {
      expect_slice(name, {"+y", "+z", "-x"}, s, 8);
    } else if (s > 7) {
      EXPECT_FALSE(std::filesystem::exists(name));
    }
  }
  EXPECT_FALSE(std::filesystem::exists("cmd-hst.log"));
}

TEST_F(Turnvol, DirectoryModeNamesHaveTheDigitsOfTheLastIndex) {
  struct Case {
    std::uint32_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {{1, "0.tif", "0.tif"}, {10, "0.tif", "9.tif"}, {11, "00.tif", "10.tif"},
                        {100, "00.tif", "99.tif"}, {101, "000.tif", "100.tif"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string name = "w" + std::to_string(c.count).append(".tif");
    slicetest::SimpleImage image;
    image.width = c.count;
    image.samples.assign(c.count, 7);
    slicetest::write_file("in/" + name, slicetest::make_tiff(image));
    std::string dir = "out/n";  // not literal + string: GCC 12 warns falsely (-Wrestrict)
    dir += std::to_string(c.count);
    std::filesystem::create_directory(dir);
    // +x as the slice axis: one output slice per column.
    const Outcome o = run({"in", "-" + name, "+y", "+z", "+x", dir});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + c.first));
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + c.last));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.count));
  }
}

TEST_F(Turnvol, SingleSliceModeReadsTheNumberAsPercentD) {
  add_slice("a.tif", 13, 2, 8);  // +y +z +x: 13 output slices
  struct Case {
    const char* number;
    int slice;  // -1: "bad slice number."
  };
  const Case cases[] = {{"12abc", 12}, {" +3", 3}, {"0", 0},        {"-1", -1},         {"13", -1},
                        {"abc", -1},   {"", -1},   {"-", -1},       {"99999999999", -1}, {"4294967308", -1},
                        {"-4294967295", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sliceNo '") + c.number + "'");
    std::filesystem::remove("out/one.tif");
    const Outcome o = run({"in", names_, "+y", "+z", "+x", c.number, "out/one.tif"});
    if (c.slice < 0) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "bad slice number.\n");
      EXPECT_FALSE(std::filesystem::exists("out/one.tif"));
    } else {
      ASSERT_EQ(o.status, 0) << o.err;
      expect_slice("out/one.tif", {"+y", "+z", "+x"}, c.slice, 8);
    }
  }
}

// The triple and the slice number are judged before any slice is read; with
// a good command line the unreadable slice is met.
TEST_F(Turnvol, ParametersAreCheckedBeforeAnySliceIsLoaded) {
  add_slice("a.tif", 2, 2, 8);
  add_unreadable_slice("b.tif");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string load_fault = "in/b.tif : unknown image compression method.\n";
  const Case cases[] = {
      {{"+x", "+x", "+z", "out"}, "bad axial direction.\n"},
      {{"+x", "+y", "*z", "0", "out/o.tif"}, "bad axial direction.\n"},
      {{"+x", "+y", "+z", "2", "out/o.tif"}, "bad slice number.\n"},
      {{"+x", "+y", "+z", "x", "out/o.tif"}, "bad slice number.\n"},
      {{"+x", "+y", "+z", "out"}, load_fault},
      {{"+x", "+y", "+z", "1", "out/o.tif"}, load_fault},
      {{}, load_fault},  // interactive mode loads everything, even for an empty input
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"in", names_};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists("cmd-hst.log"));
}

TEST_F(Turnvol, InteractiveModeWritesOneSlicePerRequestLine) {
  add_slice("s0.tif", 4, 3, 10);
  add_slice("s1.tif", 3, 3, 10);
  add_slice("s2.tif", 4, 2, 10);
  const std::string requests =
      "+x +y +z 1 out/a.tif\n"
      "  -z\t+x +y 2 out/b.tif   anything after the fifth field\n"
      "+y +x -z 0 out/a.tif\n"  // the same name again: this slice wins
      "-y +z +x +2 out/c.tif\n";
  const Outcome o = run({"in", names_}, requests);
  ASSERT_EQ(o.status, 0) << o.err;
  expect_slice("out/a.tif", {"+y", "+x", "-z"}, 0, 10);
  expect_slice("out/b.tif", {"-z", "+x", "+y"}, 2, 10);
  expect_slice("out/c.tif", {"-y", "+z", "+x"}, 2, 10);
  EXPECT_EQ(log_text(), "turnvol in " + names_ + " \n");
}

TEST_F(Turnvol, EmptyInputEndsInteractiveModeWithOneLogLine) {
  add_slice("s0.tif", 2, 2, 8);
  const Outcome o = run({"in", names_}, "");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(log_text(), "turnvol in " + names_ + " \n");
}

TEST_F(Turnvol, InteractiveFaultsQuoteTheLine) {
  add_slice("s0.tif", 4, 3, 8);
  add_slice("s1.tif", 4, 3, 8);
  add_slice("s2.tif", 4, 3, 8);
  struct Case {
    const char* name;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"empty line", "\n", "bad parameters :\n\n"},
      {"blank line", " \t \n", "bad parameters :\n \t \n"},
      {"four fields", "+x +y +z 0\n", "bad parameters :\n+x +y +z 0\n"},
      {"slice not a number", "+x +y +z one out/o.tif\n", "bad parameters :\n+x +y +z one out/o.tif\n"},
      {"sign without digits", "+x +y +z - out/o.tif\n", "bad parameters :\n+x +y +z - out/o.tif\n"},
      // A slice number that runs into text is no number: the rest of its
      // field is never taken as the file name (which would be "st", ".5"...).
      {"number runs into letters", "+x +y +z 1st out/o.tif\n", "bad parameters :\n+x +y +z 1st out/o.tif\n"},
      {"fraction", "+x +y +z 2.5 out/o.tif\n", "bad parameters :\n+x +y +z 2.5 out/o.tif\n"},
      {"hexadecimal", "+x +y +z 0x1 out/o.tif\n", "bad parameters :\n+x +y +z 0x1 out/o.tif\n"},
      {"exponent", "+x +y +z 1e0 out/o.tif\n", "bad parameters :\n+x +y +z 1e0 out/o.tif\n"},
      {"number glued to the name", "+x +y +z 2out/o.tif\n", "bad parameters :\n+x +y +z 2out/o.tif\n"},
      {"number runs into text, out of range", "+x +y +z 9st out/o.tif\n",
       "bad parameters :\n+x +y +z 9st out/o.tif\n"},
      {"same axis twice", "+x -x +z 0 out/o.tif\n", "bad axial direction :\n+x -x +z 0 out/o.tif\n"},
      {"no axis", "+x +y z 0 out/o.tif\n", "bad axial direction :\n+x +y z 0 out/o.tif\n"},
      {"slice = dExtent", "+x +y +z 3 out/o.tif\n", "bad slice number :\n+x +y +z 3 out/o.tif\n"},
      {"negative slice", "+x +y +z -1 out/o.tif\n", "bad slice number :\n+x +y +z -1 out/o.tif\n"},
      {"slice beyond 32 bits", "+x +y +z 4294967297 out/o.tif\n",
       "bad slice number :\n+x +y +z 4294967297 out/o.tif\n"},
      {"triple before slice", "+x +x +z 9 out/o.tif\n", "bad axial direction :\n+x +x +z 9 out/o.tif\n"},
      {"last line without newline", "+x +y +z 0 out/o.tif", "missing end of line :\n+x +y +z 0 out/o.tif\n"},
      {"NUL inside the line", std::string("+x +y\0 +z 0 out/o.tif\n", 22), "missing end of line :\n+x +y\n"},
      {"NUL first", std::string("\0\n", 2), "missing end of line :\n\n"},
      {"fault after a good line", "+x +y +z 0 out/first.tif\n+x +y +z 0 out/o.tif",
       "missing end of line :\n+x +y +z 0 out/o.tif\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run({"in", names_}, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(std::filesystem::exists("out/o.tif"));
  }
  EXPECT_TRUE(std::filesystem::exists("out/first.tif"));  // written slices stay
  for (const char* stray : {"st", ".5", "x1", "e0"}) EXPECT_FALSE(std::filesystem::exists(stray)) << stray;
  EXPECT_FALSE(std::filesystem::exists("cmd-hst.log"));
}

// The output buffer holds the largest slice the run cuts, not a square of
// the longest extent: a single slice of 1000000 x 1 samples (2 MB) needs no
// buffer of 1000000^2 samples (2 TB), in any mode.
TEST_F(Turnvol, ALongThinStackNeedsNoSquareBuffer) {
  add_slice("long.tif", 1000000, 1, 8);
  std::filesystem::create_directory("out/dir");
  Outcome o = run({"in", names_, "+x", "+y", "+z", "out/dir"});
  ASSERT_EQ(o.status, 0) << o.err;
  expect_slice("out/dir/0.tif", {"+x", "+y", "+z"}, 0, 8);

  o = run({"in", names_, "+y", "+z", "-x", "999999", "out/one.tif"});
  ASSERT_EQ(o.status, 0) << o.err;
  expect_slice("out/one.tif", {"+y", "+z", "-x"}, 999999, 8);

  o = run({"in", names_}, "-z -x +y 0 out/a.tif\n+y +z +x 7 out/b.tif\n-x +z +y 0 out/c.tif\n");
  ASSERT_EQ(o.status, 0) << o.err;
  expect_slice("out/a.tif", {"-z", "-x", "+y"}, 0, 8);
  expect_slice("out/b.tif", {"+y", "+z", "+x"}, 7, 8);
  expect_slice("out/c.tif", {"-x", "+z", "+y"}, 0, 8);
}

// Run from inside the slice directory, listing "." itself: the run leaves its
// cmd-hst.log there, and the next run must not take it for a slice.
TEST_F(Turnvol, ARunInsideTheSliceDirectoryCanBeRepeated) {
  add_slice("s0.tif", 3, 2, 8);
  add_slice("s1.tif", 3, 2, 8);
  std::filesystem::current_path("in");
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Outcome o = run({".", "-", "+x", "+y", "+z", "../out"});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(log_text(), "turnvol . - +x +y +z ../out \nturnvol . - +x +y +z ../out \n");
  std::filesystem::current_path("..");
  expect_slice("out/0.tif", {"+x", "+y", "+z"}, 0, 8);
  expect_slice("out/1.tif", {"+x", "+y", "+z"}, 1, 8);
}

TEST_F(Turnvol, RequestLinesHoldAtMost1022Characters) {
  add_slice("s0.tif", 2, 2, 8);
  const std::string request = "+x +y +z 0 out/long.tif ";
  const std::string fits = request + std::string(1022 - request.size(), ' ');
  const std::string too_long = fits + "x";

  Outcome o = run({"in", names_}, fits + "\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists("out/long.tif"));

  o = run({"in", names_}, too_long + "\n+x +y +z 0 out/never.tif\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "missing end of line :\n" + too_long + "\n");
  EXPECT_FALSE(std::filesystem::exists("out/never.tif"));
}

}  // namespace
