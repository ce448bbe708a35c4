// A stack saved as one TIFF file and given as orgDir: which directories of
// the chain are slices, how a chain ends or is refused, an ImageJ stack
// whose images follow one directory (past 4 GB), the names its faults and
// outputs get, and every tool in every mode writing the same bytes as for
// the same pages saved as a directory of files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "blurvol.hpp"
#include "fault_capture.hpp"
#include "files.hpp"
#include "shrinkvol.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/tiff/tiff_pages.hpp"
#include "tiff_builder.hpp"
#include "tool_runner.hpp"
#include "turnvol.hpp"

namespace {

namespace fs = std::filesystem;
using slicetest::Bytes;
using slicetest::capture;
using slicetest::read_bytes;
using slicetest::SimpleImage;
using slicetest::TiffBuilder;

SimpleImage image(std::uint32_t w, std::uint32_t h, unsigned bits, bool big_endian = false,
                  std::uint32_t rows_per_strip = 0, unsigned seed = 1) {
  SimpleImage im{w, h, bits, big_endian, rows_per_strip, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    im.samples.push_back(static_cast<std::uint16_t>((i * 2654435761u + seed * 40503u) >> 7) & ((1u << bits) - 1));
  }
  return im;
}

std::vector<std::uint16_t> samples_of(const slice::TiffPages& pages, std::size_t page) {
  slice::TiffRequest full;
  full.size = full.rows = true;
  const slice::TiffImage im = pages.read(page, full, {});
  return std::vector<std::uint16_t>(im.samples.get(), im.samples.get() + std::size_t(im.width) * im.height);
}

void put_u32(Bytes& file, std::uint32_t at, std::uint32_t v, bool big_endian = false) {
  for (int i = 0; i < 4; ++i) file[at + i] = std::uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
}

// The pages of a file in memory, which lives as long as they do.
std::shared_ptr<const slice::TiffPages> pages_of(Bytes file) {
  auto kept = std::make_shared<const Bytes>(std::move(file));
  auto pages = slice::TiffPages::from_memory(*kept, "stack.tif", {});
  const slice::TiffPages* p = pages.get();
  return std::shared_ptr<const slice::TiffPages>(p, [kept, pages = std::move(pages)](const slice::TiffPages*) {});
}

// The images back to back after one directory that names them in an
// ImageJ description: the layout of an ImageJ stack past 4 GB, in small
// (header, description and directory first, then the data to the end of
// the file). `cut` drops that many bytes from the end; `gap` moves the first
// image's strips after its first one apart by that many bytes.
Bytes back_to_back(const std::vector<SimpleImage>& images, const std::string& description, std::uint32_t cut = 0,
                   std::uint16_t compression = 1, std::uint32_t gap = 0) {
  const SimpleImage& first = images[0];
  const std::uint32_t rps = first.rows_per_strip == 0 ? first.height : first.rows_per_strip;
  const std::uint32_t strips = (first.height + rps - 1) / rps;
  Bytes data;
  std::vector<std::uint32_t> offsets, counts;
  for (const SimpleImage& im : images) {
    for (std::uint32_t s = 0; s < strips; ++s) {
      const Bytes strip = slicetest::pack_rows(im, s * rps, std::min(rps, im.height - s * rps));
      if (&im == &images[0]) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()) + (s > 0 ? gap : 0));
        counts.push_back(static_cast<std::uint32_t>(strip.size()));
      }
      data.insert(data.end(), strip.begin(), strip.end());
    }
  }
  // The directory's size does not depend on where the data start.
  auto head = [&](std::uint32_t at) {
    TiffBuilder b(first.big_endian);
    Bytes text(description.begin(), description.end());
    text.push_back(0);
    const std::uint32_t desc = b.blob(text);
    std::vector<std::uint32_t> placed = offsets;
    for (auto& o : placed) o += at;
    b.long_entry(256, first.width).long_entry(257, first.height);
    b.short_entry(258, static_cast<std::uint16_t>(first.bits)).short_entry(259, compression).short_entry(262, 1);
    b.raw_entry(270, 2, static_cast<std::uint32_t>(text.size()), b.u32(desc));
    if (strips == 1) {
      b.long_entry(273, placed[0]).long_entry(278, rps).long_entry(279, counts[0]);
    } else {
      b.raw_entry(273, 4, strips, b.u32(b.longs_blob(placed))).long_entry(278, rps);
      b.raw_entry(279, 4, strips, b.u32(b.longs_blob(counts)));
    }
    return b.build();
  };
  Bytes file = head(static_cast<std::uint32_t>(head(0).size()));
  file.insert(file.end(), data.begin(), data.end() - cut);
  return file;
}

