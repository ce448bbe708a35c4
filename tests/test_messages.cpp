// The message catalogue: how messages are printed with their values, which
// texts it recognises, and that an impossible state is no user message.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fault_capture.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/messages.hpp"

namespace {

using slice::Message;
using slicetest::capture;

// Printed forms written out by hand, as the manual pages show them.
TEST(Messages, PrintedWithTheirValues) {
  EXPECT_EQ(capture([] { slice::fail(Message::BadBias); }).text, "bad bias.\n");
  // A "%" or "{}" in a value is an ordinary character of it.
  EXPECT_EQ(capture([] { slice::fail(Message::DirectoryNotOpen, {"d/100%s{}"}); }).text,
            "d/100%s{} : directory not open.\n");
  EXPECT_EQ(capture([] { slice::fail(Message::NoRoomForScratch, {"/scratch", "4096"}); }).text,
            "/scratch : no room for 4096 bytes of scratch data.\n");
  EXPECT_EQ(capture([] { slice::fail(Message::RequestBadParameters, {"+x +y"}); }).text, "bad parameters :\n+x +y\n");
  EXPECT_EQ(capture([] { slice::fail(Message::BadSetting, {"SLICETOOLS_THREADS"}); }).status, 1);
  EXPECT_EQ(slice::message_text(Message::FrameDiffers, {"3", "4", "5", "2"}),
            "header of frame 3 differs from the first one (4 x 5, data type 2)\n");
  EXPECT_EQ(slice::message_text(Message::HeaderNotRead, {"-20"}), "error, read his-head - -20");

  const auto file_fault = capture([] { slice::fail_file("d/100%s.tif", slice::FaultKind::TooFewCodes); });
  EXPECT_EQ(file_fault.text, "d/100%s.tif : too few codes.\n");
  EXPECT_EQ(file_fault.status, 1);
  slicetest::WarningLog log;
  slice::warn_file(log.context, "d/100%s.tif", slice::WarningKind::TooManyCodes);
  EXPECT_EQ(log.lines, std::vector<std::string>{"d/100%s.tif : too many codes (warning).\n"});
}

// Only the reader's faults say which kind they are.
TEST(Messages, FaultsCarryTheReadersKind) {
  for (const slice::FaultKind kind : slice::kAllFaultKinds) {
    try {
      slice::fail_file("a.tif", kind);
    } catch (const slice::Fault& f) {
      EXPECT_EQ(f.kind(), kind);
    }
  }
  try {
    slice::fail(Message::BadBias);
  } catch (const slice::Fault& f) {
    EXPECT_FALSE(f.kind());
  }
}

// No two entries read alike, so a printed line names one entry; the reader's
// fatal texts carry their full stop and its warnings none (their form adds
// " (warning).").
TEST(Messages, EveryEntryOnce) {
  std::set<std::string> forms;
  for (const std::string& form : slice::catalogue_forms()) EXPECT_TRUE(forms.insert(form).second) << form;
  for (const slice::FaultKind kind : slice::kAllFaultKinds) EXPECT_TRUE(slice::message_of(kind).ends_with("."));
  for (const slice::WarningKind kind : slice::kAllWarningKinds) EXPECT_FALSE(slice::message_of(kind).ends_with("."));
}

TEST(Messages, RecognisesExactlyTheCataloguedTexts) {
  for (const char* text : {"bad bias.\n", "out/3.tif : file not stored.\n", "a b : bad value.\n",
                           "missing end of line :\n+x +y +z 1\n", "x.tif : LZW bad code.\n",
                           "x.tif : MPB too many code (warning).\n", "12 bits 7 images\n", "out/a01.img\r",
                           "a\nb : no image file name.\n", "usage : blurvol orgDir nameFile radius {bias} newDir\n"}) {
    EXPECT_TRUE(slice::is_catalogued(text)) << text;
  }
  for (const char* text : {"bad bias.", "bad bias.\nbad bias.\n", "x.tif : LZW bad code\n", "x : too many codes.\n",
                           "out/3.tif : file not stored\n", "error\n", ""}) {
    EXPECT_FALSE(slice::is_catalogued(text)) << text;
  }
}

// A state the code never reaches ends the process with its own line, apart
// from every user message and status.
TEST(MessagesDeathTest, InternalErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(slice::internal_error("a broken rule"), "^internal error: a broken rule\n$");
  EXPECT_DEATH(slice::message_text(Message::BadSetting, {}), "^internal error: too few values for a message\n$");
  EXPECT_DEATH(slice::message_text(Message::BadBias, {"x"}), "^internal error: too many values for a message\n$");
}

}  // namespace
