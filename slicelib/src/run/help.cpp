// The help texts. A stack tool's help is its usage, what it does, the
// arguments every stack tool takes around its own, what they read, the
// switches it acts on and the exit statuses they share; camsplit's is its
// usage, what it does with its own statuses, and its switch.
#include "slicelib/run/help.hpp"

#include "slicelib/base/messages.hpp"

namespace slice {
namespace {

// The SLICETOOLS_* variables a program acts on.
enum EnvironmentUse : unsigned {
  kUsesThreads = 1u << 0,
  kUsesMemory = 1u << 1,
  kUsesScratch = 1u << 2,
  kUsesProgress = 1u << 3,
};

struct Help {
  std::string_view tool;
  Message usage;
  std::string_view about;       // a few lines on what the tool does
  bool stack_tool;
  std::string_view parameters;  // a stack tool's own arguments, between nameFile and newDir
  unsigned environment;         // EnvironmentUse bits, one line each in the help
};

constexpr unsigned kUsesAll = kUsesThreads | kUsesMemory | kUsesScratch | kUsesProgress;

constexpr Help kHelps[] = {
    {"blurvol", Message::BlurvolUsage,
     "Smooths a stack of TIFF slices with a 3-D Gaussian, exp(-d^2/radius^2) with\n"
     "d in voxels (a standard deviation of radius/1.414), applied in the frequency\n"
     "domain. Every output slice goes into newDir under its input slice's name.\n",
     true,
     "  radius    the Gaussian radius in voxels (0 leaves the stack as it is)\n"
     "  bias      subtracted before and added back after smoothing (default 0);\n"
     "            a background level keeps the edges from darkening\n",
     kUsesAll},
    {"turnvol", Message::TurnvolUsage,
     "Reslices a stack of TIFF slices held in memory. The axis tokens +x -x +y -y\n"
     "+z -z say which input axis, in which direction, becomes the output's columns\n"
     "(hAxis), rows (vAxis) and slice order (dAxis): +x +z +y gives the XZ view.\n"
     "With newDir every output slice is written as newDir/0.tif, newDir/1.tif, ...;\n"
     "with sliceNo newTIFF only that slice; with orgDir nameFile alone, each line\n"
     "\"hAxis vAxis dAxis sliceNo newTIFF\" read from standard input writes one slice.\n",
     true, "", kUsesAll},
    {"shrinkvol", Message::ShrinkvolUsage,
     "Reduces a stack of TIFF slices by averaging blocks of Bx x By x Bz voxels\n"
     "(Bxyz: the same size on every axis); blocks at the edges average the voxels\n"
     "they hold. Holds one slice at a time. Output slices are newDir/0.tif,\n"
     "newDir/1.tif, ... zero-filled to the digits of the last index.\n",
     true, "", kUsesThreads | kUsesProgress},
    {"camsplit", Message::CamsplitUsage,
     "Splits an HIS image sequence (a camera's frames in one file) into one IMG\n"
     "file per frame, named <head><number>.img: head \"a\" when not given (it may\n"
     "start with an existing directory), numbers from 1 zero-filled to the digits\n"
     "of the frame count. An IMG file is a 64-byte header followed by 16-bit\n"
     "little-endian pixels; 8-bit and packed 12-bit frames are widened to 16 bits.\n"
     "\n"
     "Exit status: 0 when every frame is written; -1 (255 as seen by the shell)\n"
     "after a fault, told on standard output or standard error.\n",
     false, "", kUsesProgress},
};

// The arguments of every stack tool, around the tool's own.
constexpr std::string_view kStackInputs =
    "\n"
    "  orgDir    the directory of the input slices\n"
    "  nameFile  which slices, in which order: a file of names (one per line, read\n"
    "            from the current directory), \"-a.tif b.tif\" (the names given),\n"
    "            - (every file of orgDir sorted as text, so s10 before s2),\n"
    "            --n (sorted by the number in the name), --r / --rn (reversed)\n";
constexpr std::string_view kStackOutputs = "  newDir    an existing directory for the output slices\n";

// What the stack tools read, one row each: a kind of input that becomes
// readable is a longer row or one more.
struct HelpRow {
  std::string_view label;
  std::string_view text;
};
constexpr HelpRow kInputRows[] = {
    {"files", "TIFF or BigTIFF, one slice per file (of several, the first)"},
    {"samples", "one channel: unsigned 1-16 bits, signed 8/16 bits, float 32 bits"},
    {"compression", "none, LZW, PackBits or deflate, with or without the predictor"},
    {"layout", "strips or tiles, either byte order, either fill order"},
};
constexpr std::string_view kInputEnd =
    "Other files are refused in one line; the README says how to convert them.\n";

// The switches, each with an example value, what it does and what unset means.
struct EnvironmentRow {
  EnvironmentUse use;
  std::string_view line;
};
constexpr EnvironmentRow kEnvironmentRows[] = {
    {kUsesThreads, "  SLICETOOLS_THREADS=4   threads; 0 or auto: every core (unset: 1)\n"},
    {kUsesMemory, "  SLICETOOLS_MEMORY=4G   memory budget, e.g. 4GiB or 512M (unset: measured)\n"},
    {kUsesScratch, "  SLICETOOLS_SCRATCH=dir directory of the scratch file (unset: newDir)\n"},
    {kUsesProgress, "  SLICETOOLS_PROGRESS=0  no progress line on a terminal\n"},
};

// The exit statuses of every stack tool.
constexpr std::string_view kStackStatuses =
    "\n"
    "Exit status: 0 when every output is written and the command line is\n"
    "appended to cmd-hst.log in the current directory; 1 after a fault, told in\n"
    "one line on standard error; -10 (246 as seen by the shell) when every\n"
    "output is written but cmd-hst.log cannot be opened.\n";

}  // namespace

std::string help_text(std::string_view tool) {
  for (const Help& help : kHelps) {
    if (help.tool != tool) continue;
    std::string text(message_of(help.usage));
    text.append("\n").append(help.about);
    if (help.stack_tool) {
      text.append(kStackInputs).append(help.parameters).append(kStackOutputs);
      text.append("\nReads:\n");
      for (const HelpRow& row : kInputRows) {
        text.append("  ").append(row.label).append(13 - row.label.size(), ' ').append(row.text).append("\n");
      }
      text.append(kInputEnd);
    }
    if (help.environment != 0) {
      text.append("\nEnvironment:\n");
      for (const EnvironmentRow& row : kEnvironmentRows) {
        if (help.environment & row.use) text.append(row.line);
      }
    }
    if (help.stack_tool) text.append(kStackStatuses);
    return text.append("\nSee ").append(tool).append("(1) and slicetools(7).\n");
  }
  return {};
}

}  // namespace slice