TEST(StackFile, SlicesAreTheFullImagesOfTheChainInFileOrder) {
  const SimpleImage a = image(5, 3, 8), b = image(7, 2, 12, false, 1, 2), c = image(4, 6, 16, false, 4, 3);
  const SimpleImage small = image(2, 1, 8, false, 0, 4);
  TiffBuilder t;
  slicetest::add_image(t, a);
  slicetest::add_image(t.next_image(), small);
  t.long_entry(254, 1);  // a thumbnail of a
  slicetest::add_image(t.next_image(), b);
  t.long_entry(254, 2);  // one page of several: a slice
  slicetest::add_image(t.next_image(), small);
  t.long_entry(254, 4);  // a transparency mask
  slicetest::add_image(t.next_image(), small);
  t.short_entry(255, 2);  // a reduced copy in the older tag
  slicetest::add_image(t.next_image(), c);
  t.short_entry(255, 1);
  const auto pages = pages_of(t.build());
  ASSERT_EQ(pages->count(), 3u);
  const SimpleImage* expected[] = {&a, &b, &c};
  for (std::size_t z = 0; z < 3; ++z) {
    SCOPED_TRACE(z);
    const slice::TiffPages::Extents e = pages->extents(z);
    EXPECT_EQ(e.width, static_cast<std::int32_t>(expected[z]->width));
    EXPECT_EQ(e.height, static_cast<std::int32_t>(expected[z]->height));
    EXPECT_EQ(e.bits, static_cast<std::int32_t>(expected[z]->bits));
    EXPECT_EQ(samples_of(*pages, z), expected[z]->samples);
  }
  EXPECT_EQ(pages->page_name(2), "stack.tif (page 2)");

  // Big-endian pages read the same.
  SimpleImage big_a = a, big_c = c;
  big_a.big_endian = big_c.big_endian = true;
  const auto big = pages_of(slicetest::make_pages({big_a, big_c}));
  ASSERT_EQ(big->count(), 2u);
  EXPECT_EQ(samples_of(*big, 1), c.samples);
}

