// The service control against real services of the tests' own Wine prefix, each running a copy of
// the test program as its program.
#include "wdupdate/service_control.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/win32.h"
#include "wdupdate/service_fixture_windows.h"

namespace kelto::wdupdate {
namespace {

using namespace testing;

ServiceTimings fast(std::chrono::nanoseconds stopTimeout = 30s) { return ServiceTimings{stopTimeout, 50ms}; }

TEST(ScmControl, RepointsStartsAndStopsARealService) {
  ScopedDir dir;
  const std::string first = dir.path("first\\kelto-watchdog.exe");
  const std::string second = dir.path("slot with blanks\\kelto-watchdog.exe");
  copyProgram(first);
  copyProgram(second);
  ThrowawayService svc(first);
  auto sc = newServiceControl(svc.name(), fast());

  EXPECT_EQ(sc->running(), false);
  EXPECT_TRUE(sc->stop()) << "a stop of a stopped service succeeds at once";

  ASSERT_TRUE(sc->repoint(second));
  // Quoted: unquoted, the service manager would try C:\...\slot.exe first.
  EXPECT_EQ(svc.commandLine(), "\"" + second + "\"");

  ASSERT_TRUE(sc->start());
  ASSERT_TRUE(eventually([&] { return sc->running().value_or(false); }));
  EXPECT_EQ(read(base::dirOf(second) + "\\started"), second + "\n");
  EXPECT_FALSE(fs::exists(*base::widen(base::dirOf(first) + "\\started")));
  EXPECT_TRUE(sc->start()) << "a start of a running service succeeds";
  EXPECT_TRUE(sc->waitRunningStable(300ms, 30s));

  ASSERT_TRUE(sc->stop());
  EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED)) << "stop returns once the service has stopped";
  EXPECT_EQ(sc->running(), false);

  // A bare path without blanks is written as it is.
  ASSERT_TRUE(sc->repoint(first));
  EXPECT_EQ(svc.commandLine(), first);
}

TEST(ScmControl, StopGivesUpWithTheLastStateSeen) {
  ScopedDir dir;
  const std::string program = dir.path("slow\\kelto-watchdog.exe");
  copyProgram(program);
  ASSERT_TRUE(base::writeFile(dir.path("slow\\stop-delay-ms"), "3000", 0644));
  ThrowawayService svc(program);
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));

  auto stopped = newServiceControl(svc.name(), fast(500ms))->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "service " + svc.name() + " did not reach state 1 within 500ms (last 3)");
  EXPECT_TRUE(eventually([&] { return svc.state() == SERVICE_STOPPED; })) << "the stop itself goes on";
}

TEST(ScmControl, WaitRunningStableFailsForAServiceThatIsNotUp) {
  ScopedDir dir;
  const std::string program = dir.path("a\\kelto-watchdog.exe");
  copyProgram(program);
  ThrowawayService svc(program);
  auto waited = newServiceControl(svc.name(), fast())->waitRunningStable(200ms, 1s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "service " + svc.name() + " did not stay Running for 200ms within 1s");
}

TEST(ScmControl, ErrorsNameTheOperation) {
  const std::string missing = "KeltoWdNoSuchService";
  const std::string noService = "open service " + missing + ": " + base::windowsErrorText(ERROR_SERVICE_DOES_NOT_EXIST);
  auto sc = newServiceControl(missing, fast());
  struct Case {
    const char* name;
    std::function<base::Result<void>()> op;
  } cases[] = {
      {"repoint", [&] { return sc->repoint("C:\\x\\kelto-watchdog.exe"); }},
      {"start", [&] { return sc->start(); }},
      {"stop", [&] { return sc->stop(); }},
      {"running", [&]() -> base::Result<void> {
         auto r = sc->running();
         if (!r) return base::fail(r.error());
         return {};
       }},
      {"waitRunningStable", [&] { return sc->waitRunningStable(1s, 1s); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), noService) << c.name;
  }

  // A service whose program is gone cannot start; the error names the start and the service.
  ScopedDir dir;
  ThrowawayService svc(dir.path("absent\\kelto-watchdog.exe"));
  auto started = newServiceControl(svc.name(), fast())->start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("start " + svc.name() + ": ")) << started.error().message();
}

}  // namespace
}  // namespace kelto::wdupdate
