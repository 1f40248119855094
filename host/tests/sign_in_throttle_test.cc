#include "sign_in_throttle.h"

#include <gtest/gtest.h>

namespace quor::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = SignInThrottle::Clock;

TEST(SignInThrottleTest, WaitsGrowPerAddressUpToTheBoundThen429) {
  std::vector<std::string> lines;
  SignInThrottle throttle({}, [&](const std::string& line) { lines.push_back(line); });
  const Clock::time_point t0{};
  struct Step {
    unsigned failure;  // the n-th wrong token of the address
    milliseconds delay;
    bool refuse;
  };
  const std::vector<Step> steps = {
      {1, milliseconds(0), false},     {5, milliseconds(0), false},     {6, milliseconds(500), false},
      {7, milliseconds(1000), false},  {13, milliseconds(4000), false}, {20, milliseconds(4000), false},
      {21, milliseconds(4000), true},  {40, milliseconds(4000), true},
  };
  unsigned done = 0;
  for (const Step& step : steps) {
    SignInThrottle::Verdict verdict;
    while (done < step.failure) verdict = throttle.Failed("192.0.2.99", t0 + seconds(1) + milliseconds(done++));
    EXPECT_EQ(step.delay, verdict.delay) << step.failure;
    EXPECT_EQ(step.refuse, verdict.refuse) << step.failure;
    // The window began at t0 + 1 s; the seconds left are rounded up.
    EXPECT_EQ(step.refuse ? 60u : 0u, verdict.retryAfter);
    // Another address meanwhile: its first wrong token is answered at once.
    const SignInThrottle::Verdict other = throttle.Failed("192.0.2." + std::to_string(step.failure), t0 + seconds(2));
    EXPECT_EQ(milliseconds(0), other.delay);
    EXPECT_FALSE(other.refuse);
  }
  // Once the address's window is over, its count starts afresh.
  const SignInThrottle::Verdict after = throttle.Failed("192.0.2.99", t0 + seconds(61));
  EXPECT_EQ(milliseconds(0), after.delay);
  EXPECT_FALSE(after.refuse);
  // Which also ends the log's window, begun at the first failure.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("sign-in: 48 wrong tokens in 60 s from 9 addresses (most from 192.0.2.99: 40), 20 answered 429",
            lines[0]);
}

TEST(SignInThrottleTest, OneLinePerWindowWithTheCounts) {
  std::vector<std::string> lines;
  SignInThrottle throttle({}, [&](const std::string& line) { lines.push_back(line); });
  const Clock::time_point t0{};
  for (int i = 0; i < 25; ++i) throttle.Failed("192.0.2.99", t0 + milliseconds(i));
  throttle.Failed("192.0.2.7", t0 + seconds(1));
  throttle.Failed("2001:db8::1", t0 + seconds(2));
  throttle.Failed("2001:db8::2", t0 + seconds(3));  // the same /64
  throttle.Flush(t0 + seconds(59));
  EXPECT_TRUE(lines.empty());
  throttle.Flush(t0 + seconds(60));
  throttle.Flush(t0 + seconds(61));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("sign-in: 28 wrong tokens in 60 s from 3 addresses (most from 192.0.2.99: 25), 5 answered 429",
            lines[0]);
  // A quiet window logs nothing; the next failure opens the next window.
  throttle.Flush(t0 + seconds(200));
  throttle.Failed("192.0.2.7", t0 + seconds(300));
  throttle.Flush(t0 + seconds(360));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("sign-in: 1 wrong token in 60 s from 1 address (most from 192.0.2.7: 1), 0 answered 429", lines[1]);
}

TEST(SignInThrottleTest, MemoryIsBoundedAndTheLatestAddressesStay) {
  ThrottleSettings settings;
  settings.maxAddresses = 64;
  SignInThrottle throttle(settings, [](const std::string&) {});
  const Clock::time_point t0{};
  for (int i = 0; i < 30; ++i) throttle.Failed("198.51.100.1", t0 + milliseconds(i));
  for (int i = 0; i < 10000; ++i)
    throttle.Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256),
                    t0 + seconds(1) + milliseconds(i));
  EXPECT_EQ(64u, throttle.Tracked());
  // Pushed out as the oldest; a new window of failures for it again.
  EXPECT_FALSE(throttle.Failed("198.51.100.1", t0 + seconds(20)).refuse);
  // The most recent one is still tracked: its second failure in the window.
  for (int i = 0; i < 4; ++i) throttle.Failed("10.0.39.15", t0 + seconds(21));
  EXPECT_EQ(milliseconds(500), throttle.Failed("10.0.39.15", t0 + seconds(21)).delay);
}

TEST(SignInThrottleTest, KeysAnAddressOrAnIpv6Slash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"unix", "unix"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(key, SignInThrottle::KeyOf(address)) << address;
}

}  // namespace
}  // namespace quor::host