TEST(StackFile, ChainEnds) {
  TiffBuilder t;
  for (unsigned i = 0; i < 3; ++i) slicetest::add_image(i == 0 ? t : t.next_image(), image(3, 2, 8, false, 0, i));
  const Bytes three = t.build();
  struct Case {
    const char* name;
    std::size_t from;  // the image whose link is changed
    std::uint32_t to;
    std::string fault;  // empty: the chain ends there quietly
    std::size_t pages;
  };
  const std::uint32_t empty_ifd = static_cast<std::uint32_t>(three.size());  // two zero bytes appended there
  const Case cases[] = {
      {"back to the first", 2, t.ifd_offset(0), "stack.tif : image file directories form a loop.\n", 0},
      {"to itself", 1, t.ifd_offset(1), "stack.tif : image file directories form a loop.\n", 0},
      {"back to the one before", 2, t.ifd_offset(1), "stack.tif : image file directories form a loop.\n", 0},
      {"past the end of the file", 1, 0xFFFFFF00u, "", 2},
      {"to a directory without entries", 0, empty_ifd, "", 1},
      {"into the link itself, short of the end", 2, empty_ifd + 1, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = three;
    file.push_back(0);
    file.push_back(0);
    put_u32(file, t.link_offset(c.from), c.to);
    std::size_t count = 0;
    EXPECT_EQ(capture([&] { count = pages_of(file)->count(); }).text, c.fault);
    EXPECT_EQ(count, c.pages);
  }
}

TEST(StackFile, FaultsNameThePage) {
  const SimpleImage good = image(4, 3, 8);
  struct Case {
    const char* name;
    std::function<void(TiffBuilder&)> second;  // entries of the second image
    std::string fault;
    bool at_read;  // met by the read of the page, not by the walk
  };
  const Case cases[] = {
      {"no width", [](TiffBuilder& b) { b.long_entry(257, 3).short_entry(258, 8); },
       "stack.tif (page 1) : missing image size.\n", false},
      {"strip short of its rows",
       [](TiffBuilder& b) {
         const std::uint32_t at = b.blob(Bytes(11, 7));
         b.long_entry(256, 4).long_entry(257, 3).short_entry(258, 8).short_entry(262, 1);
         b.long_entry(273, at).long_entry(279, 11);
       },
       "stack.tif (page 1) : too few codes.\n", false},
      {"compression unknown",
       [](TiffBuilder& b) {
         const std::uint32_t at = b.blob(Bytes(12, 7));
         b.long_entry(256, 4).long_entry(257, 3).short_entry(258, 8).short_entry(259, 7).short_entry(262, 1);
         b.long_entry(273, at).long_entry(279, 12);
       },
       "stack.tif (page 1) : unknown image compression method.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder t;
    slicetest::add_image(t, good);
    c.second(t.next_image());
    const Bytes file = t.build();
    std::shared_ptr<const slice::TiffPages> pages;
    const std::string walked = capture([&] { pages = pages_of(file); }).text;
    if (!c.at_read) {
      EXPECT_EQ(walked, c.fault);
      continue;
    }
    ASSERT_EQ(walked, "");
    EXPECT_EQ(capture([&] { samples_of(*pages, 1); }).text, c.fault);
  }

  // A directory that the file ends inside: its page is named.
  TiffBuilder t;
  slicetest::add_image(t, good);
  slicetest::add_image(t.next_image(), good);
  Bytes cut = t.build();
  cut.resize(t.ifd_offset(1) + 2 + 12 * 3);
  EXPECT_EQ(capture([&] { pages_of(cut); }).text, "stack.tif (page 1) : unexpected end of file.\n");
}

TEST(StackFile, ImageJStackBackToBack) {
  std::vector<SimpleImage> three;
  for (unsigned i = 0; i < 3; ++i) three.push_back(image(5, 4, 16, true, 3, i + 1));
  const std::string imagej = "ImageJ=1.54f\nimages=3\nslices=3\nloop=false\n";
  const auto pages = pages_of(back_to_back(three, imagej));
  ASSERT_EQ(pages->count(), 3u);
  slice::TiffRequest with_description;
  with_description.size = with_description.rows = with_description.description = true;
  for (std::size_t z = 0; z < 3; ++z) {
    SCOPED_TRACE(z);
    EXPECT_EQ(samples_of(*pages, z), three[z].samples);
    // The description is the first image's alone, as when each has a directory.
    EXPECT_EQ(pages->read(z, with_description, {}).description.has_value(), z == 0);
  }

  // The file ends inside the third image: refused as that page's data.
  EXPECT_EQ(capture([&] { pages_of(back_to_back(three, imagej, 1)); }).text,
            "stack.tif (page 2) : unexpected end of file.\n");

  // Only ImageJ's own layout counts more images than directories.
  const std::pair<const char*, Bytes> single[] = {
      {"not ImageJ's", back_to_back(three, "images=3\n")},
      {"one image", back_to_back(three, "ImageJ=1.54f\nimages=1\n")},
      {"not a number", back_to_back(three, "ImageJ=1.54f\nimages=3x\n")},
      {"compressed", back_to_back(three, imagej, 0, 32773)},
      {"strips apart", back_to_back(three, imagej, 0, 1, 2)},
  };
  for (const auto& [what, file] : single) {
    SCOPED_TRACE(what);
    std::size_t count = 0;
    capture([&] { count = pages_of(file)->count(); });
    EXPECT_EQ(count, 1u);
  }
}

// An ImageJ stack past 4 GB, sparse on disk: its last image lies beyond
// every 32-bit offset and is read through the one directory at the start.
TEST(StackFile, ImageJStackPastFourGigabytes) {
  slicetest::TempDir dir;
  const std::string path = dir / "big.tif";
  constexpr std::uint32_t kW = 2048, kH = 2048, kImages = 520;  // 8 MiB each, 4.06 GiB in all
  constexpr std::uint64_t kImageBytes = std::uint64_t{kW} * kH * 2;
  const std::string imagej = "ImageJ=1.54f\nimages=520\nslices=520\n";
  TiffBuilder b(true);
  Bytes text(imagej.begin(), imagej.end());
  text.push_back(0);
  const std::uint32_t desc = b.blob(text);
  const std::uint32_t data = 4096;
  b.long_entry(256, kW).long_entry(257, kH).short_entry(258, 16).short_entry(262, 1);
  b.raw_entry(270, 2, static_cast<std::uint32_t>(text.size()), b.u32(desc));
  b.long_entry(273, data).long_entry(278, kH).long_entry(279, static_cast<std::uint32_t>(kImageBytes));
  const Bytes head = b.build();
  ASSERT_LT(head.size(), data);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::uint64_t size = data + kImages * kImageBytes;
  ASSERT_GT(size, std::uint64_t{1} << 32);
  bool sparse = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // The first row of the first and of the last image, big-endian samples.
  Bytes row(kW * 2);
  for (std::uint32_t x = 0; x < kW; ++x) {
    row[2 * x] = std::uint8_t(x >> 8);
    row[2 * x + 1] = std::uint8_t(x);
  }
  sparse = sparse && ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
           ::pwrite(fd, row.data(), row.size(), data) == static_cast<ssize_t>(row.size()) &&
           ::pwrite(fd, row.data(), row.size(), static_cast<off_t>(data + (kImages - 1) * kImageBytes)) ==
               static_cast<ssize_t>(row.size());
  struct stat st {};
  sparse = sparse && ::fstat(fd, &st) == 0 && std::uint64_t(st.st_blocks) * 512 < (std::uint64_t{64} << 20);
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse file of 4 GiB here";

  const slice::ImageList list = slice::build_image_list(path, "-");
  ASSERT_EQ(list.count(), static_cast<std::int32_t>(kImages));
  EXPECT_EQ(list.width, static_cast<std::int32_t>(kW));
  for (const std::size_t z : {std::size_t{0}, std::size_t{kImages - 1}}) {
    SCOPED_TRACE(z);
    const std::vector<std::uint16_t> got = samples_of(*list.stack_file, z);
    for (std::uint32_t x = 0; x < kW; ++x) ASSERT_EQ(got[x], x);
    EXPECT_EQ(got[kW], 0);
  }
}

TEST(StackFile, ImageList) {
  slicetest::TempDir dir;
  slicetest::write_file(dir / "scan.v2.tif",
                        slicetest::make_pages({image(6, 4, 8), image(9, 3, 12), image(2, 7, 8), image(1, 1, 8),
                                               image(1, 1, 8), image(1, 1, 8), image(1, 1, 8), image(1, 1, 8),
                                               image(1, 1, 8), image(1, 1, 8), image(1, 1, 8)}));
  const slice::ImageList list = slice::build_image_list(dir / "scan.v2.tif", "-");
  EXPECT_EQ(list.count(), 11);
  EXPECT_EQ(list.width, 9);
  EXPECT_EQ(list.height, 7);
  EXPECT_EQ(list.bits, 12);
  EXPECT_EQ(list.output_name(0), "scan.v2_00.tif");
  EXPECT_EQ(list.output_name(10), "scan.v2_10.tif");
  EXPECT_EQ(list.slice_name(3), dir / "scan.v2.tif (page 3)");

  slicetest::write_file(dir / "scan", slicetest::make_pages({image(2, 2, 8)}));
  EXPECT_EQ(slice::build_image_list(dir / "scan", "-").output_name(0), "scan_0.tif");

  // Every other form of nameFile is refused, before anything is read of it.
  for (const char* name_file : {"list.txt", "-a.tif", "--n", "--"}) {
    SCOPED_TRACE(name_file);
    EXPECT_EQ(capture([&] { slice::build_image_list(dir / "scan", name_file); }).text,
              dir / "scan : a stack file as orgDir takes - as nameFile.\n");
  }

  // Files that are no TIFF stay as before: not a directory.
  std::ofstream(dir / "notes.txt") << "II but no TIFF\n";
  EXPECT_EQ(capture([&] { slice::build_image_list(dir / "notes.txt", "-"); }).text,
            dir / "notes.txt : directory not open.\n");
  std::ofstream(dir / "list.txt") << "a.tif\n";
  EXPECT_EQ(capture([&] { slice::build_image_list(dir / "notes.txt", dir / "list.txt"); }).text,
            dir / "notes.txt/a.tif : file not found.\n");

  // A file of reduced copies only has no slice.
  TiffBuilder t;
  slicetest::add_image(t, image(2, 2, 8));
  t.long_entry(254, 1);
  slicetest::write_file(dir / "thumbs.tif", t.build());
  EXPECT_EQ(capture([&] { slice::build_image_list(dir / "thumbs.tif", "-"); }).text,
            dir / "thumbs.tif : no image file name.\n");
}

// What a tool leaves: status, message and the files in out/ (blurvol's
// names made alike).
struct Outcome {
  int status = 0;
  std::string error;
  std::map<std::string, Bytes> files;
  bool operator==(const Outcome&) const = default;
};

using ToolRun = std::function<int(int, char**, const slice::RunSettings&, std::FILE* requests)>;
int blurvol(int c, char** v, const slice::RunSettings& s, std::FILE*) { return slice::blurvol::run(c, v, s); }
int turnvol(int c, char** v, const slice::RunSettings& s, std::FILE* in) { return slice::turnvol::run(c, v, in, s); }
int shrinkvol(int c, char** v, const slice::RunSettings& s, std::FILE*) { return slice::shrinkvol::run(c, v, s); }

struct Tool {
  const char* name;
  ToolRun run;
  std::vector<std::string> args;  // after orgDir and nameFile
  std::string requests;
  // The memory budget for a run on `threads` threads; null: unbounded.
  std::function<std::uint64_t(unsigned threads)> budget;
};

class StackFileRuns : public ::testing::Test {
 protected:
  // The pages as stack.tif and as in/p0.tif, in/p1.tif, ... (each page a
  // file of its own, with the same bytes for its strips and tags).
  void write_stack(const std::vector<SimpleImage>& images) {
    fs::remove_all(dir / "in");
    fs::create_directory(dir / "in");
    for (std::size_t i = 0; i < images.size(); ++i) {
      slicetest::write_file(dir / ("in/p" + std::to_string(i) + ".tif"), slicetest::make_tiff(images[i]));
    }
    slicetest::write_file(dir / "stack.tif", slicetest::make_pages(images));
  }

  Outcome run(const Tool& tool, const std::string& org_dir, unsigned threads) {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::vector<std::string> words = {tool.name, org_dir, "-"};
    words.insert(words.end(), tool.args.begin(), tool.args.end());
    slice::RunSettings settings;
    settings.threads = threads;
    if (tool.budget) settings.memory_budget = tool.budget(threads);
    std::FILE* requests = std::tmpfile();
    std::fwrite(tool.requests.data(), 1, tool.requests.size(), requests);
    std::rewind(requests);
    Outcome o;
    const auto r = slicetest::run_tool([&](int c, char** v) { return tool.run(c, v, settings, requests); }, words,
                                       dir.path());
    std::fclose(requests);
    o.status = r.status;
    o.error = r.error;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
      std::string name = e.path().filename().string();
      // blurvol's outputs: in/p<z>.tif gives p<z>.tif, page z stack_<z>.tif.
      if (name.starts_with("stack_")) {
        const int z = std::stoi(name.substr(6));
        name = "p";
        name += std::to_string(z);
        name += ".tif";
      }
      o.files[name] = read_bytes(e.path());
    }
    return o;
  }

  slicetest::TempDir dir;
};

TEST_F(StackFileRuns, SameBytesAsTheDirectoryInEveryMode) {
  const std::string requests = "+x +y +z 0 out/0.tif\n+z -x +y 1 out/1.tif\n";
  // Extents 12 x 9 x 4. A bounded budget is just below what the run would
  // hold in memory: turnvol's volume and largest output slice and a
  // thirty-second more; blurvol's smallest bounded run.
  auto below_in_memory = [](std::uint64_t output) {
    return [output](unsigned) {
      const std::uint64_t bytes = 2 * (12 * 9 * 4 + output);
      return bytes + bytes / 32 - 1;
    };
  };
  const auto blurvol_bounded = [](unsigned threads) {
    return slice::blurvol::memory_needs(12, 9, 4, threads).smallest;
  };
  for (const unsigned threads : {1u, 3u}) {
    const auto needs = slice::blurvol::memory_needs(12, 9, 4, threads);
    ASSERT_LT(needs.smallest, needs.in_memory);
  }
  const Tool tools[] = {
      {"blurvol", blurvol, {"1.5", "7", "out"}, "", nullptr},
      {"blurvol", blurvol, {"2", "out"}, "", blurvol_bounded},
      {"turnvol", turnvol, {"+z", "+y", "-x", "out"}, "", nullptr},
      {"turnvol", turnvol, {"+y", "-x", "-z", "out"}, "", below_in_memory(12 * 9)},
      {"turnvol", turnvol, {"-z", "+x", "+y", "1", "out/one.tif"}, "", nullptr},
      {"turnvol", turnvol, {"-z", "+x", "+y", "1", "out/one.tif"}, "", below_in_memory(12 * 4)},
      {"turnvol", turnvol, {}, requests, nullptr},
      {"turnvol", turnvol, {}, requests, below_in_memory(12 * 9)},
      {"shrinkvol", shrinkvol, {"2", "3", "1", "out"}, "", nullptr},
      {"shrinkvol", shrinkvol, {"1", "2", "2", "out"}, "", nullptr},
  };
  for (const bool big_endian : {false, true}) {
    write_stack({image(9, 7, 8, big_endian, 2, 1), image(12, 5, 12, big_endian, 0, 2),
                 image(10, 9, 16, big_endian, 4, 3), image(3, 3, 1, big_endian, 1, 4)});
    for (const Tool& tool : tools) {
      for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << tool.name << " " << testing::PrintToString(tool.args)
                                        << (tool.requests.empty() ? "" : " with requests")
                                        << (tool.budget ? " bounded" : "") << ", " << threads << " threads"
                                        << (big_endian ? ", big-endian" : ""));
        const Outcome from_dir = run(tool, "in", threads);
        const Outcome from_file = run(tool, "stack.tif", threads);
        EXPECT_EQ(from_dir.status, 0) << from_dir.error;
        EXPECT_FALSE(from_dir.files.empty());
        EXPECT_TRUE(from_file == from_dir) << from_file.error;
      }
    }
  }
}

