#include "console/progress.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "console/error_stream.h"
#include "tests/support/child_capture.h"

namespace telo {
namespace {

using testing::run_in_child;

std::string line(int files, int bytes, const std::string& shown) {
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "%3d%% %3d%%  ", files, bytes);
  return numbers + shown + " ";
}

std::string backspaces(std::size_t n) { return std::string(n, '\b'); }

std::string erasure(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\b \b";
  return out;
}

std::string progress_output(const std::function<void()>& calls) {
  return run_in_child([&] {
           calls();
           release_held();
           return 0;
         }).stderr_text;
}

TEST(ShowProgress, DrawsRedrawsOnlyOnChangeAndClears) {
  const std::string first = line(0, 12, "app/bin/tool");
  const std::string second = line(0, 13, "app/bin/tool");
  const std::string third = line(50, 13, "app/lib/x.so");
  std::string expected = first + backspaces(first.size()) + second + backspaces(second.size()) +
                         third + erasure(third.size()) + line(50, 13, "app/lib/x.so");
  EXPECT_EQ(progress_output([] {
              show_progress("app/bin/tool", 0, 12);
              show_progress("app/bin/tool", 0, 12);  // nothing new: nothing written
              show_progress("app/bin/tool", 0, 13);
              show_progress("app/lib/x.so", 50, 13);
              show_progress("app/lib/x.so", 50, 13);
              show_progress(nullptr, 0, 0);
              show_progress(nullptr, 0, 0);  // nothing shown: nothing written
              show_progress("app/lib/x.so", 50, 13);  // drawn afresh after clearing
            }),
            expected);
}

TEST(ShowProgress, ClearingAnIdleLineWritesNothing) {
  EXPECT_EQ(progress_output([] { show_progress(nullptr, 0, 0); }), "");
}

TEST(ShowProgress, ThreeDigitPercentagesAndWideNumbers) {
  EXPECT_EQ(progress_output([] { show_progress("f", 100, 100); }), "100% 100%  f ");
  EXPECT_EQ(progress_output([] { show_progress("f", 1234, -5); }), "1234%  -5%  f ");
}

struct ShortenCase {
  std::string text;
  std::string shown;
};

TEST(ShowProgress, ShortensLongTextsAtADirectoryBoundary) {
  const std::string forty(40, 'a');
  std::string sixty(60, 'b');
  sixty[10] = '/';
  sixty[45] = '/';
  std::string backslashed(50, 'c');
  backslashed[42] = '\\';
  std::string no_separator(45, 'd');
  no_separator[20] = '/';  // before index 40: does not count
  const ShortenCase cases[] = {
      {forty, forty},
      {forty + "z", "...z"},
      {sixty, "..." + sixty.substr(45)},
      {backslashed, "..." + backslashed.substr(42)},
      {no_separator, "..." + no_separator.substr(40)},
      {forty + "/tail", ".../tail"},
  };
  for (const ShortenCase& c : cases) {
    EXPECT_EQ(progress_output([&] { show_progress(c.text.c_str(), 1, 2); }), line(1, 2, c.shown))
        << c.text;
  }
}

TEST(ShowProgress, ComparesTheWholeTextNotTheShortenedOne) {
  const std::string a = std::string(41, 'x') + "/same";
  const std::string b = std::string(42, 'y') + "/same";
  const std::string shown = line(0, 0, ".../same");
  EXPECT_EQ(progress_output([&] {
              show_progress(a.c_str(), 0, 0);
              show_progress(b.c_str(), 0, 0);
            }),
            shown + backspaces(shown.size()) + shown);
}

// Redraws for many files in a short time go out together; whatever the
// timing, a said text comes after them and a pause lets them all out.
TEST(ShowProgress, HoldsRedrawsButKeepsTheirBytesAndOrder) {
  const std::string a = line(0, 10, "a");
  const std::string b = line(50, 20, "b");
  const std::string c = line(100, 30, "c");
  struct Case {
    const char* name;
    bool pause_before_last;
    bool say_after;
    std::string expected;  // what has been written when the child ends without releasing
  };
  const Case cases[] = {
      {"a said text brings the held ones first", false, true,
       a + erasure(a.size()) + b + erasure(b.size()) + c + "said\n"},
      {"a pause: the next redraw brings them all", true, false,
       a + erasure(a.size()) + b + erasure(b.size()) + c},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(run_in_child([&] {
                show_progress("a", 0, 10);
                show_progress(nullptr, 0, 0);
                show_progress("b", 50, 20);
                show_progress(nullptr, 0, 0);
                if (k.pause_before_last) ::usleep(60'000);
                show_progress("c", 100, 30);
                if (k.say_after) say("said\n");
                return 0;
              }).stderr_text,
              k.expected);
  }
}

}  // namespace
}  // namespace telo
