// Every line the programs print, in one catalogue.
//
// Two kinds of entry. The faults and warnings of reading a TIFF slice are
// kinds with a text (FaultKind, WarningKind): they are printed after the
// file's name, "<file> : <text>\n" and "<file> : <text> (warning).\n", code
// raises a kind and tests compare kinds. Every other line is a `Message`
// with its whole printed text, where each "{}" stands for a value filled in
// when it is printed (a path, a number, a request line). Nothing a program
// prints is written anywhere else: a new line is a new entry here, and the
// tests and fuzzers hold every printed line against this catalogue.
//
// An impossible state (a broken invariant of the code, never something an
// input can cause) is not a message to the user: it goes through
// `internal_error`, which ends the process at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace slice {

// The reader's texts: fatal ones carry their own full stop, warnings none.
// The last two faults name a slice too but are not the reader's: a stack
// whose slices hold different kinds of sample (the image list), and a float
// sample that blurvol cannot smooth.
#define SLICE_FAULT_KINDS(X)                                                        \
  X(FileNotFound, "file not found.")                                                \
  X(UnexpectedEndOfFile, "unexpected end of file.")                                 \
  X(BadMagicNumber, "bad magic number.")                                            \
  X(NoImageFileDirectory, "no image file directory.")                               \
  X(MissingImageSize, "missing image size.")                                        \
  X(TooLargeImageSize, "too large image size.")                                     \
  X(BadBitsPerSample, "bad bits per sample.")                                       \
  X(UnsupportedSampleFormat, "unsupported sample format.")                          \
  X(NoMemoryForDescription, "no allocatable memory for image description.")         \
  X(MissingDescription, "missing image description.")                               \
  X(UnknownCompression, "unknown image compression method.")                        \
  X(BadPhotometric, "bad photometric interpretation.")                              \
  X(UnknownFillOrder, "unknown fill order.")                                        \
  X(BadSamplesPerPixel, "bad samples per pixel.")                                   \
  X(BadRowsPerStrip, "bad rows per strip.")                                         \
  X(BadPlanarConfiguration, "bad planar configuration.")                            \
  X(UnknownPredictor, "unknown differencing predictor.")                            \
  X(NoMemoryForCell, SLICE_TEXT_NO_MEMORY_FOR_CELL)                                 \
  X(NoMemoryForStripOffset, "no allocatable memory for strip offset.")              \
  X(NoMemoryForStripByteCount, "no allocatable memory for strip bytes count.")      \
  X(BadNumberOfStripOffset, "bad number of strip offset.")                          \
  X(BadNumberOfStripByteCount, "bad number of strip bytes count.")                  \
  X(MissingStripOffset, "missing strip offset.")                                    \
  X(MissingStripByteCount, "missing strip bytes count.")                            \
  X(BadTileSize, "bad tile size.")                                                  \
  X(NoMemoryForTileOffset, "no allocatable memory for tile offset.")                \
  X(NoMemoryForTileByteCount, "no allocatable memory for tile bytes count.")        \
  X(BadNumberOfTileOffset, "bad number of tile offset.")                            \
  X(BadNumberOfTileByteCount, "bad number of tile bytes count.")                    \
  X(MissingTileOffset, "missing tile offset.")                                      \
  X(MissingTileByteCount, "missing tile bytes count.")                              \
  X(TooFewCodes, "too few codes.")                                                  \
  X(LzwTooFewCodes, "LZW too few codes.")                                           \
  X(LzwUnexpectedEndOfCode, "LZW unexpected end of code.")                          \
  X(LzwBadCodeAfterClear, "LZW bad code after clear code.")                         \
  X(LzwMissingClearCode, "LZW missing clear code.")                                 \
  X(LzwBadCode, "LZW bad code.")                                                    \
  X(MpbTooFewCodes, "MPB too few codes.")                                           \
  X(DeflateBadData, "deflate bad data.")                                            \
  X(DeflateBadChecksum, "deflate bad checksum.")                                    \
  X(DeflateUnexpectedEndOfStream, "deflate unexpected end of stream.")              \
  X(MissingImageData, "missing image data.")                                        \
  X(MixedSampleFormats, "sample format differs from the first slice.")              \
  X(NonFiniteSample, "NaN or infinite sample.")                                     \
  X(DirectoryLoop, "image file directories form a loop.")

#define SLICE_WARNING_KINDS(X)                      \
  X(TooManyCodes, "too many codes")                 \
  X(LzwTooManyData, "LZW too many data")            \
  X(LzwTooManyCode, "LZW too many code")            \
  X(LzwMissingEndOfCode, "LZW missing end of code") \
  X(MpbTooManyData, "MPB too many data")            \
  X(MpbTooManyCode, "MPB too many code")            \
  X(DeflateTooManyData, "deflate too many data")    \
  X(DeflateTooManyCode, "deflate too many code")    \
  X(OnlyFirstImage,                                                                \
    "only the first image is read; give the file itself as orgDir to read every image") \
  /* The image list's, named after orgDir: a listing sorted as text whose */       \
  /* numbered names come out of the order of their numbers. */                     \
  X(NamesSortAsText, "names sort differently as numbers; --n orders them by number") \
  X(NamesSortAsTextMinus,                                                          \
    "names sort differently as numbers; --rn orders them, since the - before each number reads as a minus")