TEST_F(StackFileRuns, OutputsNeverReplaceTheStackFile) {
  write_stack({image(4, 3, 8), image(4, 3, 8, false, 0, 2)});
  fs::create_directory(dir / "d");
  fs::copy_file(dir / "stack.tif", dir / "d/0.tif");
  const Bytes before = read_bytes(dir / "d/0.tif");
  fs::create_directory(dir / "b");
  fs::create_symlink(dir / "d/0.tif", dir / "b/0_1.tif");
  const std::pair<Tool, std::string> refused[] = {
      {{"shrinkvol", shrinkvol, {"1", "d"}, "", nullptr}, "d/0.tif"},
      {{"turnvol", turnvol, {"+x", "+y", "+z", "d"}, "", nullptr}, "d/0.tif"},
      {{"turnvol", turnvol, {"+x", "+y", "+z", "0", "./d/0.tif"}, "", nullptr}, "./d/0.tif"},
      {{"turnvol", turnvol, {}, "+x +y +z 1 d/../d/0.tif\n", nullptr}, "d/../d/0.tif"},
      {{"blurvol", blurvol, {"1", "b"}, "", nullptr}, "b/0_1.tif"},
  };
  for (const auto& [tool, output] : refused) {
    SCOPED_TRACE(tool.name);
    std::vector<std::string> words = {tool.name, "d/0.tif", "-"};
    words.insert(words.end(), tool.args.begin(), tool.args.end());
    std::FILE* requests = std::tmpfile();
    std::fwrite(tool.requests.data(), 1, tool.requests.size(), requests);
    std::rewind(requests);
    const auto r = slicetest::run_tool([&](int c, char** v) { return tool.run(c, v, {}, requests); }, words,
                                       dir.path());
    std::fclose(requests);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, output + " : output would replace the stack file.\n");
    EXPECT_EQ(read_bytes(dir / "d/0.tif"), before);
  }
}

}  // namespace
