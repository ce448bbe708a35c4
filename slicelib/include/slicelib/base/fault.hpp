// The faults and warnings of reading a TIFF slice, and their texts.
//
// Every message the reader and its strip decoders can end a read with, or
// warn about, is one kind here with its text in one table, so code raises a
// kind, tests compare kinds, and the fuzz harnesses walk the whole list. The
// texts are the user-visible lines after "<file> : ": fatal ones carry their
// own full stop, warnings none (the warning form adds " (warning)."). The
// last two faults name a slice too but are not the reader's: a stack whose
// slices hold different kinds of sample (the image list), and a float sample
// that blurvol cannot smooth.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace slice {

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
  X(NoMemoryForCell, "no allocatable memory for cell.")                             \
  X(NoMemoryForStripOffset, "no allocatable memory for strip offset.")              \
  X(NoMemoryForStripByteCount, "no allocatable memory for strip bytes count.")      \
  X(BadNumberOfStripOffset, "bad number of strip offset.")                          \
  X(BadNumberOfStripByteCount, "bad number of strip bytes count.")                  \
  X(MissingStripOffset, "missing strip offset.")                                    \
  X(MissingStripByteCount, "missing strip bytes count.")                            \
  X(TooFewCodes, "too few codes.")                                                  \
  X(LzwTooFewCodes, "LZW too few codes.")                                           \
  X(LzwUnexpectedEndOfCode, "LZW unexpected end of code.")                          \
  X(LzwBadCodeAfterClear, "LZW bad code after clear code.")                         \
  X(LzwMissingClearCode, "LZW missing clear code.")                                 \
  X(LzwBadCode, "LZW bad code.")                                                    \
  X(MpbTooFewCodes, "MPB too few codes.")                                          \
  X(MissingImageData, "missing image data.")                                        \
  X(MixedSampleFormats, "sample format differs from the first slice.")              \
  X(NonFiniteSample, "NaN or infinite sample.")

#define SLICE_WARNING_KINDS(X)                                                     \
  X(TooManyCodes, "too many codes")                                                \
  X(LzwTooManyData, "LZW too many data")                                           \
  X(LzwTooManyCode, "LZW too many code")                                           \
  X(LzwMissingEndOfCode, "LZW missing end of code")                                \
  X(MpbTooManyData, "MPB too many data")                                           \
  X(MpbTooManyCode, "MPB too many code")                                           \
  X(OnlyFirstImage, "only the first image is read")                                \
  /* The image list's, named after orgDir: a listing sorted as text whose */       \
  /* numbered names come out of the order of their numbers. */                     \
  X(NamesSortAsText, "names sort differently as numbers; --n orders them by number") \
  X(NamesSortAsTextMinus,                                                          \
    "names sort differently as numbers; --rn orders them, since the - before each number reads as a minus")

#define SLICE_KIND_NAME(name, text) name,
#define SLICE_KIND_TEXT(name, text) std::string_view(text),
#define SLICE_KIND_ENUM(name, text) Kind::name,

// Fatal: the read ends.
enum class FaultKind : std::uint8_t { SLICE_FAULT_KINDS(SLICE_KIND_NAME) };
// The read goes on (a strip whose length does not match its rows).
enum class WarningKind : std::uint8_t { SLICE_WARNING_KINDS(SLICE_KIND_NAME) };

inline constexpr std::array kFaultTexts{SLICE_FAULT_KINDS(SLICE_KIND_TEXT)};
inline constexpr std::array kWarningTexts{SLICE_WARNING_KINDS(SLICE_KIND_TEXT)};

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

// The exact bytes to print on standard error and the exit status to end
// with; a fault of reading a slice also says which one it is.
class Fault : public std::runtime_error {
 public:
  Fault(std::string text, int status, std::optional<FaultKind> kind = std::nullopt)
      : std::runtime_error(text), text_(std::move(text)), status_(status), kind_(kind) {}
  const std::string& text() const noexcept { return text_; }
  int status() const noexcept { return status_; }
  // Set for the faults of the table above, empty for every other fault.
  std::optional<FaultKind> kind() const noexcept { return kind_; }

 private:
  std::string text_;
  int status_;
  std::optional<FaultKind> kind_;
};

}  // namespace slice