// A slice's cell that cannot be allocated: the reader names the file, the
// tools' own buffers are told without a name; one text for both.
#define SLICE_TEXT_NO_MEMORY_FOR_CELL "no allocatable memory for cell."

// The programs' own lines, whole: "{}" is a value, everything else is printed
// as it stands (line ends included; a few of camsplit's lines have none).
#define SLICE_MESSAGES(X)                                                                          \
  /* the stack tools' command lines and arguments */                                                \
  X(BlurvolUsage, "usage : blurvol orgDir nameFile radius {bias} newDir\n")                         \
  X(TurnvolUsage,                                                                                   \
    "usage : turnvol orgDir nameFile\n"                                                             \
    "        turnvol orgDir nameFile hAxis vAxis dAxis newDir\n"                                    \
    "        turnvol orgDir nameFile hAxis vAxis dAxis sliceNo newTIFF\n")                          \
  X(ShrinkvolUsage,                                                                                 \
    "usage : shrinkvol orgDir nameFile Bxyz newDir\n"                                               \
    "        shrinkvol orgDir nameFile Bx By Bz newDir\n")                                          \
  X(BadGaussianRadius, "bad Gaussian radius.\n")                                                    \
  X(BadBias, "bad bias.\n")                                                                         \
  X(BadBlockSize, "bad block size.\n")                                                              \
  X(BadAxialDirection, "bad axial direction.\n")                                                    \
  X(BadSliceNumber, "bad slice number.\n")                                                          \
  X(BadSetting, "{} : bad value.\n")                                                                \
  X(BadSize, "SLICETOOLS_MEMORY : bad value, not a size such as 512M, 64MiB or 4G.\n")              \
  X(BudgetBelowBoundedRun, "SLICETOOLS_MEMORY : too small even for a bounded run, which needs {}M.\n") \
  /* turnvol's request lines: a heading, then the line as read */                                   \
  X(RequestMissingEndOfLine, "missing end of line :\n{}\n")                                         \
  X(RequestBadParameters, "bad parameters :\n{}\n")                                                 \
  X(RequestBadAxialDirection, "bad axial direction :\n{}\n")                                        \
  X(RequestBadSliceNumber, "bad slice number :\n{}\n")                                              \
  /* the image list */                                                                              \
  X(NameFileNotOpen, "{} : name file not open.\n")                                                  \
  X(DirectoryNotOpen, "{} : directory not open.\n")                                                 \
  X(NoImageFileName, "{} : no image file name.\n")                                                  \
  X(MissingImageFileName, "{} : missing image file name.\n")                                        \
  X(TooLongLine, "{} : too long line.\n")                                                           \
  X(UnknownSortingOption, "{} : unknown sorting option.\n")                                         \
  X(StackFileNameFile, "{} : a stack file as orgDir takes - as nameFile.\n")                        \
  X(NoMemoryForPaths, "{} : no memory for paths.\n")                                                \
  X(NoMemoryForPath, "{} : no memory for path.\n")                                                  \
  /* slices in and out, memory, scratch */                                                          \
  X(BadImageSize, "{} : bad image size.\n")                                                         \
  X(FileNotStored, "{} : file not stored.\n")                                                       \
  X(SliceTooLargeForTiff, "{} : slice too large for a TIFF file (over 4 GiB).\n")                     \
  X(NoMemoryForSlice, "{} : no allocatable memory.\n")                                              \
  X(OutputReplacesUnreadInput, "{} : output would replace an input slice not yet read.\n")          \
  X(OutputReplacesStackFile, "{} : output would replace the stack file.\n")                        \
  X(NoMemoryForCell, SLICE_TEXT_NO_MEMORY_FOR_CELL "\n")                                            \
  X(NoMemoryForSum, "no allocatable memory for sum.\n")                                             \
  X(MemoryAllocationError, "memory allocation error.\n")                                            \
  X(NoRoomForScratch, "{} : no room for {} bytes of scratch data.\n")                               \
  X(ScratchNotWritable, "{} : scratch directory cannot be written.\n")                              \
  X(ScratchInMemory,                                                                                \
    "{} : no room in memory for {} bytes of scratch data (set SLICETOOLS_SCRATCH to a directory on disk).\n") \
  /* camsplit: its usage and its running account on standard output */                             \
  X(CamsplitUsage, "Usage is 'camsplit hisfile (head)'\n")                                          \
  X(FramesOf12Bits, "12 bits {} images\n")                                                          \
  X(FramesOf16Bits, "16 bits {} images\n")                                                          \
  X(FramesOf8Bits, "8  bits {} images\n")                                                           \
  X(ReadingSequence, "reading {}.\n")                                                               \
  X(FrameWritten, "{}\r")                                                                           \
  X(SequenceDone, "\ndone.\n")                                                                      \
  /* camsplit's faults and the result codes it reports after them */                               \
  X(HeaderNotRead, "error, read his-head - {}")                                                     \
  X(FrameNotConverted, "something wrong -- return value is {}")                                     \
  X(InputNotOpen, "can not open {} for input\n")                                                    \
  X(OutputNotOpen, "can not open {} for output\n")                                                  \
  X(OutputOverInput, "can not write {} over the input file\n")                                      \
  X(StandardOutputLost, "can not write to standard output\n")                                       \
  X(NoMemoryForFrame, "Cannot allocate memory (frame buffer)\n")                                    \
  X(NoMemoryForSamples, "Cannot allocate memory (sample buffer)\n")                                 \
  X(NoMemoryForComment, "Connot allocate memory (HIS_Header.comment)\n")                            \
  X(ShortFirstHeader, "Error [his header 64bytes]t\n")                                              \
  X(ShortFrameHeader, "EOF in input file (header)\n")                                               \
  X(ShortComment, "EOF found (comment)\n")                                                          \
  X(ShortFramePixels, " Error reading at {}\n")                                                     \
  X(NegativeCommentLength, "negative comment length {} in header of frame {}\n")                    \
  X(BadFrameSize, "bad image size {} x {} in header of frame {}\n")                                 \
  X(UnknownDataType, "unknown data type {} in header of frame {}\n")                                \
  X(FrameDiffers, "header of frame {} differs from the first one ({} x {}, data type {})\n")        \
  X(ImgHeaderNotWritten, "something wrong in {} (header3)\n")                                       \
  X(ImgDataNotWritten, "something wrong in data3 area {}  {}\n")                                    \
  /* not for users: a broken invariant of the code */                                               \
  X(InternalError, "internal error: {}\n")

