// Requests from other programs (application actions) as the app handles them: held until
// the sign-in has been read, refused as the recording button is.
#include <gtest/gtest.h>

#include "app/remote_requests.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using remote::Request;
using testing::Harness;

// Runs `fn` on the fake main thread, where actions arrive, and waits for it.
void on_main(Harness& h, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  h.app.post_to_main([&] {
    fn();
    done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
}

std::string phase(Harness& h) { return h.app.state().dictation.get().value("phase", ""); }

TEST(RemoteRequests, WaitForTheSignInThenRunInOrder) {
  Harness h({"--autostart"});
  ASSERT_TRUE(h.setup());
  RemoteRequests remote(h.app);
  on_main(h, [&] {
    remote.handle(Request::Toggle);
    remote.handle(Request::Cancel);
  });
  EXPECT_EQ(phase(h), "idle") << "nothing runs before the sign-in has been read";
  on_main(h, [&] { remote.ready(); });
  // The toggle started a dictation, the cancel that followed abandoned it.
  ASSERT_TRUE(testing::eventually([&] { return !h.shell.events_named("dictation-state").empty(); }));
  EXPECT_EQ(h.shell.events_named("dictation-state").front().payload["phase"], "connecting");
  ASSERT_TRUE(testing::eventually([&] { return !h.app.state().active_dictation.get(); }));
  EXPECT_TRUE(h.shell.events_named("request-refused").empty());
}

TEST(RemoteRequests, ARefusedStartShowsTheMainWindowWithTheSentence) {
  Harness h({"--autostart"});
  ASSERT_TRUE(h.setup());
  h.app.state().pending_result_id.set(std::string(32, 'a'));
  RemoteRequests remote(h.app);
  for (Request request : {Request::Start, Request::Toggle}) {
    h.shell.clear_events();
    on_main(h, [&] {
      remote.ready();
      remote.handle(request);
    });
    h.shell.drain_main();
    auto refused = h.shell.events_named("request-refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload, "Recover or discard the pending result before starting another recording.");
    EXPECT_TRUE(h.shell.windows_snapshot().at("main").visible);
  }
  // Stopping or cancelling nothing is no refusal.
  h.shell.clear_events();
  on_main(h, [&] {
    remote.handle(Request::Stop);
    remote.handle(Request::Cancel);
  });
  h.shell.drain_main();
  EXPECT_TRUE(h.shell.events_named("request-refused").empty());
  EXPECT_EQ(phase(h), "idle");
}

}  // namespace
}  // namespace talvira