#define SLICE_KIND_NAME(name, text) name,
#define SLICE_KIND_TEXT(name, text) std::string_view(text),
#define SLICE_KIND_ENUM(name, text) Kind::name,

// Fatal: the read ends.
enum class FaultKind : std::uint8_t { SLICE_FAULT_KINDS(SLICE_KIND_NAME) };
// The read goes on (a strip whose length does not match its rows).
enum class WarningKind : std::uint8_t { SLICE_WARNING_KINDS(SLICE_KIND_NAME) };
enum class Message : std::uint8_t { SLICE_MESSAGES(SLICE_KIND_NAME) };

inline constexpr std::array kFaultTexts{SLICE_FAULT_KINDS(SLICE_KIND_TEXT)};
inline constexpr std::array kWarningTexts{SLICE_WARNING_KINDS(SLICE_KIND_TEXT)};
inline constexpr std::array kMessageTexts{SLICE_MESSAGES(SLICE_KIND_TEXT)};

// Every kind, in the order of the table (for tests and fuzz harnesses).
inline constexpr auto kAllFaultKinds = [] {
  using Kind = FaultKind;
  return std::array{SLICE_FAULT_KINDS(SLICE_KIND_ENUM)};
}();
inline constexpr auto kAllWarningKinds = [] {
  using Kind = WarningKind;
  return std::array{SLICE_WARNING_KINDS(SLICE_KIND_ENUM)};
}();

#undef SLICE_KIND_ENUM
#undef SLICE_KIND_TEXT
#undef SLICE_KIND_NAME

constexpr std::string_view message_of(FaultKind kind) { return kFaultTexts[static_cast<std::size_t>(kind)]; }
constexpr std::string_view message_of(WarningKind kind) { return kWarningTexts[static_cast<std::size_t>(kind)]; }
constexpr std::string_view message_of(Message message) { return kMessageTexts[static_cast<std::size_t>(message)]; }

// The printed forms of the reader's kinds.
std::string fault_line(std::string_view name, FaultKind kind);
std::string warning_line(std::string_view name, WarningKind kind);

// The text of a message with its values in the order of its "{}"s; a count
// of values that does not match is an internal error.
std::string message_text(Message message, std::initializer_list<std::string_view> values = {});

// Writes "internal error: <what>" on standard error and aborts: the one way
// out for a state the code never reaches, kept apart from every user message
// and exit status.
[[noreturn]] void internal_error(std::string_view what);

// Every form a printed text may take, "{}" standing for a value: the
// messages, and each reader kind after a name (for tests and fuzzers).
std::vector<std::string> catalogue_forms();
// Whether `text` is one message of the catalogue, a value standing for each
// "{}" (a value may be any text, line ends included).
bool is_catalogued(std::string_view text);

}  // namespace slice
